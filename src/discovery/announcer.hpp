// Announces the gateway's channels to Home Assistant: a retained discovery message for every
// channel of every device in the cache, an empty retained message for each entity published
// before (by the list kept beside the cache) whose channel is gone, and the new list.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "cache/database.hpp"
#include "discovery/entity.hpp"

namespace Mqtt {
class Client;
}
struct Settings;

namespace discovery {

// Where the messages go: the MQTT client in the gateway, a recorder in tests.
class Publisher {
  public:
    virtual ~Publisher() = default;
    virtual void publish_retained(const std::string& topic, const std::string& payload) = 0;
    // False while the outlet holds enough waiting publications: discovery then waits rather
    // than crowd out the values or have its messages dropped.
    virtual bool has_room() = 0;
};

struct AnnounceOptions {
    std::string state_path;   // the list of published discovery topics
    std::string config_path;  // the configuration file, for the channels' units
    Context context;
    std::chrono::milliseconds room_wait{50};  // between two looks at the publisher's room
};

struct Announced {
    std::size_t published = 0;  // discovery messages
    std::size_t removed = 0;    // empty retained messages
    bool saved = false;         // the list was written
};

Announced announce(DatabaseBacnet& cache, Publisher& publisher, const AnnounceOptions& options);

// The gateway's hook: announces over `client` when the configuration asks for discovery,
// then again after every later connection the broker accepts (a broker restarted without
// persistence has lost the retained messages), and never returns; returns at once when
// discovery is off. Runs on the main thread beside the engine threads, waiting for room in
// the client's queue (for the broker, when it is away) as long as it takes.
void announce_home_assistant(DatabaseBacnet& cache, Mqtt::Client& client, const Settings& settings);

}  // namespace discovery
