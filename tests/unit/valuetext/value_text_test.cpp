// Value texts: every rendering rule and edge case of the published texts, as a table.
#include "valuetext/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bacstack/protocol_numbers.hpp"
#include "bacstack/value.hpp"
#include "bacstack/value_codec.hpp"

namespace valuetext {
namespace {

using namespace bacstack;

// One table row: a value with the property, object type and position passed alongside it to the
// renderer, and the exact text expected back. The name field only labels a failing row. The
// object-identifier rows show that position is printed as the leading row number, right-aligned to
// three columns. The "1000" row shows that wider numbers push the rest of the row to the right.
struct Case {
    const char* name;
    Value value;
    std::uint32_t property;
    std::uint32_t object_type;
    // The renderer reads this only for object-identifier rows; every other row passes 1 or an
    // arbitrary number, and its text does not depend on it.
    unsigned position;
    std::string text;
};

// Builds an octet-string value. Which text an octet string gets (dotted IPv4, MAC, IPv6, UUID,
// plain text or hex bytes) depends on the property number and the byte count, not on this helper.
Value octets(std::vector<std::uint8_t> b) { return Value{OctetString{std::move(b)}}; }
// Builds a character string whose first argument is the character-set number. The rows show 0 as
// UTF-8 with a fallback, 5 read as a single-byte Cyrillic code page, 4 as two-byte units, 3 as
// four-byte units, and 1, 2 and 9 as unsupported.
Value chars(std::uint8_t set, std::string s) { return Value{CharacterString{set, std::move(s)}}; }
// Wraps a raw number as an enumerated value. Its text comes from the property and sometimes the
// object type: the same 1 reads "active" for binary objects but "1" for an analog one.
Value enumerated(std::uint32_t v) { return Value{Enumerated{v}}; }

// Concatenates s n times; n of zero or less gives an empty string. The weekly-schedule rows use it
// to spell out runs of empty days, each followed by a comma.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Builds the table fresh on every call; rows are independent, so their order only affects the
// order of failure messages.
std::vector<Case> cases() {
    // Sixteen zero bytes; the expected text prints each of the eight groups as a single 0 rather
    // than compressing them.
    const std::vector<std::uint8_t> zero16(16, 0);
    // Sixteen bytes for the IPv6 properties. The expected text shows each 16-bit group in
    // lowercase hex without leading zeros and without "::" shortening, e.g. 0x02 0x0c becomes
    // "20c".
    std::vector<std::uint8_t> fe80 = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                      0x02, 0x0c, 0x29, 0xff, 0xfe, 0x12, 0x34, 0x56};
    // Same address with two bytes appended, making 18 bytes, the only length the
    // multicast-with-port property accepts. The bare 16-byte form of it is the invalid-length row.
    std::vector<std::uint8_t> fe80_port = fe80;
    // The expected text shows 0xBA 0xC0 read most significant first as the port: 0xBA*256 + 0xC0 =
    // 186*256 + 192 = 47808, appended after a colon.
    fe80_port.push_back(0xBA);
    fe80_port.push_back(0xC0);
    // Sixteen bytes printed as hex in 8-4-4-4-12 groups; a 15-byte value is rejected by its length
    // instead.
    std::vector<std::uint8_t> uuid = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                      0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    // One entry on the first day only, so the expected JSON has one filled day and then six empty
    // ones. The repeat of five comma-terminated days is followed by one unterminated day.
    WeeklySchedule week;
    week.days[0].push_back(TimeValue{Time{6, 0, 0, 0}, 21.5f});
    // A copy differing only in single_day; its expected text still lists all seven days, and only
    // the flag in the output changes.
    WeeklySchedule single = week;
    single.single_day = true;
    // One entry per kind of time value on the second day, each a minute apart, so each output
    // element can be matched to its input by "min". Null renders as tag 0 with value 0 and the
    // character string renders with a tag but no value. The float keeps its full double expansion,
    // 21.299999237060547. The infinite double prints tag 5 with value null.
    WeeklySchedule kinds;
    kinds.days[1] = {TimeValue{Time{7, 0, 0, 0}, Null{}},
                     TimeValue{Time{7, 1, 0, 0}, true},
                     TimeValue{Time{7, 2, 0, 0}, std::uint64_t{18446744073709551615u}},
                     TimeValue{Time{7, 3, 0, 0}, std::int32_t{-5}},
                     TimeValue{Time{7, 4, 0, 0}, 21.3f},
                     TimeValue{Time{7, 5, 0, 0}, 2.0},
                     TimeValue{Time{7, 6, 0, 0}, Enumerated{1}},
                     TimeValue{Time{7, 7, 0, 0}, CharacterString{0, "x"}},
                     TimeValue{Time{7, 8, 0, 0}, std::numeric_limits<double>::infinity()}};
    // The period is an object identifier, and the expected JSON then carries no date key at all,
    // only the empty exceptions and the priority.
    SpecialEvent by_calendar;
    by_calendar.period = ObjectId{6, 1};
    by_calendar.priority = 16;
    // A single-date period; the Null time value appears in "exceptions" as tag 0, value 0, like in
    // the weekly schedule.
    SpecialEvent dated;
    dated.period = CalendarEntry{{Date{2025, 12, 25, 255}}};
    dated.time_values = {TimeValue{Time{8, 0, 0, 0}, Null{}}};
    dated.priority = 1;
    // Priority is left unset, and the expected output shows it as 0.
    SpecialEvent ranges;
    ranges.period = CalendarEntry{{DateRange{Date{2025, 1, 1, 255}, Date{2025, 1, 2, 255}}}};
    // The output maps WeekNDay{12, 6, 7} to month 12, week_of_month 6 and day_of_week 7, so the
    // constructor order is month, week, day. The calendar-entry row with {12, 255, 5} follows the
    // same order.
    SpecialEvent weeks;
    weeks.period = CalendarEntry{{WeekNDay{255, 1, 1}, WeekNDay{12, 6, 7}}};

