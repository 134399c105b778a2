// A gateway configuration made from a scan of the site: what was learnt of each device and
// object, the names made usable as topic levels, and the file text, stable byte for byte
// for the same site so that two scans can be compared with diff.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// One object of a scanned device, as far as its channel needs it.
struct ScannedObject {
    std::uint32_t object_type = 0;
    std::uint32_t instance = 0;
    std::string name;  // object-name as the device gave it (UTF-8)
    // Application tag of the present-value the device answered with; none: no present-value.
    std::optional<std::uint8_t> value_tag;
    bool has_priority_array = false;
    std::optional<std::uint32_t> units;  // engineering units, when the object has them
};

struct ScannedDevice {
    std::uint32_t instance = 0;
    std::string name;  // the device object's object-name
    std::uint32_t vendor_id = 0;
    std::string model;
    bool subscribe_cov = false;  // SubscribeCOV among protocol-services-supported
    std::vector<ScannedObject> objects;
};

// The connection part of the file; everything else comes from the scan.
struct SiteSettings {
    std::string iface = "eth0";
    std::uint32_t poll_interval = 5000;
    std::uint32_t timeout = 3000;
    std::uint32_t timeout_tsm = 1000;
    std::uint32_t delay = 100;
    std::uint32_t parallel_devices = 8;
    std::uint32_t priority = 16;  // the command priority of commandable objects
};

// A name that can stand as one topic level: '+', '#', '/', NUL, white space and other
// control characters, and octets that are not UTF-8, each become '_'. Empty gives `fallback`.
std::string topicSafe(std::string_view name, std::string_view fallback);

// Hands out names unique within one set: the first comer keeps its name, later ones get
// "_2", "_3", ... (skipping any suffixed name already taken).
class UniqueNames {
  public:
    std::string take(const std::string& name);

  private:
    std::set<std::string, std::less<>> taken_;
};

// Whether the object accepts commands at a priority (it has a priority array and is not an
// input object): such channels are writable and get a priority.
bool commandable(const ScannedObject& object);

// The configuration name of an application tag (0..12); empty for others.
std::string_view tagName(std::uint8_t tag);

// The whole configuration file. Devices come sorted by instance and objects by type and
// instance whatever order they are given in; objects without a present-value get no channel.
std::string writeSiteConfig(std::vector<ScannedDevice> devices, const SiteSettings& settings);

}  // namespace collector
