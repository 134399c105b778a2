// Outlet: the MQTT side as the engine sees it, publications out and commands in. The
// gateway plugs its MQTT client in; tests plug in a recorder.
#pragma once

#include <string>

namespace bacnet {

class Outlet {
  public:
    virtual ~Outlet() = default;
    virtual void publish(const std::string& topic, const std::string& payload) = 0;
    // Blocks until a command message is taken; false when none could be.
    virtual bool receive(std::string& topic, std::string& payload) = 0;
};

}  // namespace bacnet