    // JSON fragments reused across rows. Every expected object lists its keys in alphabetical
    // order (day, month, wday, year), so the renderer's key order is part of what the table
    // checks.
    const std::string empty_day = R"({"time_values":[]})";
    // Date{2155, 255, 255, 255} renders every field as stored, with no special wording for
    // unspecified parts.
    const std::string date_any = R"({"day":255,"month":255,"wday":255,"year":2155})";
    const std::string dec9 = R"({"day":9,"month":12,"wday":2,"year":2025})";

    // Notes on rows below. Floats print with six decimals, so 21.3f shows as 21.299999, the
    // nearest float being just under 21.3. 0.0078125 is exactly halfway at the sixth decimal and
    // rounds to the even 0.007812. Enumerated object types 31 and 65 print the reserved wording,
    // 66 through 127 print "reserved N", and 128 upward print "proprietary N". Units from 256
    // upward print "proprietary N". In object-identifier rows a 22-character type name still gets
    // one space before the instance, a 26-character name runs straight into it, and the
    // device-address-binding property adds a trailing tab.
    return {
        {"null", Value{Null{}}, 85, object_type::analog_input, 1, "null"},
        {"false", Value{false}, 85, object_type::analog_input, 1, "false"},
        {"true", Value{true}, 85, object_type::analog_input, 1, "true"},
        {"unsigned max", Value{std::uint64_t{18446744073709551615u}}, 85, object_type::analog_input,
         1, "18446744073709551615"},
        {"signed -5", Value{std::int32_t{-5}}, 85, object_type::analog_input, 1, "-5"},
        {"real 21.5", Value{21.5f}, 85, object_type::analog_input, 1, "21.500000"},
        {"real 21.3", Value{21.3f}, 85, object_type::analog_input, 1, "21.299999"},
        {"real negative zero", Value{-0.0f}, 85, object_type::analog_input, 1, "-0.000000"},
        {"real nan", Value{std::numeric_limits<float>::quiet_NaN()}, 85, object_type::analog_input,
         1, "nan"},
        {"real inf", Value{-std::numeric_limits<float>::infinity()}, 85, object_type::analog_input,
         1, "-inf"},
        {"double 1e20", Value{1e20}, 85, object_type::analog_input, 1,
         "100000000000000000000.000000"},
        {"double tie rounds to even", Value{0.0078125}, 85, object_type::analog_input, 1,
         "0.007812"},
        {"bit string 0000", Value{BitString{{false, false, false, false}}}, 111,
         object_type::analog_input, 1, "0000"},
        {"bit string 1010", Value{BitString{{true, false, true, false}}}, 111,
         object_type::analog_input, 1, "1010"},
        {"bit string empty", Value{BitString{}}, 111, object_type::analog_input, 1, ""},
        // Octet strings.
        {"empty octets for ip-address", octets({}), 400, object_type::analog_input, 1, "[empty]"},
        {"empty octets elsewhere", octets({}), 85, object_type::analog_input, 1, "[empty]"},
        {"ip-address", octets({192, 168, 1, 10}), 400, object_type::analog_input, 1,
         "192.168.1.10"},
        {"ip-subnet-mask", octets({255, 255, 255, 0}), 411, object_type::analog_input, 1,
         "255.255.255.0"},
        {"ip-default-gateway", octets({10, 0, 0, 1}), 401, object_type::analog_input, 1,
         "10.0.0.1"},
        {"ip-dhcp-server", octets({10, 0, 0, 2}), 405, object_type::analog_input, 1, "10.0.0.2"},
        {"ip-dns-server", octets({10, 0, 0, 3}), 406, object_type::analog_input, 1, "10.0.0.3"},
        {"bacnet-ip-multicast-address", octets({239, 0, 0, 1}), 409, object_type::analog_input, 1,
         "239.0.0.1"},
        {"ip-address of five bytes", octets({1, 2, 3, 4, 5}), 400, object_type::analog_input, 1,
         "[invalid IPv4 length]"},
        {"mac-address", octets({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), 423,
         object_type::analog_input, 1, "00:1a:2b:3c:4d:5e"},
        {"mac-address of four", octets({1, 2, 3, 4}), 423, object_type::analog_input, 1,
         "[invalid macAddress length]"},
        {"ipv6 zero", octets(zero16), 439, object_type::analog_input, 1, "0:0:0:0:0:0:0:0"},
        {"ipv6 dns", octets(fe80), 441, object_type::analog_input, 1,
         "fe80:0:0:0:20c:29ff:fe12:3456"},
        {"ipv6 dhcp", octets(fe80), 445, object_type::analog_input, 1,
         "fe80:0:0:0:20c:29ff:fe12:3456"},
        {"ipv6 of 4", octets({1, 2, 3, 4}), 439, object_type::analog_input, 1,
         "[invalid IPv6 length]"},
        {"ipv6 multicast with port", octets(fe80_port), 440, object_type::analog_input, 1,
         "fe80:0:0:0:20c:29ff:fe12:3456:47808"},
        {"ipv6 multicast of 16", octets(fe80), 440, object_type::analog_input, 1,
         "[invalid IPv6 + port length]"},
        {"uuid", octets(uuid), 507, object_type::analog_input, 1,
         "123e4567-e89b-12d3-a456-426614174000"},
        {"uuid of 15", octets(std::vector<std::uint8_t>(15, 1)), 507, object_type::analog_input, 1,
         "[invalid UUID length]"},
        {"text octets", octets({0x41, 0x42, 0x43}), 85, object_type::analog_input, 1, "ABC"},
        {"text octets of ip-address neighbour 402", octets({0x41, 0x42}), 402,
         object_type::analog_input, 1, "AB"},
        {"binary octets", octets({0xff, 0x00}), 85, object_type::analog_input, 1, "ff 00"},
        {"truncated UTF-8 octets", octets({0x41, 0xD0}), 85, object_type::analog_input, 1, "41 d0"},
        {"five-byte lead octets", octets({0xF8, 0x80, 0x80, 0x80, 0x80}), 85,
         object_type::analog_input, 1, "f8 80 80 80 80"},
        // Character strings.
        {"utf-8 unchanged", chars(0, "Привет"), 77, object_type::analog_input, 1, "Привет"},
        {"utf-8 falls back to 1251", chars(0, "\xCF\xF0"), 77, object_type::analog_input, 1, "Пр"},
        {"iso 8859-1 read as 1251", chars(5, "\xCF\xF0"), 77, object_type::analog_input, 1, "Пр"},
        {"1251 byte 0x98 is a zero", chars(5, "a\x98z"), 77, object_type::analog_input, 1,
         std::string("a\0z", 3)},
        {"1251 upper half", chars(5, "\x80\xA8\xB9\xFF"), 77, object_type::analog_input, 1, "ЂЁ№я"},
        {"ucs-2", chars(4, std::string("\x04\x1F\x04\x40", 4)), 77, object_type::analog_input, 1,
         "Пр"},
        {"ucs-2 of 3 bytes", chars(4, std::string("\x04\x1F\x04", 3)), 77,
         object_type::analog_input, 1, "[invalid UCS2 length]"},
        {"ucs-2 surrogate pair", chars(4, std::string("\xD8\x3D\xDE\x00", 4)), 77,
         object_type::analog_input, 1, "😀"},
        {"ucs-2 lone high surrogate", chars(4, std::string("\xD8\x3D\x00\x41", 4)), 77,
         object_type::analog_input, 1,
         "\xEF\xBF\xBD"
         "A"},
        {"ucs-2 lone low surrogate", chars(4, std::string("\xDE\x00", 2)), 77,
         object_type::analog_input, 1, "\xEF\xBF\xBD"},
        {"ucs-4", chars(3, std::string("\x00\x00\x04\x1F\x00\x01\xF6\x00", 8)), 77,
         object_type::analog_input, 1, "П😀"},
        {"ucs-4 of 5 bytes", chars(3, std::string("\x00\x00\x00\x41\x00", 5)), 77,
         object_type::analog_input, 1, "[invalid UCS4 length]"},
        {"ucs-4 beyond U+10FFFF", chars(3, std::string("\x00\x11\x00\x00", 4)), 77,
         object_type::analog_input, 1, "\xEF\xBF\xBD"},
        {"ucs-4 surrogate", chars(3, std::string("\x00\x00\xD8\x00", 4)), 77,
         object_type::analog_input, 1, "\xEF\xBF\xBD"},
        {"ucs-4 huge", chars(3, std::string("\xFF\xFF\xFF\xFF", 4)), 77, object_type::analog_input,
         1, "\xEF\xBF\xBD"},
        {"dbcs", chars(1, "ab"), 77, object_type::analog_input, 1,
         "[unsupported character encoding]"},
        {"jis", chars(2, "ab"), 77, object_type::analog_input, 1,
         "[unsupported character encoding]"},
        {"unknown set", chars(9, "ab"), 77, object_type::analog_input, 1,
         "[unsupported character encoding]"},
        {"empty utf-8", chars(0, ""), 77, object_type::analog_input, 1, ""},
        {"empty ucs-2", chars(4, ""), 77, object_type::analog_input, 1, ""},
        // Enumerations.
        {"event-state", enumerated(3), 36, object_type::analog_input, 1, "high limit"},
        {"event-state unnamed", enumerated(9), 36, object_type::analog_input, 1,
         "Reserved for Use by ASHRAE"},
        {"object-type 8", enumerated(8), 79, object_type::analog_input, 1, "device"},
        {"object-type 31", enumerated(31), 79, object_type::analog_input, 1,
         "Reserved for Use by ASHRAE"},
        {"object-type 65", enumerated(65), 79, object_type::analog_input, 1,
         "Reserved for Use by ASHRAE"},
        {"object-type 66", enumerated(66), 79, object_type::analog_input, 1, "reserved 66"},
        {"object-type 127", enumerated(127), 79, object_type::analog_input, 1, "reserved 127"},
        {"object-type 128", enumerated(128), 79, object_type::analog_input, 1, "proprietary 128"},
        {"polarity", enumerated(1), 84, object_type::analog_input, 1, "reverse"},
        {"present-value", enumerated(1), 85, object_type::binary_value, 1, "active"},
        {"present-value 2", enumerated(2), 85, object_type::binary_value, 1,
         "Reserved for Use by ASHRAE"},
        {"reliability", enumerated(25), 103, object_type::analog_input, 1,
         "multi-state-out-of-range"},
        {"relinquish-default binary", enumerated(1), 104, object_type::binary_value, 1, "active"},
        {"relinquish-default binary-input", enumerated(0), 104, 3, 1, "inactive"},
        {"relinquish-default binary-output", enumerated(1), 104, 4, 1, "active"},
        {"relinquish-default analog", enumerated(1), 104, object_type::analog_value, 1, "1"},
        {"segmentation", enumerated(3), 107, object_type::device, 1, "no-segmentation"},
        {"system-status", enumerated(1), 112, object_type::device, 1, "operational-read-only"},
        {"units 0", enumerated(0), 117, object_type::analog_input, 1, "square-meters"},
        {"units 255 unnamed or named", enumerated(62), 117, object_type::analog_input, 1,
         "degrees-celsius"},
        {"units 256", enumerated(256), 117, object_type::analog_input, 1, "proprietary 256"},
        {"units 47808", enumerated(47808), 117, object_type::analog_input, 1, "proprietary 47808"},
        {"node-type", enumerated(8), 208, object_type::analog_input, 1, "collection"},
        {"other enumerated", enumerated(4294967295u), 72, object_type::analog_input, 1,
         "4294967295"},
        // Object identifiers.
        {"object id row", Value{ObjectId{8, 7}}, 76, object_type::device, 1,
         "  1 |  8 device                 7"},
        {"object id row, three digits", Value{ObjectId{0, 4194303}}, 76, object_type::device, 123,
         "123 |  0 analog-input           4194303"},
        {"object id long name", Value{ObjectId{43, 1}}, 76, object_type::device, 1000,
         "1000 | 43 datetime-pattern-value 1"},
        {"object id name of 26", Value{ObjectId{127, 1}}, 76, object_type::device, 1,
         "  1 | 127 Reserved for Use by ASHRAE1"},
        {"object id unnamed", Value{ObjectId{31, 2}}, 76, object_type::device, 5,
         "  5 | 31 Reserved for Use by ASHRAE2"},
        {"object id proprietary", Value{ObjectId{130, 2}}, 76, object_type::device, 5,
         "  5 | 130 Vendor Proprietary Value2"},
        {"object id in device-address-binding", Value{ObjectId{8, 7}}, 30, object_type::device, 1,
         "  1 |  8 device                 7\t"},
        // JSON forms.
        {"date", Value{Date{2025, 12, 9, 2}}, 85, object_type::analog_input, 1,
         R"({"date":)" + dec9 + "}"},
        {"date unspecified", Value{Date{2155, 255, 255, 255}}, 85, object_type::analog_input, 1,
         R"({"date":)" + date_any + "}"},
        {"time", Value{Time{6, 30, 15, 50}}, 85, object_type::analog_input, 1,
         R"({"time":{"hour":6,"hundredths":50,"min":30,"sec":15}})"},
        {"date range", Value{DateRange{Date{2025, 12, 9, 2}, Date{2155, 255, 255, 255}}}, 32, 17, 1,
         R"({"date_range":{"end_date":)" + date_any + R"(,"start_date":)" + dec9 + "}}"},
        {"date-time", Value{DateTime{Date{2025, 12, 9, 2}, Time{1, 2, 3, 4}}}, 85, 44, 1,
         R"({"datetime":{"date":)" + dec9 +
             R"(,"time":{"hour":1,"hundredths":4,"min":2,"sec":3}}})"},
        {"time stamp", Value{TimeStamp{Time{}}}, 130, object_type::analog_input, 1,
         "Отсутствует обработка параметра"},
        {"destination", Value{Destination{}}, 102, 15, 1, "Отсутствует обработка параметра"},
        {"reference",
         Value{DeviceObjectPropertyReference{ObjectId{0, 5}, 85, 4294967295u, ObjectId{8, 9}}}, 54,
         12, 1,
         R"({"device_object_property_reference":{"array_index":4294967295,"device_identifier":{"instance":9,"type":8},"object_identifier":{"instance":5,"type":0},"property_identifier":85}})"},
        {"reference without device", Value{DeviceObjectPropertyReference{ObjectId{0, 5}, 85}}, 54,
         12, 1,
         R"({"device_object_property_reference":{"array_index":4294967295,"device_identifier":{"instance":4294967295,"type":65535},"object_identifier":{"instance":5,"type":0},"property_identifier":85}})"},
        {"calendar entries",
         Value{CalendarEntry{{Date{2025, 12, 9, 2},
                              DateRange{Date{2025, 12, 9, 2}, Date{2025, 12, 9, 2}},
                              WeekNDay{255, 1, 1}}}},
         23, 6, 1,
         R"({"calendar_entry":[{"date":)" + dec9 + R"(},{"date_range":{"end_date":)" + dec9 +
             R"(,"start_date":)" + dec9 +
             R"(}},{"week_n_day":{"day_of_week":1,"month":255,"week_of_month":1}}]})"},
        {"calendar entry, one as decoded", Value{CalendarEntry{{WeekNDay{12, 255, 5}}}}, 23, 6, 3,
         R"({"calendar_entry":[{"week_n_day":{"day_of_week":5,"month":12,"week_of_month":255}}]})"},
        {"weekly schedule", Value{week}, 123, 17, 1,
         R"({"weekly_schedule":{"days_schedule":[{"time_values":[{"hour":6,"hundredths":0,"min":0,"sec":0,"tag":4,"value":21.5}]},)" +
             repeat(empty_day + ",", 5) + empty_day + R"(],"single_day":false}})"},
        {"weekly schedule, single day lists seven", Value{single}, 123, 17, 1,
         R"({"weekly_schedule":{"days_schedule":[{"time_values":[{"hour":6,"hundredths":0,"min":0,"sec":0,"tag":4,"value":21.5}]},)" +
             repeat(empty_day + ",", 5) + empty_day + R"(],"single_day":true}})"},
        {"time value kinds", Value{kinds}, 123, 17, 1,
         R"({"weekly_schedule":{"days_schedule":[)" + empty_day +
             R"(,{"time_values":[)"
             R"({"hour":7,"hundredths":0,"min":0,"sec":0,"tag":0,"value":0},)"
             R"({"hour":7,"hundredths":0,"min":1,"sec":0,"tag":1,"value":true},)"
             R"({"hour":7,"hundredths":0,"min":2,"sec":0,"tag":2,"value":18446744073709551615},)"
             R"({"hour":7,"hundredths":0,"min":3,"sec":0,"tag":3,"value":-5},)"
             R"({"hour":7,"hundredths":0,"min":4,"sec":0,"tag":4,"value":21.299999237060547},)"
             R"({"hour":7,"hundredths":0,"min":5,"sec":0,"tag":5,"value":2.0},)"
             R"({"hour":7,"hundredths":0,"min":6,"sec":0,"tag":9,"value":1},)"
             R"({"hour":7,"hundredths":0,"min":7,"sec":0,"tag":7},)"
             R"({"hour":7,"hundredths":0,"min":8,"sec":0,"tag":5,"value":null}]},)" +
             repeat(empty_day + ",", 4) + empty_day + R"(],"single_day":false}})"},
        {"special event by calendar reference", Value{by_calendar}, 38, 17, 1,
         R"({"special_event":{"exceptions":[],"priority":16}})"},
        {"special event on a date", Value{dated}, 38, 17, 1,
         R"({"special_event":{"date":[{"day":25,"month":12,"wday":255,"year":2025}],"exceptions":[{"hour":8,"hundredths":0,"min":0,"sec":0,"tag":0,"value":0}],"priority":1}})"},
        {"special event on a range", Value{ranges}, 38, 17, 1,
         R"({"special_event":{"date_range":[{"end_date":{"day":2,"month":1,"wday":255,"year":2025},"start_date":{"day":1,"month":1,"wday":255,"year":2025}}],"exceptions":[],"priority":0}})"},
        {"special event on week-n-days", Value{weeks}, 38, 17, 1,
         R"({"special_event":{"exceptions":[],"priority":0,"week_n_day":[{"day_of_week":1,"month":255,"week_of_month":1},{"day_of_week":7,"month":12,"week_of_month":6}]}})"},
        {"float scale", Value{Scale{true, 1.5f, 0}}, 187, 23, 1, "1.500000"},
        {"integer scale", Value{Scale{false, 0.0f, -3}}, 187, 23, 1, "-3"},
        // Constructed types without a rendering of their own.
        {"xy-colour", Value{UnknownForm{35, {0x44, 0x3E, 0x80, 0, 0, 0x44, 0x3E, 0xC0, 0, 0}}}, 85,
         63, 1, "Неизвестный тип"},
        {"BDT entry", Value{UnknownForm{41, {0x0E, 0x0F}}}, 414, 56, 2, "Неизвестный тип"},
        {"shed level", Value{UnknownForm{45, {0x09, 0x32}}}, 212, 28, 1, "Неизвестный тип"},
    };
}

// Checks every table row against valueToText, building the DecodedValue from the row's value,
// property, object type and position.
TEST(ValueToText, RendersEveryForm) {
    for (const auto& c : cases()) {
        // EXPECT_EQ rather than ASSERT_EQ, so one failing row does not hide the rest; streaming
        // the name identifies which row failed.
        EXPECT_EQ(valueToText(DecodedValue{c.value, c.property, c.object_type, c.position}), c.text)
            << c.name;
    }
}

// Whole answers of properties whose types are known but not taken apart, as a device
// sends them (written from the productions of ASHRAE 135 clause 21): every element is a
// value of the type's tag with the text for an unknown type, and nothing is lost.
TEST(ValueToText, AnswersOfUnmodelledTypesGiveOneValueTextPerElement) {
    // One captured answer: the object type and property it was read from, the application tag each
    // decoded element must carry, how many elements it holds, and its bytes as space-separated hex
    // pairs.
    const struct {
        const char* name;
        std::uint32_t object_type, property;
        std::uint8_t tag;
        // Expected element count; the bytes must split into exactly this many values, each given
        // the unknown-type text.
        std::size_t values;
        const char* octets;
    } answers[] = {
        {"network-port broadcast-distribution table", 56, 414, 41, 2,
         "0E 0E 1C 0A 4E 00 0B 0F 1A BA C0 0F 1C FF FF FF FF 0E 0E 1C 0A 4E 00 0C 0F 1A BA C0 0F"},
        {"network-port fd-bbmd-address", 56, 418, 34, 1, "0E 1C 0A 4E 00 0B 0F 1A BA C0"},
        {"command action", 7, 2, 43, 1,
         "0E 1C 00 80 00 01 29 55 4E 44 41 AC 00 00 4F 79 00 89 00 0F"},
        {"load-control actual-shed-level", 28, 212, 45, 1, "19 02"},
        {"load-control expected-shed-level", 28, 214, 45, 1, "09 32"},
        {"load-control requested-shed-level", 28, 218, 45, 1, "2C 41 20 00 00"},
        {"lighting-output lighting-command", 54, 380, 33, 1, "09 00 1C 42 C8 00 00 4A 03 E8"},
        {"color color-command", 63, 4194334, 36, 1,
         "09 01 1E 44 3E 80 00 00 44 3E C0 00 00 1F 3A 07 D0"},
        {"color-temperature color-command", 64, 4194334, 36, 1, "09 06 2A 0F A0"},
        {"structured-view subordinate-list", 29, 211, 24, 2,
         "0C 02 00 04 D2 1C 00 00 00 01 1C 00 40 00 02"},
        {"structured-view represents", 29, 491, 24, 1, "1C 00 00 00 01"},
        {"color present-value", 63, 85, 35, 1, "44 3E 80 00 00 44 3E C0 00 00"},
        {"color tracking-value", 63, 164, 35, 1, "44 3F 00 00 00 44 3E 4C CC CD"},
    };
    // Each answer is decoded element by element until no bytes remain, mirroring how a
    // multi-element response is walked.
    for (const auto& a : answers) {
        std::vector<std::uint8_t> data;
        std::istringstream in(a.octets);
        // std::hex stays set on the stream after the first read, so every pair is parsed as hex.
        // The loop stops at the end of the string or at the first token that is not a hex number.
        for (unsigned octet; in >> std::hex >> octet;)
            data.push_back(static_cast<std::uint8_t>(octet));
        // A view over the parsed bytes that shrinks from the front as each element is consumed;
        // data must outlive it, which it does within this iteration.
        std::span<const std::uint8_t> rest(data);
        std::vector<std::string> texts;
        // Position given to the renderer, numbering the elements from 1 in the order they are
        // decoded.
        unsigned k = 1;
        while (!rest.empty()) {
            Value v;
            // Decodes one element of the property's known type from the front of rest with the
            // whole-array index. It returns how many bytes it used, and that count drives the
            // advance below.
            const int n =
                decode_known_array_property(rest, v, a.object_type, a.property, kArrayAll);
            // A non-positive count would leave rest unchanged and loop forever. ASSERT stops the
            // whole test there, so later answers are not checked after such a failure.
            ASSERT_GT(n, 0) << a.name << " at value " << k;
            // The decoder must tag the element with the type the property is known to have, even
            // though the renderer does not take that type apart.
            EXPECT_EQ(app_tag(v), a.tag) << a.name;
            texts.push_back(valueToText({v, a.property, a.object_type, k++}));
            // n is positive here, so the cast is exact. A count larger than the remaining bytes
            // would make subspan undefined, so the decoder must never report more than it was
            // given.
            rest = rest.subspan(static_cast<std::size_t>(n));
        }
        // Element count and texts are checked together. Too few or too many decoded elements, or
        // any element rendered other than as the unknown-type text, fails here with the answer's
        // name.
        EXPECT_EQ(texts, std::vector<std::string>(a.values, "Неизвестный тип")) << a.name;
    }
}

}  // namespace
}  // namespace valuetext
