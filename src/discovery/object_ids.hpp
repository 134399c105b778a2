// The names Home Assistant files a discovered entity under: the node and object levels of
// its discovery topic, its unique_id and its device's identifier. All of them hold only
// [a-zA-Z0-9_-], whatever the device and channel names hold, and stay the same for the
// same names from one start to the next.
#pragma once

#include <string>
#include <string_view>

namespace discovery {

inline constexpr std::string_view kNodePrefix = "quillon_";

// Letters, digits and '_' as they are; every other octet as '-' and two lower-case hex
// digits ("ahu-1" -> "ahu-2d1", "Котёл" -> "-d0-9a..."). Different names never give the same
// text, and no result holds "--".
std::string escape_id(std::string_view name);

// "quillon_<device>": the node level of the device's discovery topics and its identifier.
std::string node_id(std::string_view device_name);
// The object level: the control name, the part of the value topic after "/controls/".
std::string object_id(std::string_view control_name);
// "<node_id>--<object_id>": one per device and control, "--" parting the two.
std::string unique_id(std::string_view device_name, std::string_view control_name);

}  // namespace discovery
