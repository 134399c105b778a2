// The discovery topics the gateway has published, kept in a small file beside the cache so
// that a channel taken out of the configuration has its entity withdrawn after a restart.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace discovery {

using TopicSet = std::set<std::string>;

// True for homeassistant/<component>/quillon_<node>/<object>/config with levels of
// [a-zA-Z0-9_-]: the only topics the file is trusted with, since each one it names is
// cleared on the broker.
bool is_discovery_topic(std::string_view topic);

// The discovery topics of the file, one a line (other lines are passed over); an empty set when
// there is no file yet, nothing when it exists but cannot be read (the reason in `error`).
std::optional<TopicSet> load_topics(const std::string& path, std::string& error);

// Replaces the file with `topics` (written beside it and renamed over it, so a crash leaves
// the old list or the new one, never half of one). False with the reason in `error`.
bool save_topics(const std::string& path, const TopicSet& topics, std::string& error);

// What was published before and is not now: each gets an empty retained message.
TopicSet removed_topics(const TopicSet& before, const TopicSet& now);

}  // namespace discovery
