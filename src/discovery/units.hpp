// BACnet engineering units as Home Assistant shows them: the unit of measurement, the device
// class that goes with it and the kind of statistics the value makes.
#pragma once

#include <optional>
#include <string_view>

namespace discovery {

struct HaUnit {
    std::string_view unit;          // unit_of_measurement
    std::string_view device_class;  // empty: none
    // "measurement" for a reading, "total_increasing" for a meter that only counts up.
    std::string_view state_class;
};

// The units by their BACnet name as the value texts write it ("degrees-celsius"), compared
// without regard to case; nothing for a unit without a counterpart.
std::optional<HaUnit> ha_unit(std::string_view bacnet_name);

}  // namespace discovery
