// One channel as Home Assistant entities: which component it becomes (by its object type,
// property and writability), and the retained discovery message that describes it over the
// gateway's own value and command topics.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cache/records.hpp"

namespace discovery {

inline constexpr std::string_view kPrefix = "homeassistant";
// Published per device beside its controls: "1" while the device answers, "0" when not.
inline constexpr std::string_view kDeviceAvailableSuffix = "/meta/available";
inline constexpr std::string_view kDeviceAvailable = "1";
inline constexpr std::string_view kDeviceNotAvailable = "0";

enum class Component { Sensor, BinarySensor, Number, Switch };
std::string_view component_name(Component component);

// What a channel's value is, as far as its object type and property tell.
enum class ValueKind {
    Numeric,     // present-value of an analog or integer object
    Binary,      // present-value of a binary object: "active" / "inactive"
    MultiState,  // present-value of a multi-state object: the state number
    Other,       // any other property (names, lists, dates, ...): text
};
ValueKind value_kind(std::uint32_t object_type, std::uint32_t property);

// Input objects are read-only whatever the channel says; the rest follow read_only.
// A multi-state channel stays a sensor: its states' texts are not in the configuration.
Component component_for(const Parameter& parameter);

struct DeviceInfo {
    std::string name;      // the device entry's name, as in the topics
    std::uint32_t id = 0;  // the BACnet device instance
};

// What every entity of a gateway shares.
struct Context {
    // The gateway's own availability topic ("online" / "offline"); empty: none.
    std::string gateway_availability_topic;
};

struct Entity {
    Component component = Component::Sensor;
    std::string topic;  // homeassistant/<component>/<node_id>/<object_id>/config
    nlohmann::json payload;
};

// The entities of one channel: one for its value topic, or one sensor per converted topic
// (a converter's result has no units the configuration knows, and no command goes back
// through it). `units` is the channel's BACnet unit name from the configuration, empty when
// it names none; only numeric values carry units.
std::vector<Entity> entities(const DeviceInfo& device, const Parameter& parameter,
                             std::string_view units, const Context& context);

}  // namespace discovery
