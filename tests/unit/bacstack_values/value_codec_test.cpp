// Application values on the wire. Every expected octet string below was worked out by
// hand from ASHRAE 135 clause 20.2 (tag octet: tag number << 4 | class bit 0x08 | length;
// length 5 means an extended length octet, 254 a 16-bit one; opening/closing context
// tags 0xN6/0xN7) and the productions of clause 21, not produced by our encoder.
#include "bacstack/value_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bacstack/limits.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "test_hex.hpp"

namespace bacstack {
namespace {

using testing_hex::hex;
using testing_hex::to_hex;

// Wraps a ValueData alternative in a Value so that the case table can list bare values such as
// v(true) or v(dec9).
Value v(ValueData d) { return Value{std::move(d)}; }

// Each character becomes one bit, in order: '1' gives a set bit and any other character a clear
// one. For example, bits("1011") is four bits that encode as 82 04 B0: two content octets, then
// four unused trailing bits, then 1011 padded to 1011 0000.
BitString bits(std::string_view s) {
    BitString b;
    for (char c : s) b.bits.push_back(c == '1');
    return b;
}

// One value with its expected wire form, shared by the encode, decode and truncation tests. The
// decoder is told the object type, property and array index because the same octets can decode to
// different values under different properties.
struct Case {
    const char* name;
    Value value;
    std::uint32_t object_type;
    std::uint32_t property;
    std::uint32_t array_index;
    // Space-separated hex text, turned into octets by hex() wherever a test needs them.
    std::string octets;
};

// Seven days with a single entry on the first: 06:00:00.00 setting REAL 21.5. It encodes as 0E B4
// 06 00 00 00 44 41 AC 00 00 0F, followed by six empty days of 0E 0F each.
WeeklySchedule monday_at_six() {
    WeeklySchedule w;
    w.days[0].push_back(TimeValue{Time{6, 0, 0, 0}, 21.5f});
    return w;
}

// A property element kept as raw octets. The cases expect decoding to yield an UnknownForm
// carrying the tag below and exactly these octets, and encoding that UnknownForm to reproduce the
// octets unchanged.
struct Unmodelled {
    const char* name;
    std::uint32_t object_type, property;
    // Reported by app_tag() for the decoded value; FramingOfUnmodelledForms checks that a table
    // entry reports 41.
    std::uint8_t tag;
    const char* octets;  // one element of the property's value, as a device sends it
};

// One element of each property whose type is known but not modelled, written from the
// productions of clause 21.
std::vector<Unmodelled> unmodelled_forms() {
    // Each form's outer tags follow the choice or sequence members named in the comment above it.
    // For example, "shed level: amount" is context tag 2 with length 4 (0x2C), followed by the
    // four REAL octets.
    return {
        // BACnetBDTEntry: bbmd-address [0] BACnetHostNPort { host [0] { ip-address [1] },
        // port [1] }, broadcast-mask [1] OCTET STRING.
        {"BDT entry", object_type::network_port, property::bbmd_broadcast_distribution_table, 41,
         "0E 0E 1C 0A 4E 00 0B 0F 1A BA C0 0F 1C FF FF FF FF"},
        // BACnetHostNPort with a host name: host [0] { name [2] CharacterString }, port [1].
        {"host-n-port", object_type::network_port, property::fd_bbmd_address, 34,
         "0E 2D 05 00 62 62 6D 64 0F 1A BA C0"},
        // BACnetActionList: action [0] SEQUENCE OF BACnetActionCommand { objectIdentifier
        // [1], propertyIdentifier [2], propertyValue [4] ABSTRACT-SYNTAX, priority [5],
        // quitOnFailure [7], writeSuccessful [8] }.
        {"action list", object_type::command, property::action, 43,
         "0E 1C 00 80 00 01 29 55 4E 44 41 AC 00 00 4F 59 08 79 00 89 00 0F"},
        // BACnetShedLevel ::= CHOICE { percent [0], level [1], amount [2] REAL }.
        {"shed level: percent", object_type::load_control, property::actual_shed_level, 45,
         "09 32"},
        {"shed level: level", object_type::load_control, property::expected_shed_level, 45,
         "19 03"},
        {"shed level: amount", object_type::load_control, property::requested_shed_level, 45,
         "2C 41 20 00 00"},
        // BACnetLightingCommand: operation [0], target-level [1] REAL, fade-time [4].
        {"lighting command", object_type::lighting_output, property::lighting_command, 33,
         "09 01 1C 42 C8 00 00 4A 03 E8"},
        // BACnetColorCommand: operation [0], target-color [1] BACnetxyColor { REAL, REAL },
        // fade-time [3].
        {"color command", object_type::color, property::color_command, 36,
         "09 01 1E 44 3E 80 00 00 44 3E C0 00 00 1F 3A 07 D0"},
        // A color-temperature object's command: target-color-temperature [2].
        {"color-temperature command", object_type::color_temperature, property::color_command, 36,
         "09 06 2A 0F A0"},
        // BACnetDeviceObjectReference: device-identifier [0] OPTIONAL, object-identifier [1].
        {"device object reference", object_type::structured_view, property::subordinate_list, 24,
         "0C 02 00 04 D2 1C 00 00 00 01"},
        {"device object reference, no device", object_type::structured_view, property::represents,
         24, "1C 00 40 00 02"},
        // BACnetxyColor ::= SEQUENCE { x-coordinate REAL, y-coordinate REAL }.
        {"xy-colour", object_type::color, property::present_value, 35,
         "44 3E 80 00 00 44 3E C0 00 00"},
        {"xy-colour tracking value", object_type::color, property::tracking_value, 35,
         "44 3F 00 00 00 44 3E 4C CC CD"},
    };
}

// Builds the table anew on each call, so each test that loops over it gets its own copy of every
// Value.
std::vector<Case> cases() {
    // The year octet is 2025 - 1900 = 125 = 0x7D, so dec9 encodes as A4 7D 0C 09 02, with weekday
    // octet 2.
    const Date dec9{2025, 12, 9, 2};
    // Year 2155 maps to octet 255, like the other unspecified fields, so this encodes as A4 FF FF
    // FF FF. The round trip holds only if decoding 0xFF yields 2155 again.
    const Date any{2155, 255, 255, 255};
    // A date-period special event. Period choice [0] is the calendar entry wrapped in 0E..0F, and
    // the time values sit in 2E..2F (08:00 with Null is B4 08 00 00 00 00). Priority 16 is context
    // 3 with length 1, giving 39 10.
    SpecialEvent dated;
    dated.period = CalendarEntry{{Date{2025, 12, 25, 255}}};
    dated.time_values = {TimeValue{Time{8, 0, 0, 0}, Null{}}};
    dated.priority = 16;
    // A calendar object as the period gives context 1 with the identifier 6 << 22 | 3 =
    // 0x01800003, i.e. 1C 01 80 00 03, followed by an empty 2E 2F time-value list.
    SpecialEvent by_calendar;
    by_calendar.period = ObjectId{6, 3};
    by_calendar.priority = 16;
    // With single_day set, only days[0] is written. This matches array index 1 in its case, where
    // one element of weekly-schedule is one day.
    WeeklySchedule single = monday_at_six();
    single.single_day = true;
    // All seven valid-days bits give 82 01 FE (one unused bit), and 23:59:59.99 is B4 17 3B 3B 63.
    // The device recipient is context 0, 0C 02 00 00 01; process 1 is 21 01; unconfirmed is 10;
    // and the three transition bits give 82 05 E0.
    Destination to_device{
        bits("1111111"), Time{0, 0, 0, 0}, Time{23, 59, 59, 99}, ObjectId{8, 1}, 1,
        false,           bits("111")};
    // The same destination, except the recipient becomes address choice [1], 1E 21 05 62 AA BB 1F
    // (network 5, two-octet MAC). Confirmed notifications change the boolean to 11.
    Destination to_address = to_device;
    to_address.recipient = RecipientAddress{5, {0xAA, 0xBB}};
    to_address.issue_confirmed_notifications = true;
    // Object 0/5 with property context 1 gives 0C 00 00 00 05 19 55; neither an index nor a device
    // is written.
    DeviceObjectPropertyReference plain{ObjectId{0, 5}, property::present_value};
    // Adds array index 3 as 29 03 and device 8/1234 as 3C 02 00 04 D2, since 8 << 22 | 1234 =
    // 0x020004D2.
    DeviceObjectPropertyReference full{ObjectId{0, 5}, property::present_value, 3,
                                       ObjectId{8, 1234}};
    const std::string long_octets = "65 FE 01 2C" + std::string(300 * 3, ' ');

    // Most cases use analog-input present-value with the whole array, where the decoder reads
    // plain application data. Worked lengths: 2^32 needs five octets, and length 5 forces the
    // extended octet (25 05 ...). The value -129 is the two-octet two's complement FF 7F. Nine
    // bits take two octets with seven unused (83 07 80 80). An empty UCS-2 string is just its
    // charset octet (71 04).
    std::vector<Case> c = {
        {"null", v(Null{}), object_type::analog_input, property::present_value, kArrayAll, "00"},
        {"false", v(false), object_type::analog_input, property::present_value, kArrayAll, "10"},
        {"true", v(true), object_type::analog_input, property::present_value, kArrayAll, "11"},
        {"unsigned 0", v(std::uint64_t{0}), object_type::analog_input, property::present_value,
         kArrayAll, "21 00"},
        {"unsigned 256", v(std::uint64_t{256}), object_type::analog_input, property::present_value,
         kArrayAll, "22 01 00"},
        {"unsigned 2^32 (extended length)", v(std::uint64_t{1} << 32), object_type::analog_input,
         property::present_value, kArrayAll, "25 05 01 00 00 00 00"},
        {"unsigned max", v(std::numeric_limits<std::uint64_t>::max()), object_type::analog_input,
         property::present_value, kArrayAll, "25 08 FF FF FF FF FF FF FF FF"},
        {"signed -1", v(std::int32_t{-1}), object_type::analog_input, property::present_value,
         kArrayAll, "31 FF"},
        {"signed 128", v(std::int32_t{128}), object_type::analog_input, property::present_value,
         kArrayAll, "32 00 80"},
        {"signed -129", v(std::int32_t{-129}), object_type::analog_input, property::present_value,
         kArrayAll, "32 FF 7F"},
        {"signed min", v(std::numeric_limits<std::int32_t>::min()), object_type::analog_input,
         property::present_value, kArrayAll, "34 80 00 00 00"},
        {"real 21.5", v(21.5f), object_type::analog_input, property::present_value, kArrayAll,
         "44 41 AC 00 00"},
        {"double 1.0", v(1.0), object_type::analog_input, property::present_value, kArrayAll,
         "55 08 3F F0 00 00 00 00 00 00"},
        {"empty octet string", v(OctetString{}), object_type::analog_input, property::present_value,
         kArrayAll, "60"},
        {"octet string", v(OctetString{{1, 2, 3}}), object_type::analog_input,
         property::present_value, kArrayAll, "63 01 02 03"},
        {"octet string of 5", v(OctetString{{1, 2, 3, 4, 5}}), object_type::analog_input,
         property::present_value, kArrayAll, "65 05 01 02 03 04 05"},
        {"character string", v(CharacterString{charset::kUtf8, "ABC"}), object_type::analog_input,
         property::present_value, kArrayAll, "74 00 41 42 43"},
        {"empty character string", v(CharacterString{charset::kUcs2, ""}),
         object_type::analog_input, property::present_value, kArrayAll, "71 04"},
        {"empty bit string", v(BitString{}), object_type::analog_input, property::present_value,
         kArrayAll, "81 00"},
        {"bit string 1011", v(bits("1011")), object_type::analog_input, property::present_value,
         kArrayAll, "82 04 B0"},
        {"bit string of 9", v(bits("100000001")), object_type::analog_input,
         property::present_value, kArrayAll, "83 07 80 80"},
        {"enumerated 256", v(Enumerated{256}), object_type::analog_input, property::present_value,
         kArrayAll, "92 01 00"},
        {"date", v(dec9), object_type::analog_input, property::present_value, kArrayAll,
         "A4 7D 0C 09 02"},
        {"date unspecified", v(any), object_type::analog_input, property::present_value, kArrayAll,
         "A4 FF FF FF FF"},
        {"date 1900", v(Date{1900, 1, 1, 1}), object_type::analog_input, property::present_value,
         kArrayAll, "A4 00 01 01 01"},
        {"time", v(Time{6, 30, 15, 50}), object_type::analog_input, property::present_value,
         kArrayAll, "B4 06 1E 0F 32"},
        {"object id", v(ObjectId{8, 7}), 8, property::object_list, kArrayAll, "C4 02 00 00 07"},
        {"object id max instance", v(ObjectId{0, kMaxInstance}), 8, property::object_list,
         kArrayAll, "C4 00 3F FF FF"},
        {"date range", v(DateRange{Date{2025, 1, 1, 3}, dec9}), object_type::schedule,
         property::effective_period, kArrayAll, "A4 7D 01 01 03 A4 7D 0C 09 02"},
        {"date-time", v(DateTime{dec9, Time{12, 0, 0, 0}}), object_type::datetime_value,
         property::present_value, kArrayAll, "A4 7D 0C 09 02 B4 0C 00 00 00"},
        {"time stamp: time", v(TimeStamp{Time{1, 2, 3, 4}}), object_type::analog_input,
         property::event_time_stamps, kArrayAll, "0C 01 02 03 04"},
        {"time stamp: sequence", v(TimeStamp{std::uint16_t{300}}), object_type::analog_input,
         property::event_time_stamps, kArrayAll, "1A 01 2C"},
        {"time stamp: date-time", v(TimeStamp{DateTime{dec9, Time{1, 2, 3, 4}}}),
         object_type::analog_input, property::event_time_stamps, kArrayAll,
         "2E A4 7D 0C 09 02 B4 01 02 03 04 2F"},
        {"reference", v(plain), object_type::loop, property::list_of_object_property_references,
         kArrayAll, "0C 00 00 00 05 19 55"},
        {"reference with index and device", v(full), object_type::loop,
         property::list_of_object_property_references, kArrayAll,
         "0C 00 00 00 05 19 55 29 03 3C 02 00 04 D2"},
        {"destination to a device", v(to_device), object_type::notification_class,
         property::recipient_list, kArrayAll,
         "82 01 FE B4 00 00 00 00 B4 17 3B 3B 63 0C 02 00 00 01 21 01 10 82 05 E0"},
        {"destination to an address", v(to_address), object_type::notification_class,
         property::recipient_list, kArrayAll,
         "82 01 FE B4 00 00 00 00 B4 17 3B 3B 63 1E 21 05 62 AA BB 1F 21 01 11 82 05 E0"},
        {"calendar entry: date", v(CalendarEntry{{Date{2025, 12, 25, 255}}}), object_type::calendar,
         property::datelist, kArrayAll, "0C 7D 0C 19 FF"},
        {"calendar entry: date range", v(CalendarEntry{{DateRange{dec9, dec9}}}),
         object_type::calendar, property::datelist, kArrayAll,
         "1E A4 7D 0C 09 02 A4 7D 0C 09 02 1F"},
        {"calendar entry: week-n-day", v(CalendarEntry{{WeekNDay{255, 1, 1}}}),
         object_type::calendar, property::datelist, kArrayAll, "2B FF 01 01"},
        {"weekly schedule", v(monday_at_six()), object_type::schedule, property::weekly_schedule,
         kArrayAll, "0E B4 06 00 00 00 44 41 AC 00 00 0F 0E 0F 0E 0F 0E 0F 0E 0F 0E 0F 0E 0F"},
        {"weekly schedule, one day", v(single), object_type::schedule, property::weekly_schedule, 1,
         "0E B4 06 00 00 00 44 41 AC 00 00 0F"},
        {"special event on a date", v(dated), object_type::schedule, property::exception_schedule,
         kArrayAll, "0E 0C 7D 0C 19 FF 0F 2E B4 08 00 00 00 00 2F 39 10"},
        {"special event by calendar", v(by_calendar), object_type::schedule,
         property::exception_schedule, kArrayAll, "1C 01 80 00 03 2E 2F 39 10"},
        {"float scale", v(Scale{true, 1.5f, 0}), object_type::accumulator, property::scale,
         kArrayAll, "0C 3F C0 00 00"},
        {"integer scale", v(Scale{false, 0.0f, -2}), object_type::accumulator, property::scale,
         kArrayAll, "19 FE"},
    };
    // Types the property table names but that are not taken apart: one value of the
    // type's tag holding the element's octets (see unmodelled_forms() for their layout).
    for (const auto& u : unmodelled_forms())
        c.push_back({u.name, v(UnknownForm{u.tag, hex(u.octets)}), u.object_type, u.property,
                     kArrayAll, u.octets});
    // 20.2.1.3.1: 300 octets take the 16-bit extended length 0xFE 0x012C.
    std::vector<std::uint8_t> many(300, 0xAB);
    // 300 = 0x012C, so length field 5 with the 16-bit marker 0xFE gives 65 FE 01 2C ahead of the
    // content.
    std::string text = "65 FE 01 2C";
    // Each octet is added with a leading space, matching the spacing of the other hex strings.
    for (int i = 0; i < 300; ++i) text += " AB";
    // Appended after the unmodelled forms, so it is the last case each looping test visits.
    c.push_back({"octet string of 300", v(OctetString{many}), object_type::analog_input,
                 property::present_value, kArrayAll, text});
    return c;
}

// Both sides go through to_hex, so a mismatch is reported as readable hex, with the case name
// appended.
TEST(ValueCodec, EncodesByteExact) {
    for (const auto& c : cases()) {
        std::vector<std::uint8_t> got;
        Writer out(got);
        // encode_value writes a single value; lists of values go through encode_values, checked in
        // EncodesListsOneAfterAnother.
        encode_value(out, c.value);
        EXPECT_EQ(to_hex(got), to_hex(hex(c.octets))) << c.name;
    }
}

// Decoding the expected octets must consume all of them, rebuild an equal Value and report the
// same application tag, so every hand-written form round-trips through the decoder.
TEST(ValueCodec, DecodesWhatItEncodes) {
    for (const auto& c : cases()) {
        const auto octets = hex(c.octets);
        Value got;
        // The context chooses the form: for weekly-schedule, index 1 reads a day, while index 0
        // reads 21 07 as an Unsigned (see FramingOfPropertyData).
        const int n =
            decode_known_array_property(octets, got, c.object_type, c.property, c.array_index);
        EXPECT_EQ(n, static_cast<int>(octets.size())) << c.name;
        EXPECT_EQ(got, c.value) << c.name;
        // Compared separately so that a wrong tag is named in the failure even when the values
        // compare equal.
        EXPECT_EQ(app_tag(got), app_tag(c.value)) << c.name;
    }
}

// Every strictly shorter prefix of every valid encoding is decoded. The decoder must either fail
// without touching its output, or return a different, shorter value that lies inside the prefix.
TEST(ValueCodec, TruncationFailsCleanly) {
    for (const auto& c : cases()) {
        const auto octets = hex(c.octets);
        // len runs from 0 (empty input) to one less than the full size, so the complete encoding
        // is not decoded again here.
        for (std::size_t len = 0; len < octets.size(); ++len) {
            // Exact-size copy so that an overread is a sanitizer report.
            const std::vector<std::uint8_t> prefix(octets.begin(),
                                                   octets.begin() + static_cast<long>(len));
            // A sentinel that none of the cases holds, so any write on the failure path shows up
            // as a difference.
            Value out{CharacterString{0, "untouched"}};
            const Value before = out;
            const int n =
                decode_known_array_property(prefix, out, c.object_type, c.property, c.array_index);
            // A negative count means failure, and in that case the output must still equal the
            // sentinel.
            if (n < 0) {
                EXPECT_EQ(out, before) << c.name << " at " << len;
            } else {
                // A shorter value may end inside the prefix (a list element boundary, an
                // optional member left out, the first primitive of a fallback), never past it.
                EXPECT_GT(n, 0) << c.name << " at " << len;
                // For example, "reference with index and device" cut to its first seven octets is
                // the complete plain reference 0C 00 00 00 05 19 55. A result of n = 7 with len 7
                // passes this check.
                EXPECT_LE(static_cast<std::size_t>(n), len) << c.name << " at " << len;
                // Whatever was decoded from a prefix must differ from the full value; an equal
                // result would mean the cut-off octets were never needed.
                EXPECT_NE(out, c.value) << c.name << " at " << len;
            }
        }
    }
}

// Each input breaks one encoding rule. Boolean 12 has a length field of 2 where the cases use only
// 0 and 1. 82 08 FF declares all eight bits unused. 65 FF FF FF FF FF 01 announces a 32-bit length
// of 0xFFFFFFFF with only one octet present.
TEST(ValueCodec, RejectsMalformedData) {
    // Ranges are tested just past their limit: 3A 01 00 is priority 256 and 1B 01 00 00 is
    // sequence number 65536. The bad reference's device, 3C 00 00 04 D2, has object type 0 rather
    // than the 8 of the valid case.
    const struct {
        const char* name;
        std::uint32_t object_type, property, array_index;
        const char* octets;
    } bad[] = {
        {"empty", object_type::analog_input, property::present_value, kArrayAll, ""},
        {"reserved application tag 13", object_type::analog_input, property::present_value,
         kArrayAll, "D1 00"},
        {"null with content", object_type::analog_input, property::present_value, kArrayAll,
         "01 00"},
        {"boolean with length 2", object_type::analog_input, property::present_value, kArrayAll,
         "12"},
        {"unsigned of no octets", object_type::analog_input, property::present_value, kArrayAll,
         "20"},
        {"unsigned of 9 octets", object_type::analog_input, property::present_value, kArrayAll,
         "25 09 01 01 01 01 01 01 01 01 01"},
        {"signed beyond 32 bits", object_type::analog_input, property::present_value, kArrayAll,
         "35 05 01 00 00 00 00"},
        {"real of 3 octets", object_type::analog_input, property::present_value, kArrayAll,
         "43 41 AC 00"},
        {"double of 4 octets", object_type::analog_input, property::present_value, kArrayAll,
         "54 3F F0 00 00"},
        {"character string without charset", object_type::analog_input, property::present_value,
         kArrayAll, "70"},
        {"bit string without unused count", object_type::analog_input, property::present_value,
         kArrayAll, "80"},
        {"bit string with 8 unused bits", object_type::analog_input, property::present_value,
         kArrayAll, "82 08 FF"},
        {"empty bit string with unused bits", object_type::analog_input, property::present_value,
         kArrayAll, "81 03"},
        {"enumerated of 5 octets", object_type::analog_input, property::present_value, kArrayAll,
         "95 05 00 00 00 00 01"},
        {"date of 3 octets", object_type::analog_input, property::present_value, kArrayAll,
         "A3 7D 0C 09"},
        {"object id of 5 octets", object_type::analog_input, property::present_value, kArrayAll,
         "C5 05 02 00 00 07 00"},
        {"length beyond the data", object_type::analog_input, property::present_value, kArrayAll,
         "65 10 01 02"},
        {"32-bit length beyond the data", object_type::analog_input, property::present_value,
         kArrayAll, "65 FF FF FF FF FF 01"},
        {"context data of a primitive property", object_type::analog_input, property::present_value,
         kArrayAll, "09 01"},
        {"opening tag of a primitive property", object_type::analog_input, property::present_value,
         kArrayAll, "0E 21 01 0F"},
        {"closing tag first", object_type::schedule, property::weekly_schedule, kArrayAll, "0F"},
        {"day not closed", object_type::schedule, property::weekly_schedule, kArrayAll,
         "0E B4 06 00 00 00 10"},
        {"day closed by the wrong tag", object_type::schedule, property::weekly_schedule, kArrayAll,
         "0E 1F"},
        {"time value without its value", object_type::schedule, property::weekly_schedule,
         kArrayAll, "0E B4 06 00 00 00 0F"},
        {"time value with a context value", object_type::schedule, property::weekly_schedule,
         kArrayAll, "0E B4 06 00 00 00 09 01 0F"},
        {"time stamp sequence above 65535", object_type::analog_input, property::event_time_stamps,
         kArrayAll, "1B 01 00 00"},
        {"reference to a device that is not one", object_type::loop,
         property::list_of_object_property_references, kArrayAll,
         "0C 00 00 00 05 19 55 3C 00 00 04 D2"},
        {"reference without property", object_type::loop,
         property::list_of_object_property_references, kArrayAll, "0C 00 00 00 05"},
        {"week-n-day of 2 octets", object_type::calendar, property::datelist, kArrayAll,
         "2A FF 01"},
        {"special event priority above 255", object_type::schedule, property::exception_schedule,
         kArrayAll, "1C 01 80 00 03 2E 2F 3A 01 00"},
        {"special event with two period entries", object_type::schedule,
         property::exception_schedule, kArrayAll,
         "0E 0C 7D 0C 19 FF 0C 7D 0C 19 FF 0F 2E 2F 39 10"},
        {"scale of another choice", object_type::accumulator, property::scale, kArrayAll, "29 01"},
        {"integer scale beyond 32 bits", object_type::accumulator, property::scale, kArrayAll,
         "1D 05 01 00 00 00 00"},
        {"unmodelled form not closed", object_type::network_port,
         property::bbmd_broadcast_distribution_table, kArrayAll, "0E 0E 1C 0A 4E 00 0B 0F"},
        {"unmodelled form closed by the wrong tag", object_type::network_port,
         property::bbmd_broadcast_distribution_table, kArrayAll, "0E 1F"},
        {"unmodelled form starting with a closing tag", object_type::network_port,
         property::bbmd_broadcast_distribution_table, kArrayAll, "0F"},
        {"unmodelled form with a truncated member", object_type::load_control,
         property::actual_shed_level, kArrayAll, "0A 01"},
        {"unmodelled form nested nine deep", object_type::command, property::action, kArrayAll,
         "0E 0E 0E 0E 0E 0E 0E 0E 0E 0F 0F 0F 0F 0F 0F 0F 0F 0F"},
        {"xy-colour as context data, not closed", object_type::color, property::present_value,
         kArrayAll, "1E 44"},
    };
    for (const auto& b : bad) {
        const auto octets = hex(b.octets);
        // Preset to a value that no bad input decodes to, so the test can see that a failed decode
        // leaves it as it was.
        Value out{Enumerated{42}};
        EXPECT_LT(
            decode_known_array_property(octets, out, b.object_type, b.property, b.array_index), 0)
            << b.name;
        EXPECT_EQ(out, Value{Enumerated{42}}) << b.name;
    }
}

// A day may hold kMaxTimeValues entries but not one more.
TEST(ValueCodec, MoreThanFortyTimeValuesFail) {
    std::string day = "0E";
    // The loop runs kMaxTimeValues + 1 times. Each pass adds 18 characters: a space and "B4 06 00
    // 00 00 00", the time 06:00 followed by an application Null.
    for (int i = 0; i <= static_cast<int>(kMaxTimeValues); ++i) day += " B4 06 00 00 00 00";
    // Keeps the two characters of "0E" plus exactly kMaxTimeValues entries, then closes the day
    // with 0F.
    const auto ok = hex(day.substr(0, 2 + 18 * kMaxTimeValues) + " 0F");
    const auto too_many = hex(day + " 0F");
    Value out;
    // Array index 2 selects a single day as the element, yet its entries land in days[0], as the
    // next check shows.
    EXPECT_EQ(
        decode_known_array_property(ok, out, object_type::schedule, property::weekly_schedule, 2),
        static_cast<int>(ok.size()));
    EXPECT_EQ(std::get<WeeklySchedule>(out.data).days[0].size(), kMaxTimeValues);
    // The day with one entry too many must be refused outright, not decoded up to the limit.
    EXPECT_LT(decode_known_array_property(too_many, out, object_type::schedule,
                                          property::weekly_schedule, 2),
              0);
}

// The callers' loop: decode, advance by the octets taken, stop on failure or at the end.
std::vector<Value> decode_all(const std::vector<std::uint8_t>& data, std::uint32_t type,
                              std::uint32_t property, std::uint32_t index = kArrayAll) {
    // Holds the values decoded before the first failure; the result does not show whether octets
    // were left over.
    std::vector<Value> values;
    std::span<const std::uint8_t> rest(data);
    while (!rest.empty()) {
        Value one;
        const int n = decode_known_array_property(rest, one, type, property, index);
        // Zero is treated as failure because a count of 0 would never advance rest, and the loop
        // would never end.
        if (n <= 0) break;
        values.push_back(std::move(one));
        // The next value starts right after the octets the decoder reported taking.
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    return values;
}

// Each block checks how decode_known_array_property splits a property's octets into values when
// decode_all applies it repeatedly.
TEST(ValueCodec, FramingOfPropertyData) {
    // An object-list: one value per identifier.
    auto list =
        decode_all(hex("C4 02 00 00 07 C4 00 00 00 01 C4 00 40 00 02"), 8, property::object_list);
    ASSERT_EQ(list.size(), 3u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(list[2], (Value{ObjectId{1, 2}}));

    // Array index 0 of a schedule property is its length, an Unsigned.
    auto length = decode_all(hex("21 07"), object_type::schedule, property::weekly_schedule, 0);
    ASSERT_EQ(length.size(), 1u);
    EXPECT_EQ(length[0], Value{std::uint64_t{7}});

    // A date-list gives one value per entry.
    auto dates = decode_all(
        hex("0C 7D 0C 19 FF 1E A4 7D 0C 09 02 A4 7D 0C 09 02 1F 2B FF 01 01 0C 7D 0C 1A FF"),
        object_type::calendar, property::datelist);
    ASSERT_EQ(dates.size(), 4u);
    for (const auto& d : dates) EXPECT_EQ(std::get<CalendarEntry>(d.data).entries.size(), 1u);
    EXPECT_EQ(dates[1],
              (Value{CalendarEntry{{DateRange{Date{2025, 12, 9, 2}, Date{2025, 12, 9, 2}}}}}));
    EXPECT_EQ(dates[3], (Value{CalendarEntry{{Date{2025, 12, 26, 255}}}}));

    // An exception-schedule gives one value per special event.
    auto events = decode_all(hex("1C 01 80 00 03 2E 2F 39 10 1C 01 80 00 04 2E 2F 39 0F"),
                             object_type::schedule, property::exception_schedule);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<SpecialEvent>(events[1].data).priority, 15);

    // event-time-stamps: three time stamps, three values.
    auto stamps = decode_all(hex("0C 01 02 03 04 1A 01 2C 0C FF FF FF FF"),
                             object_type::analog_input, property::event_time_stamps);
    EXPECT_EQ(stamps.size(), 3u);

    // A device-address-binding is plain application data, three values per binding.
    auto binding = decode_all(hex("C4 02 00 00 07 21 00 65 06 C0 A8 01 0A BA C0"), 8, 30);
    ASSERT_EQ(binding.size(), 3u);
    EXPECT_EQ(binding[2], (Value{OctetString{{0xC0, 0xA8, 0x01, 0x0A, 0xBA, 0xC0}}}));

    // A date range property holding a lone date falls back to that date.
    auto lone =
        decode_all(hex("A4 7D 0C 09 02"), object_type::schedule, property::effective_period);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0], (Value{Date{2025, 12, 9, 2}}));

