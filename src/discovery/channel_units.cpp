/*
 * Builds the map of configured channel units from the parsed configuration. It finds the first
 * port whose connection type is "bacnet", pairs each of its devices with every parameter group
 * that has the same "cname", and reads each channel's "name" and "units". A unit that resolves
 * gets its BACnet name stored under (device name, channel name); one that doesn't gets a readable
 * line in the unknown list. The helpers return null for members that are absent or of the wrong
 * type, so a badly shaped entry is passed over instead of stopping the reading.
 */
#include "discovery/channel_units.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "bacstack/names.hpp"

namespace discovery {

namespace {

using json = nlohmann::json;

// Null for a non-object as well as for a missing key, so callers can pass any value without
// checking its type first.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const json* bacnet_port(const json& root) {
    const json* ports = member(root, "ports");
    if (ports == nullptr || !ports->is_array()) return nullptr;
    for (const json& port : *ports) {
        const json* connection = member(port, "connection");
        const std::string* type =
            connection != nullptr ? text_member(*connection, "type") : nullptr;
        // Only the first BACnet port counts; later ones are never looked at.
        if (type != nullptr && *type == "bacnet") return &port;
    }
    return nullptr;
}

// The unit's BACnet name, or nothing when "units" names none.
std::optional<std::string> unit_name(const json& units) {
    // A name is turned into its number and back, so the stored text is engineering_unit_name's
    // spelling. A name the table doesn't know gives nothing.
    if (units.is_string()) {
        const auto number =
            bacstack::engineering_unit_from_name(units.get_ref<const std::string&>());
        if (!number) return std::nullopt;
        return std::string(bacstack::engineering_unit_name(*number));
    }
    if (units.is_number_unsigned()) {
        const auto number = units.get<std::uint64_t>();
        // A value beyond 32 bits names no unit and is refused, not cast down: 4294967296 would
        // otherwise wrap to 0.
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        const auto name = bacstack::engineering_unit_name(static_cast<std::uint32_t>(number));
        // Numbers the table marks as reserved or proprietary have no unit name to give Home
        // Assistant.
        if (name == bacstack::kReservedName || name == bacstack::kProprietaryName) {
            return std::nullopt;
        }
        return std::string(name);
    }
    // Negative numbers, fractions and other JSON types name no unit, so they end up in the unknown
    // list.
    return std::nullopt;
}

}  // namespace

UnitsReading channel_units(const json& root) {
    UnitsReading out;
    const json* port = bacnet_port(root);
    if (port == nullptr) return out;
    const json* devices = member(*port, "devices");
    const json* groups = member(*port, "parameters");
    if (devices == nullptr || !devices->is_array() || groups == nullptr || !groups->is_array()) {
        return out;
    }
    for (const json& device : *devices) {
        const std::string* device_name = text_member(device, "name");
        const std::string* cname = text_member(device, "cname");
        if (device_name == nullptr || cname == nullptr) continue;
        // A device takes channels from every group whose cname matches, not only the first one.
        for (const json& group : *groups) {
            const std::string* group_name = text_member(group, "cname");
            if (group_name == nullptr || *group_name != *cname) continue;
            const json* config = member(group, "config");
            const json* channels = config != nullptr ? member(*config, "channels") : nullptr;
            if (channels == nullptr || !channels->is_array()) continue;
            for (const json& channel : *channels) {
                const std::string* channel_name = text_member(channel, "name");
                const json* units = member(channel, "units");
                if (channel_name == nullptr || units == nullptr) continue;
                if (auto name = unit_name(*units)) {
                    // Plain assignment, so when the same device and channel name comes up again,
                    // the later entry wins.
                    out.units[{*device_name, *channel_name}] = std::move(*name);
                } else {
                    // The replace handler keeps dump from throwing on invalid UTF-8 in a value
                    // that is only being logged.
                    out.unknown.push_back(
                        *device_name + " : " + *channel_name + " : " +
                        units->dump(-1, ' ', false, json::error_handler_t::replace));
                }
            }
        }
    }
    return out;
}

}  // namespace discovery
