// Settings: what the configuration file says about the broker, the BACnet port and its
// timing, filled by read_config and read by the gateway's parts afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The broker link over TLS: where the CA certificates are (a file, a directory or both),
// the client's own certificate and key (both or neither), and whether the broker's host
// name must match its certificate.
struct MqttTls {
    std::string ca_file;
    std::string ca_dir;
    std::string cert_file;
    std::string key_file;
    bool verify_hostname = true;
};

// What a device entry may say about its own device beyond its name and channels.
struct DeviceOptions {
    // A fixed B/IP address (host order) and port: I-Ams for the device from anywhere else
    // are ignored.
    std::optional<std::uint32_t> ip;
    std::uint16_t port = 0;
    // Milliseconds between the starts of two passes of this device, instead of the
    // connection's poll_interval.
    std::optional<std::uint64_t> poll_interval;
};

// Home Assistant discovery ("discovery": "homeassistant" in the broker section): the list of
// published discovery topics kept beside the cache, and the file the channels' units are
// read from.
struct DiscoverySettings {
    std::string state_path;
    std::string config_path;
};

struct Settings {
    bool invalid = false;  // true while no BACnet port section has been accepted
    bool is_debug = false;
    std::int32_t mqtt_port = 0;
    std::string mqtt_host;
    std::string mqtt_username;
    std::string mqtt_password;
    std::optional<MqttTls> mqtt_tls;             // plain TCP when empty
    std::string mqtt_availability_topic;         // empty: no availability topic
    std::optional<DiscoverySettings> discovery;  // empty: no discovery messages
    bool enabled = false;
    std::uint64_t poll_interval = 0;  // milliseconds
    std::uint64_t timeout = 0;        // milliseconds
    std::uint64_t timeout_tsm = 0;    // milliseconds
    std::uint64_t delay = 0;          // milliseconds
    std::string connection_type;
    std::string bacnet_iface;
    bool db_update = false;
    // Field-speed options of the poll; absent from the file they keep the one-request-at-a-
    // time ReadProperty poll.
    bool read_multiple = false;          // batch a device's reads into ReadPropertyMultiple
    std::uint32_t parallel_devices = 1;  // devices with a transaction in flight at once
    // Live values and descriptions; absent from the file, the gateway polls and publishes
    // what it always has.
    bool cov = false;                  // every present-value channel asks for change-of-value
    std::uint32_t cov_lifetime = 300;  // seconds a subscription lives unless renewed
    bool cov_confirmed = false;        // ask for confirmed notifications
    bool meta_topics = false;          // units, description, writable and device name on MQTT
    std::map<std::uint32_t, DeviceOptions> devices;  // by device instance; only those that say

    // Back to the error state after an unusable port section; the credentials, the TLS,
    // availability and discovery settings and db_update survive.
    void reset();
};

// The process-wide settings.
extern Settings settings;