    // Present-value of an ordinary object stays primitive even when a weekly schedule
    // would have been possible for another property.
    auto real =
        decode_all(hex("44 41 AC 00 00"), object_type::analog_input, property::present_value);
    ASSERT_EQ(real.size(), 1u);

    // A whole weekly schedule is seven days: an eighth is left over, six are not enough.
    std::string days;
    for (int i = 0; i < 8; ++i) days += "0E 0F ";
    EXPECT_EQ(decode_all(hex(days), object_type::schedule, property::weekly_schedule).size(), 1u);
    // 6 * 6 characters are exactly six empty days, too few for a schedule, so no value is
    // returned.
    EXPECT_EQ(
        decode_all(hex(days.substr(0, 6 * 6)), object_type::schedule, property::weekly_schedule)
            .size(),
        0u);

    // Decoding stops at the first undecodable value and keeps those before it.
    auto partial = decode_all(hex("21 01 21 02 D1 00 21 03"), object_type::analog_input,
                              property::present_value);
    EXPECT_EQ(partial.size(), 2u);
}

// Unmodelled forms are still split into one value per element, with nested context tags followed
// to their matching close.
TEST(ValueCodec, FramingOfUnmodelledForms) {
    // A broadcast-distribution table of two entries: two values, each one whole entry.
    const std::string entry1 = "0E 0E 1C 0A 4E 00 0B 0F 1A BA C0 0F 1C FF FF FF FF";
    // Differs from entry1 in the last host octet and has no mask member, so the element ends at
    // its closing 0F.
    const std::string entry2 = "0E 0E 1C 0A 4E 00 0C 0F 1A BA C0 0F";  // no mask
    auto bdt = decode_all(hex(entry1 + " " + entry2), object_type::network_port,
                          property::bbmd_broadcast_distribution_table);
    ASSERT_EQ(bdt.size(), 2u);
    // Each value holds exactly its element's octets, including the mask when one is present.
    EXPECT_EQ(bdt[0], (Value{UnknownForm{41, hex(entry1)}}));
    EXPECT_EQ(bdt[1], (Value{UnknownForm{41, hex(entry2)}}));
    EXPECT_EQ(app_tag(bdt[1]), 41);

    // A subordinate-list: one value per reference, with or without its device.
    auto refs = decode_all(hex("0C 02 00 04 D2 1C 00 00 00 01 1C 00 00 00 02 0C 02 00 04 D2 1C "
                               "00 00 00 03"),
                           object_type::structured_view, property::subordinate_list);
    ASSERT_EQ(refs.size(), 3u);
    // A reference without a device is kept as the five octets of its object identifier under tag
    // 24.
    EXPECT_EQ(refs[1], (Value{UnknownForm{24, hex("1C 00 00 00 02")}}));

    // A command's action array: one value per action list, each holding several commands.
    const std::string list =
        "0E 1C 00 80 00 01 29 55 4E 44 41 AC 00 00 4F 79 00 89 00 1C 00 80 "
        "00 02 29 55 4E 10 4F 79 01 89 00 0F";
    auto actions = decode_all(hex(list + " 0E 0F"), object_type::command, property::action);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], (Value{UnknownForm{43, hex(list)}}));

    // xy-colour: the two REALs are one value; a lone REAL stays a Real.
    auto xy = decode_all(hex("44 3E 80 00 00 44 3E C0 00 00"), object_type::color,
                         property::present_value);
    ASSERT_EQ(xy.size(), 1u);
    EXPECT_EQ(app_tag(xy[0]), application_tag::bacnet_xy_color);
    auto lone = decode_all(hex("44 3E 80 00 00"), object_type::color, property::present_value);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0], Value{0.25f});

    // Application data after an unmodelled value is decoded on its own; the length of an
    // array (index 0) is an Unsigned as before.
    auto mixed =
        decode_all(hex("09 32 21 05"), object_type::load_control, property::actual_shed_level);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[1], Value{std::uint64_t{5}});
    auto length =
        decode_all(hex("21 03"), object_type::structured_view, property::subordinate_list, 0);
    ASSERT_EQ(length.size(), 1u);
    EXPECT_EQ(length[0], Value{std::uint64_t{3}});

    // Nesting up to the limit is accepted.
    std::string deep;
    for (int i = 0; i < 8; ++i) deep += "0E ";
    for (int i = 0; i < 8; ++i) deep += "0F ";
    EXPECT_EQ(decode_all(hex(deep), object_type::command, property::action).size(), 1u);
}

