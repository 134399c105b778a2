/*
 * Renders a decoded BACnet value as display text. It picks the rendering by the kind of value
 * held, and for some kinds also by the property, object type or list position carried alongside
 * it. Primitives become plain text. Octet strings are formatted by property, character strings are
 * converted to UTF-8 from their declared encoding, and enumerations are named by property. Object
 * identifiers become fixed-column table rows. Dates, times, schedules, events, calendars and
 * references become compact JSON objects using the same member names the write side reads back.
 */
#include "valuetext/value_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>

#include "bacstack/names.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "valuetext/charset.hpp"

namespace valuetext {

namespace {

using bacstack::Value;
using nlohmann::json;

// Merges several lambdas into one visitor, so std::visit can dispatch each variant alternative to
// the lambda that accepts it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide so Overloaded{...} takes its base types from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

namespace property = bacstack::property;

// Object types the reference library names; beyond them only "reserved"/"proprietary".
constexpr std::uint32_t kLastLibraryObjectType = 65;
// Types 66..127 are written as "reserved N", and 128 and above as "proprietary N".
constexpr std::uint32_t kFirstProprietaryObjectType = 128;
// Unit values from 256 up are written as "proprietary N" without a name lookup.
constexpr std::uint32_t kFirstProprietaryUnit = 256;

// "%f": fixed point, six decimals, "." regardless of locale.
std::string fixed(double d) {
    char buf[400];  // DBL_MAX prints as 309 digits and ".000000"
    const int n = std::snprintf(buf, sizeof buf, "%f", d);
    // The buffer is large enough for any double, so n is the full length written.
    return std::string(buf, static_cast<std::size_t>(n));
}

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase hex digits, high nibble first; for example 0x0A gives "0a".
void append_hex_byte(std::string& out, std::uint8_t b) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// Eight 16-bit groups in lowercase hex without leading zeros and without "::" shortening; for
// example, the octets 20 01 0d b8 begin "2001:db8".
std::string ipv6_groups(std::span<const std::uint8_t> b) {
    std::string out;
    for (std::size_t g = 0; g < 8; ++g) {
        if (g) out += ':';
        fmt::format_to(std::back_inserter(out), "{:x}", b[2 * g] << 8 | b[2 * g + 1]);
    }
    return out;
}

std::string octet_string_text(const bacstack::OctetString& o, std::uint32_t prop) {
    const std::span<const std::uint8_t> b(o.bytes);
    // An empty string returns "[empty]" before any property-specific length check.
    if (b.empty()) return "[empty]";
    switch (prop) {
        case property::ip_address:
        case property::ip_default_gateway:
        case property::ip_dhcp_server:
        case property::ip_dns_server:
        case property::bacnet_ip_multicast_address:
        case property::ip_subnet_mask:
            if (b.size() != 4) return "[invalid IPv4 length]";
            return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
        case property::mac_address: {
            if (b.size() != 6) return "[invalid macAddress length]";
            std::string out;
            for (std::size_t i = 0; i < 6; ++i) {
                if (i) out += ':';
                append_hex_byte(out, b[i]);
            }
            return out;
        }
        case property::ipv6_default_gateway:
        case property::ipv6_dns_server:
        case property::ipv6_dhcp_server:
            if (b.size() != 16) return "[invalid IPv6 length]";
            return ipv6_groups(b);
        case property::bacnet_ipv6_multicast_address:
            if (b.size() != 18) return "[invalid IPv6 + port length]";
            // The last two octets are a big-endian port written in decimal; for example 0xBA 0xC0
            // gives 47808.
            return fmt::format("{}:{}", ipv6_groups(b), b[16] << 8 | b[17]);
        case property::device_uuid: {
            if (b.size() != 16) return "[invalid UUID length]";
            std::string out;
            for (std::size_t i = 0; i < 16; ++i) {
                // Dashes before octets 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
                if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
                append_hex_byte(out, b[i]);
            }
            return out;
        }
        default:
            break;
    }
    // Octets with UTF-8 structure are returned unchanged as text; anything else becomes
    // space-separated hex.
    if (has_utf8_structure(b)) return std::string(b.begin(), b.end());
    std::string out;
    // Each octet takes two digits plus one separating space.
    out.reserve(b.size() * 3);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        append_hex_byte(out, b[i]);
    }
    return out;
}

std::string character_string_text(const bacstack::CharacterString& c) {
    // Views the string's chars as unsigned octets for the converters.
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                          c.bytes.size());
    switch (c.encoding) {
        case bacstack::charset::kUtf8:
            if (has_utf8_structure(b)) return c.bytes;
            // Octets without UTF-8 structure are decoded through the Windows-1251 table instead.
            return windows1251_to_utf8(b);
        case bacstack::charset::kUcs4:
            // A length that is not a whole number of units is reported rather than converted.
            if (b.size() % 4 != 0) return "[invalid UCS4 length]";
            return ucs4_to_utf8(b);
        case bacstack::charset::kUcs2:
            if (b.size() % 2 != 0) return "[invalid UCS2 length]";
            return ucs2_to_utf8(b);
        case bacstack::charset::kIso8859_1:
            return windows1251_to_utf8(b);
        default:
            return "[unsupported character encoding]";
    }
}

