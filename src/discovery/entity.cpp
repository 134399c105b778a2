/*
 * Turns one cached channel into Home Assistant discovery entities. value_kind reads the object
 * type and property to choose the value template. component_for adds writability to choose the
 * component, and that in turn decides the command fields. base_payload supplies the name,
 * unique_id, availability and device block that every entity shares. config_topic places the
 * message under the component's discovery path. A channel with no value topic of its own gets one
 * plain sensor for each converted topic under its device's controls.
 */
#include "discovery/entity.hpp"

#include "bacstack/protocol_numbers.hpp"
#include "discovery/object_ids.hpp"
#include "discovery/units.hpp"
#include "mqtt/client.hpp"

namespace discovery {

namespace {

using json = nlohmann::json;
namespace ot = bacstack::object_type;

// The value topics also carry the gateway's status texts ("[warning][timeout:TSM]",
// "[success][write property]"). An empty result leaves the entity's state as it was, instead
// of an error for a number that is not one.
constexpr std::string_view kNumericTemplate = "{{ value if value | is_number else '' }}";
// Passes through only the two binary state texts, so a status text leaves the state as it was.
constexpr std::string_view kBinaryTemplate =
    "{{ value if value in ['active', 'inactive'] else '' }}";

// Commands for a binary object are written as its enumeration.
constexpr std::string_view kBinaryOn = "1";
constexpr std::string_view kBinaryOff = "0";

// A number entity's range: Home Assistant refuses states outside it, and the configuration
// knows no limits of the object.
constexpr double kNumberLimit = 1e9;

// Inputs can't be commanded, so these stay sensors even when the channel isn't marked read_only.
bool is_input(std::uint32_t object_type) {
    return object_type == ot::analog_input || object_type == ot::binary_input ||
           object_type == ot::multi_state_input;
}

// Values of these types get a step of 1 in a number entity; everything else gets 0.01.
bool whole_numbers(const Parameter& p) {
    return p.object_type == ot::integer_value || p.object_type == ot::positive_integer_value ||
           p.tag == "uint" || p.tag == "sint" || p.tag == "enumerated";
}

// The device's own topic comes first. With availability_mode "all", the entity shows as available
// only while every listed topic says so.
json availability(const DeviceInfo& device, const Context& context) {
    json list = json::array();
    list.push_back({{"topic", "/devices/" + device.name + std::string(kDeviceAvailableSuffix)},
                    {"payload_available", kDeviceAvailable},
                    {"payload_not_available", kDeviceNotAvailable}});
    // With no gateway topic configured, only the device's availability is listed.
    if (!context.gateway_availability_topic.empty()) {
        list.push_back({{"topic", context.gateway_availability_topic},
                        {"payload_available", Mqtt::Client::availability_online},
                        {"payload_not_available", Mqtt::Client::availability_offline}});
    }
    return list;
}

// The unique_id is built from the device and control alone, with no component. A channel that
// turns from sensor into number keeps its id even though its config topic moves.
json base_payload(const DeviceInfo& device, std::string_view control, const Context& context) {
    return json{{"name", control},
                {"unique_id", unique_id(device.name, control)},
                {"availability", availability(device, context)},
                {"availability_mode", "all"},
                {"device",
                 {{"identifiers", json::array({node_id(device.name)})},
                  {"name", device.name},
                  {"model", "BACnet device " + std::to_string(device.id)}}},
                {"origin", {{"name", "quillon"}}}};
}

// The component is part of the topic, so the same control under a new component gets a new config
// topic, and the old one has to be emptied.
std::string config_topic(Component component, const DeviceInfo& device, std::string_view control) {
    return std::string(kPrefix) + "/" + std::string(component_name(component)) + "/" +
           node_id(device.name) + "/" + object_id(control) + "/config";
}

// Units that ha_unit can't map add nothing. state_class goes on sensors only; a number entity
// doesn't get one.
void add_units(json& payload, std::string_view units, Component component) {
    if (units.empty()) return;
    const auto unit = ha_unit(units);
    if (!unit) return;
    if (!unit->unit.empty()) payload["unit_of_measurement"] = unit->unit;
    if (!unit->device_class.empty()) payload["device_class"] = unit->device_class;
    if (component == Component::Sensor) payload["state_class"] = unit->state_class;
}

}  // namespace

std::string_view component_name(Component component) {
    switch (component) {
        case Component::Sensor:
            return "sensor";
        case Component::BinarySensor:
            return "binary_sensor";
        case Component::Number:
            return "number";
        case Component::Switch:
            return "switch";
    }
    // Reached only by a value outside the enum's named cases.
    return "sensor";
}

ValueKind value_kind(std::uint32_t object_type, std::uint32_t property) {
    // Any property other than present-value counts as text, whatever the object type.
    if (property != bacstack::property::present_value) return ValueKind::Other;
    switch (object_type) {
        case ot::analog_input:
        case ot::analog_output:
        case ot::analog_value:
        case ot::large_analog_value:
        case ot::integer_value:
        case ot::positive_integer_value:
            return ValueKind::Numeric;
        case ot::binary_input:
        case ot::binary_output:
        case ot::binary_value:
            return ValueKind::Binary;
        case ot::multi_state_input:
        case ot::multi_state_output:
        case ot::multi_state_value:
            return ValueKind::MultiState;
        default:
            return ValueKind::Other;
    }
}

Component component_for(const Parameter& parameter) {
    // For example, a writable analog_output becomes a Number, while an analog_input not marked
    // read_only still becomes a Sensor.
    const bool commands = !parameter.read_only && !is_input(parameter.object_type);
    switch (value_kind(parameter.object_type, parameter.property)) {
        case ValueKind::Numeric:
            return commands ? Component::Number : Component::Sensor;
        case ValueKind::Binary:
            return commands ? Component::Switch : Component::BinarySensor;
        case ValueKind::MultiState:
        case ValueKind::Other:
            return Component::Sensor;
    }
    return Component::Sensor;
}

std::vector<Entity> entities(const DeviceInfo& device, const Parameter& parameter,
                             std::string_view units, const Context& context) {
    std::vector<Entity> out;
    // With no value topic, the channel's converted topics are the only state it has.
    if (parameter.topic_out.empty()) {
        const std::string prefix = "/devices/" + device.name + "/controls/";
        for (const ConvertedTopic& converted : parameter.topics) {
            // rfind at position 0 is a starts-with test; a converted topic outside this device's
            // controls gives no entity.
            if (converted.topic.rfind(prefix, 0) != 0) continue;
            // The control is whatever follows the prefix: "/devices/boiler/controls/temp_c" gives
            // "temp_c".
            const std::string control = converted.topic.substr(prefix.size());
            Entity e;
            e.component = Component::Sensor;
            e.topic = config_topic(e.component, device, control);
            e.payload = base_payload(device, control, context);
            e.payload["state_topic"] = converted.topic;
            out.push_back(std::move(e));
        }
        return out;
    }

    const ValueKind kind = value_kind(parameter.object_type, parameter.property);
    Entity e;
    e.component = component_for(parameter);
    e.topic = config_topic(e.component, device, parameter.name);
    json& payload = e.payload = base_payload(device, parameter.name, context);
    payload["state_topic"] = parameter.topic_out;
    // A multi-state value is its state number, so it uses the numeric template. Other properties
    // get no template and show the raw text.
    switch (kind) {
        case ValueKind::Numeric:
        case ValueKind::MultiState:
            payload["value_template"] = kNumericTemplate;
            break;
        case ValueKind::Binary:
            payload["value_template"] = kBinaryTemplate;
            break;
        case ValueKind::Other:
            break;
    }
    switch (e.component) {
        case Component::Number:
            payload["command_topic"] = parameter.topic_in;
            payload["mode"] = "box";
            // Unsigned values start at 0; everything else may go down to -1e9.
            payload["min"] =
                parameter.object_type == ot::positive_integer_value || parameter.tag == "uint"
                    ? 0.0
                    : -kNumberLimit;
            payload["max"] = kNumberLimit;
            payload["step"] = whole_numbers(parameter) ? 1.0 : 0.01;
            break;
        case Component::Switch:
            payload["command_topic"] = parameter.topic_in;
            payload["payload_on"] = kBinaryOn;
            payload["payload_off"] = kBinaryOff;
            payload["state_on"] = "active";
            payload["state_off"] = "inactive";
            break;
        case Component::BinarySensor:
            payload["payload_on"] = "active";
            payload["payload_off"] = "inactive";
            break;
        case Component::Sensor:
            break;
    }
    // Only numeric values get units; a unit configured on a binary or multi-state channel is
    // ignored.
    if (kind == ValueKind::Numeric) add_units(payload, units, e.component);
    out.push_back(std::move(e));
    return out;
}

}  // namespace discovery
