// The gateway start-up sequence: MQTT client, BACNET_IFACE, the BACnet layer, discovery,
// the walk of the cache that logs the counts and subscribes the command topics, and the
// poll and write threads. Runs on the main thread once the configuration is enabled.
#pragma once

#include <memory>
#include <string>

#include "mqtt/client.hpp"

namespace app {

// The one MQTT client of the gateway, assigned by the start-up sequence.
extern std::shared_ptr<Mqtt::Client> mqtt_client;

// Never returns while the gateway runs; the exit status when it cannot start (BACNET_IFACE
// cannot be set: 0; the BACnet data link cannot be opened: 1). `db_path` is the cache file,
// whose directory also keeps the data link's state.
int start_gateway(const std::string& db_path);

}  // namespace app