// A reference decoded without a device member reports has_device() false and stores
// ObjectId{0xFFFF, 0xFFFFFFFF} as its device. The count 7 is every octet of the input.
TEST(ValueCodec, AbsentDeviceOfAReference) {
    Value out;
    const auto octets = hex("0C 00 00 00 05 19 55");
    ASSERT_EQ(decode_known_array_property(octets, out, object_type::loop,
                                          property::list_of_object_property_references, kArrayAll),
              7);
    const auto& r = std::get<DeviceObjectPropertyReference>(out.data);
    EXPECT_EQ(r.device, (ObjectId{0xFFFF, 0xFFFFFFFF}));
    EXPECT_FALSE(r.has_device());
}

// Per these cases, year_octet keeps 0, 125 and 255 as they are and maps 1900 and 2025 to year -
// 1900. It gives 255 for 2155 (which is 2155 - 1900) and for the out-of-range 256, 1899, 2156 and
// 65535.
TEST(ValueCodec, YearOctet) {
    const struct {
        std::uint16_t year;
        std::uint8_t octet;
    } cases[] = {{2025, 125}, {125, 125}, {0, 0},      {255, 255},  {256, 255},
                 {1899, 255}, {1900, 0},  {2155, 255}, {2156, 255}, {65535, 255}};
    for (const auto& c : cases) EXPECT_EQ(year_octet(c.year), c.octet) << c.year;
}

// encode_values writes each value's encoding directly after the previous one, with no framing
// around the list.
TEST(ValueCodec, EncodesListsOneAfterAnother) {
    const Value refs[] = {
        Value{DeviceObjectPropertyReference{ObjectId{0, 5}, property::present_value}},
        Value{DeviceObjectPropertyReference{ObjectId{0, 6}, property::present_value}}};
    EXPECT_EQ(to_hex(encode_values(refs)), "0C 00 00 00 05 19 55 0C 00 00 00 06 19 55");
}

// The period's calendar entry holds two dates, but only the first (2025-01-01, 0C 7D 01 01 FF) is
// written, and priority 1 becomes 39 01. RejectsMalformedData shows that two period entries are
// refused when decoding.
TEST(ValueCodec, SpecialEventWritesOnlyTheFirstPeriodEntry) {
    SpecialEvent e;
    e.period = CalendarEntry{{Date{2025, 1, 1, 255}, Date{2025, 1, 2, 255}}};
    e.priority = 1;
    const Value value{e};
    // {&value, 1} passes a one-element range over value.
    EXPECT_EQ(to_hex(encode_values({&value, 1})), "0E 0C 7D 01 01 FF 0F 2E 2F 39 01");
}

}  // namespace
}  // namespace bacstack