// Chooses the name table by property. Here present_value always uses binary names, while
// relinquish_default does so only for binary input, output and value objects. Other properties
// give the plain number.
std::string enumerated_text(std::uint32_t v, std::uint32_t prop, std::uint32_t object_type) {
    using namespace bacstack;
    switch (prop) {
        case property::event_state:
            return std::string(event_state_name(v));
        case property::object_type:
            // Values 0..65 are named, 66..127 are reserved, and 128 and above are proprietary.
            if (v <= kLastLibraryObjectType) return std::string(object_type_name(v));
            if (v < kFirstProprietaryObjectType) return fmt::format("reserved {}", v);
            return fmt::format("proprietary {}", v);
        case property::polarity:
            return std::string(binary_polarity_name(v));
        case property::present_value:
            return std::string(binary_present_value_name(v));
        case property::reliability:
            return std::string(reliability_name(v));
        case property::relinquish_default:
            if (object_type == bacstack::object_type::binary_input ||
                object_type == bacstack::object_type::binary_output ||
                object_type == bacstack::object_type::binary_value)
                return std::string(binary_present_value_name(v));
            return std::to_string(v);
        case property::segmentation_supported:
            return std::string(segmentation_name(v));
        case property::system_status:
            return std::string(device_status_name(v));
        case property::units:
            if (v >= kFirstProprietaryUnit) return fmt::format("proprietary {}", v);
            return std::string(engineering_unit_name(v));
        case property::node_type:
            return std::string(node_type_name(v));
        default:
            return std::to_string(v);
    }
}

// Right-aligns `v` in `width` columns (wider numbers are written whole).
void append_right(std::string& out, std::uint32_t v, std::size_t width) {
    char digits[16];
    // Ten digits at most for a 32-bit value, so sixteen chars always suffice.
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    // Example: v = 7 with width 3 gives "  7"; a width of 0 never pads.
    if (n < width) out.append(width - n, ' ');
    out.append(digits, n);
}

// A table row; hand-formatted because object lists are long and rendered on every poll.
std::string object_id_text(bacstack::ObjectId id, const DecodedValue& d) {
    // Type names are padded to 23 columns; a longer name is not cut, so the instance follows it
    // directly.
    constexpr std::size_t kNameColumns = 23;
    const std::string_view name = bacstack::object_type_name(id.type);
    std::string out;
    out.reserve(3 + 3 + 2 + 1 + std::max(name.size(), kNameColumns) + 8 + 1);
    // Produces the list position, " | ", the type number in two columns, the padded name, then the
    // instance.
    append_right(out, d.position, 3);
    out += " | ";
    append_right(out, id.type, 2);
    out += ' ';
    out += name;
    if (name.size() < kNameColumns) out.append(kNameColumns - name.size(), ' ');
    append_right(out, id.instance, 0);
    // A trailing tab marks rows that belong to a device address binding list.
    if (d.property == property::device_address_binding) out += '\t';
    return out;
}

// These member names are the ones the JSON reader looks up.
json date_json(const bacstack::Date& d) {
    return json{{"day", d.day}, {"month", d.month}, {"wday", d.wday}, {"year", d.year}};
}

json time_json(const bacstack::Time& t) {
    return json{{"hour", t.hour}, {"hundredths", t.hundredths}, {"min", t.min}, {"sec", t.sec}};
}

json date_range_json(const bacstack::DateRange& r) {
    return json{{"end_date", date_json(r.end_date)}, {"start_date", date_json(r.start_date)}};
}

json week_n_day_json(const bacstack::WeekNDay& w) {
    return json{
        {"day_of_week", w.day_of_week}, {"month", w.month}, {"week_of_month", w.week_of_month}};
}

json object_id_json(bacstack::ObjectId id) {
    return json{{"instance", id.instance}, {"type", id.type}};
}

json time_value_json(const bacstack::TimeValue& tv) {
    json j = time_json(tv.time);
    // The application tag of the held value goes beside the time fields, so the reader knows how
    // to interpret "value".
    j["tag"] = bacstack::app_tag(tv.value);
    // Null writes a value of 0. Any kind without its own lambda writes no "value" member at all.
    std::visit(Overloaded{
                   [&](const bacstack::Null&) { j["value"] = 0; },
                   [&](bool b) { j["value"] = b; },
                   [&](std::uint64_t u) { j["value"] = u; },
                   [&](std::int32_t s) { j["value"] = s; },
                   [&](float f) { j["value"] = static_cast<double>(f); },
                   [&](double d) { j["value"] = d; },
                   [&](bacstack::Enumerated e) { j["value"] = e.value; },
                   [](const auto&) {},
               },
               tv.value);
    return j;
}

json time_values_json(const std::vector<bacstack::TimeValue>& tvs) {
    json a = json::array();
    // At most kMaxTimeValues entries are written, the same limit the reader applies.
    const std::size_t n = std::min(tvs.size(), bacstack::kMaxTimeValues);
    for (std::size_t i = 0; i < n; ++i) a.push_back(time_value_json(tvs[i]));
    return a;
}

