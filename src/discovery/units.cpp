/*
 * Maps BACnet engineering-unit names to the unit, device class and state class Home Assistant
 * expects, through one fixed table searched in order. ha_unit compares names without regard to
 * ASCII case and returns the first matching row, or nothing when no row matches.
 */
#include "discovery/units.hpp"

#include <array>
#include <utility>

#include "bacstack/names.hpp"

namespace discovery {

namespace {

// The two state classes each row picks from; rows name them through these constants so the
// spelling is kept in one place.
constexpr std::string_view kMeasurement = "measurement";
// Used by the energy and volume rows (watt-hours to megajoules, liters, cubic meters); flow rates
// and power stay measurements.
constexpr std::string_view kTotal = "total_increasing";

// Units in the spelling Home Assistant's unit checks expect. A unit that some of its releases
// refuse for the device class (kVA, kvar, mW) goes without one; volumes and energies are
// taken for meter readings, which only count up.
constexpr std::array<std::pair<std::string_view, HaUnit>, 51> kUnits{{
    {"degrees-celsius", {"°C", "temperature", kMeasurement}},
    {"degrees-fahrenheit", {"°F", "temperature", kMeasurement}},
    {"kelvin", {"K", "temperature", kMeasurement}},
    {"delta-kelvin", {"K", "", kMeasurement}},
    {"percent", {"%", "", kMeasurement}},
    {"percent-relative-humidity", {"%", "humidity", kMeasurement}},
    {"milliwatts", {"mW", "", kMeasurement}},
    {"watts", {"W", "power", kMeasurement}},
    {"kilowatts", {"kW", "power", kMeasurement}},
    {"megawatts", {"MW", "power", kMeasurement}},
    {"watt-hours", {"Wh", "energy", kTotal}},
    {"kilowatt-hours", {"kWh", "energy", kTotal}},
    {"megawatt-hours", {"MWh", "energy", kTotal}},
    {"joules", {"J", "energy", kTotal}},
    {"kilojoules", {"kJ", "energy", kTotal}},
    {"megajoules", {"MJ", "energy", kTotal}},
    {"volt-amperes", {"VA", "apparent_power", kMeasurement}},
    {"kilovolt-amperes", {"kVA", "", kMeasurement}},
    {"volt-amperes-reactive", {"var", "reactive_power", kMeasurement}},
    {"kilovolt-amperes-reactive", {"kvar", "", kMeasurement}},
    {"power-factor", {"", "power_factor", kMeasurement}},
    {"millivolts", {"mV", "voltage", kMeasurement}},
    {"volts", {"V", "voltage", kMeasurement}},
    {"kilovolts", {"kV", "voltage", kMeasurement}},
    {"milliamperes", {"mA", "current", kMeasurement}},
    {"amperes", {"A", "current", kMeasurement}},
    {"hertz", {"Hz", "frequency", kMeasurement}},
    {"kilohertz", {"kHz", "frequency", kMeasurement}},
    {"megahertz", {"MHz", "frequency", kMeasurement}},
    {"pascals", {"Pa", "pressure", kMeasurement}},
    {"hectopascals", {"hPa", "pressure", kMeasurement}},
    {"kilopascals", {"kPa", "pressure", kMeasurement}},
    {"millibars", {"mbar", "pressure", kMeasurement}},
    {"bars", {"bar", "pressure", kMeasurement}},
    {"pounds-force-per-square-inch", {"psi", "pressure", kMeasurement}},
    {"millimeters-of-mercury", {"mmHg", "pressure", kMeasurement}},
    {"liters", {"L", "volume", kTotal}},
    {"cubic-meters", {"m³", "volume", kTotal}},
    {"cubic-meters-per-hour", {"m³/h", "volume_flow_rate", kMeasurement}},
    {"liters-per-minute", {"L/min", "volume_flow_rate", kMeasurement}},
    {"cubic-feet-per-minute", {"ft³/min", "volume_flow_rate", kMeasurement}},
    {"parts-per-million", {"ppm", "", kMeasurement}},
    {"parts-per-billion", {"ppb", "", kMeasurement}},
    {"micrograms-per-cubic-meter", {"µg/m³", "", kMeasurement}},
    {"luxes", {"lx", "illuminance", kMeasurement}},
    {"meters-per-second", {"m/s", "speed", kMeasurement}},
    {"kilometers-per-hour", {"km/h", "speed", kMeasurement}},
    {"milliseconds", {"ms", "duration", kMeasurement}},
    {"seconds", {"s", "duration", kMeasurement}},
    {"minutes", {"min", "duration", kMeasurement}},
    {"hours", {"h", "duration", kMeasurement}},
}};

}  // namespace

// A linear scan over the 51 rows: the first row whose name matches wins, so adding a row that
// repeats an existing name changes nothing.
std::optional<HaUnit> ha_unit(std::string_view bacnet_name) {
    // Rows with an empty device_class, such as percent or parts-per-million, still return a unit;
    // the caller tells "no class" by the empty view, and power-factor returns an empty unit with a
    // class.
    for (const auto& [name, unit] : kUnits) {
        if (bacstack::equal_ignoring_ascii_case(name, bacnet_name)) return unit;
    }
    // A name found in no row gives nothing, never a nearest match.
    return std::nullopt;
}

}  // namespace discovery
