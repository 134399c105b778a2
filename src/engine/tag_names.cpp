// The configured tag names of parameters and the application tags they stand for.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "engine/engine.hpp"

namespace engine {

namespace {

// Primitive tags 0..15, then the constructed ones from empty list (17) to log record (48);
// 16 is not used.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 48> kTagNames{{
    {"null", 0},
    {"bool", 1},
    {"uint", 2},
    {"sint", 3},
    {"real", 4},
    {"double", 5},
    {"o_str", 6},
    {"c_str", 7},
    {"b_str", 8},
    {"enumerated", 9},
    {"date", 10},
    {"time", 11},
    {"object_id", 12},
    {"reserve_1", 13},
    {"reserve_2", 14},
    {"reserve_3", 15},
    {"empty_list", 17},
    {"week_n_day", 18},
    {"date_range", 19},
    {"date_time", 20},
    {"time_stamp", 21},
    {"error", 22},
    {"device_object_property_reference", 23},
    {"device_object_reference", 24},
    {"object_property_reference", 25},
    {"destination", 26},
    {"recipient", 27},
    {"cov_subscription", 28},
    {"calendar_entry", 29},
    {"weekly_schedule", 30},
    {"special_event", 31},
    {"read_access_specification", 32},
    {"lighting_command", 33},
    {"host_n_port", 34},
    {"xy_color", 35},
    {"color_command", 36},
    {"sc_failed_connection_request", 37},
    {"sc_hub_function_connection_status", 38},
    {"sc_direct_connection_status", 39},
    {"sc_hub_connection_status", 40},
    {"bdt_entry", 41},
    {"fdt_entry", 42},
    {"action_command", 43},
    {"scale", 44},
    {"shed_level", 45},
    {"access_rule", 46},
    {"channel_value", 47},
    {"log_record", 48},
}};

}  // namespace

// Finds a tag by scanning the table's entries in order and comparing whole names, case included.
// For example, "real" gives 4 and "log_record" gives 48. No name maps to 16, since the table has
// no entry for it.
std::uint32_t tagByName(std::string_view name) {
    for (const auto& [text, tag] : kTagNames) {
        // Each name appears once in the table, so the first match is the only one.
        if (text == name) return tag;
    }
    // An unknown name ends here and gives 0, the same tag as "null". A caller that must tell the
    // two apart checks is_tag_name first.
    return 0;
}

// Uses the same exact, case-sensitive comparison as tagByName. For example, "real" is a tag name
// but "Real" is not.
bool is_tag_name(std::string_view name) {
    return std::any_of(kTagNames.begin(), kTagNames.end(),
                       [name](const auto& entry) { return entry.first == name; });
}

}  // namespace engine