// Wraps each calendar item in an object named after its choice.
json calendar_item_json(const bacstack::CalendarEntryItem& item) {
    return std::visit(Overloaded{
                          [](const bacstack::Date& d) {
                              return json{{"date", date_json(d)}};
                          },
                          [](const bacstack::DateRange& r) {
                              return json{{"date_range", date_range_json(r)}};
                          },
                          [](const bacstack::WeekNDay& w) {
                              return json{{"week_n_day", week_n_day_json(w)}};
                          },
                      },
                      item);
}

json special_event_json(const bacstack::SpecialEvent& e) {
    json j = json::object();
    // Only a non-empty calendar-entry period produces a period member; otherwise the event has
    // just exceptions and priority.
    if (const auto* c = std::get_if<bacstack::CalendarEntry>(&e.period); c && !c->entries.empty()) {
        // Every entry in the form the first entry's choice names.
        const std::size_t choice = c->entries.front().index();
        json list = json::array();
        for (const auto& item : c->entries) {
            const bool same = item.index() == choice;
            if (choice == 0) list.push_back(date_json(same ? std::get<0>(item) : bacstack::Date{}));
            if (choice == 1)
                list.push_back(date_range_json(same ? std::get<1>(item) : bacstack::DateRange{}));
            if (choice == 2)
                list.push_back(week_n_day_json(same ? std::get<2>(item) : bacstack::WeekNDay{}));
        }
        static constexpr const char* kPeriodNames[] = {"date", "date_range", "week_n_day"};
        j[kPeriodNames[choice]] = std::move(list);
    }
    j["exceptions"] = time_values_json(e.time_values);
    j["priority"] = e.priority;
    return json{{"special_event", std::move(j)}};
}

json weekly_schedule_json(const bacstack::WeeklySchedule& w) {
    json days = json::array();
    // Every day is written, each as an object holding its time values.
    for (const auto& day : w.days) days.push_back(json{{"time_values", time_values_json(day)}});
    return json{{"weekly_schedule",
                 json{{"days_schedule", std::move(days)}, {"single_day", w.single_day}}}};
}

json reference_json(const bacstack::DeviceObjectPropertyReference& r) {
    return json{
        {"device_object_property_reference", json{{"array_index", r.array_index},
                                                  {"device_identifier", object_id_json(r.device)},
                                                  {"object_identifier", object_id_json(r.object)},
                                                  {"property_identifier", r.property}}}};
}

// Compact output with no indentation or spaces between members.
std::string dump(const json& j) { return j.dump(); }

}  // namespace

std::string valueToText(const DecodedValue& d) {
    using namespace bacstack;
    // Each alternative of the value variant has its own lambda; the ones capturing d need its
    // property, object type or position.
    return std::visit(
        Overloaded{
            [](const Null&) -> std::string { return "null"; },
            [](bool b) -> std::string { return b ? "true" : "false"; },
            [](std::uint64_t u) { return std::to_string(u); },
            [](std::int32_t s) { return std::to_string(s); },
            [](float f) { return fixed(static_cast<double>(f)); },
            [](double v) { return fixed(v); },
            [&](const OctetString& o) { return octet_string_text(o, d.property); },
            [](const CharacterString& c) { return character_string_text(c); },
            [](const BitString& b) {
                // Bit i becomes character i, so the first bit is the leftmost.
                std::string out(b.bits.size(), '0');
                for (std::size_t i = 0; i < b.bits.size(); ++i)
                    if (b.bits[i]) out[i] = '1';
                return out;
            },
            [&](Enumerated e) { return enumerated_text(e.value, d.property, d.object_type); },
            [](const Date& v) {
                return dump(json{{"date", date_json(v)}});
            },
            [](const Time& v) {
                return dump(json{{"time", time_json(v)}});
            },
            [&](ObjectId id) { return object_id_text(id, d); },
            [](const DateRange& r) {
                return dump(json{{"date_range", date_range_json(r)}});
            },
            [](const DateTime& v) {
                return dump(json{
                    {"datetime", json{{"date", date_json(v.date)}, {"time", time_json(v.time)}}}});
            },
            [](const TimeStamp&) { return std::string(kNotHandledText); },
            [](const Destination&) { return std::string(kNotHandledText); },
            [](const DeviceObjectPropertyReference& r) { return dump(reference_json(r)); },
            [](const CalendarEntry& c) {
                json list = json::array();
                for (const auto& item : c.entries) list.push_back(calendar_item_json(item));
                return dump(json{{"calendar_entry", std::move(list)}});
            },
            [](const WeeklySchedule& w) { return dump(weekly_schedule_json(w)); },
            [](const SpecialEvent& e) { return dump(special_event_json(e)); },
            [](const Scale& s) {
                // A scale holds either a float or an integer; is_float picks which one is printed.
                return s.is_float ? fixed(static_cast<double>(s.float_scale))
                                  : std::to_string(s.integer_scale);
            },
            [](const UnknownForm&) { return std::string(kUnknownTypeText); },
        },
        d.value.data);
}

}  // namespace valuetext
