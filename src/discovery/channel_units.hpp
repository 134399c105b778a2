// The units the configuration gives channels: a channel entry's optional "units", the BACnet
// engineering unit of its value by name as the value texts write it ("degrees-celsius") or
// by number. Read from the file for discovery alone; nothing else uses it.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace discovery {

// (device name, channel name) -> the unit's BACnet name.
using ChannelUnits = std::map<std::pair<std::string, std::string>, std::string>;

struct UnitsReading {
    ChannelUnits units;
    // "<device> : <channel> : <as written>" of each "units" that names no BACnet unit.
    std::vector<std::string> unknown;
};

// Every device entry of the first BACnet port section with the channels of its "cname", as
// the cache is built from them. Entries of the wrong shape are passed over: the
// configuration reader reports them.
UnitsReading channel_units(const nlohmann::json& root);

}  // namespace discovery
