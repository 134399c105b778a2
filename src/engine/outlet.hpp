// Outlet: the MQTT side as the engine sees it, publications out and commands in. The
// gateway plugs its MQTT client in; tests plug in a recorder.
#pragma once

#include <cstddef>
#include <string>

namespace engine {

// A message that arrived on a command topic.
struct Command {
    std::string topic;
    std::string payload;
    // Non-zero: the payload was refused for its size (this many octets) and is empty.
    std::size_t refused_size = 0;
};

class Outlet {
  public:
    virtual ~Outlet() = default;
    virtual void publish(const std::string& topic, const std::string& payload) = 0;
    // A description kept by the broker for later subscribers (meta topics).
    virtual void publish_retained(const std::string& topic, const std::string& payload) {
        publish(topic, payload);
    }
    // Blocks until a command message is taken; false when none could be.
    virtual bool receive(Command& command) = 0;
};

}  // namespace engine
