/*
 * Keeps the set of retained discovery topics across restarts. load_topics reads the saved list and
 * keeps only lines that pass is_discovery_topic, removed_topics compares it with the topics of
 * this start, and save_topics writes the current set back. The set is ordered, so the file is
 * written sorted and set_difference can walk both sets in one pass.
 */
#include "discovery/published_topics.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "discovery/entity.hpp"
#include "discovery/object_ids.hpp"
#include "discovery/text_file.hpp"

namespace discovery {

bool is_discovery_topic(std::string_view topic) {
    const auto safe = [](std::string_view level) {
        return !level.empty() && std::all_of(level.begin(), level.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        });
    };
    std::vector<std::string_view> levels;
    // Splits on every '/', so empty levels stay as empty entries: "a//b" gives three levels, and a
    // trailing '/' adds an empty last level, which safe() then rejects.
    for (std::size_t start = 0;;) {
        const auto end = topic.find('/', start);
        levels.push_back(topic.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return levels.size() == 5 && levels[0] == kPrefix && safe(levels[1]) &&
           levels[2].starts_with(kNodePrefix) && safe(levels[2]) && safe(levels[3]) &&
           levels[4] == "config";
}

std::optional<TopicSet> load_topics(const std::string& path, std::string& error) {
    const std::optional<std::string> text = read_text_file(path, Missing::Empty, error);
    if (!text) return std::nullopt;
    TopicSet topics;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A line ending in '\r', or with a level outside the allowed characters, fails the check
        // and is dropped without an error; repeated lines collapse in the set.
        if (is_discovery_topic(line)) topics.emplace(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return topics;
}

bool save_topics(const std::string& path, const TopicSet& topics, std::string& error) {
    std::string text;
    for (const std::string& topic : topics) {
        text += topic;
        text += '\n';
    }
    return replace_text_file(path, text, error);
}

TopicSet removed_topics(const TopicSet& before, const TopicSet& now) {
    TopicSet out;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(),
                        std::inserter(out, out.end()));
    return out;
}

}  // namespace discovery
