// Write payloads to values: the JSON forms, how their members are read, the collection
// walking, the failures, and the round trip through valueToText.
#include "valuetext/text_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bacstack/protocol_numbers.hpp"
#include "bacstack/value_codec.hpp"
#include "valuetext/value_text.hpp"

namespace bacstack {
// Readable failures: the value text and the tag.
void PrintTo(const Value& v, std::ostream* os) {
    *os << "tag " << int(app_tag(v)) << " "
        << valuetext::valueToText(valuetext::DecodedValue{v, 0, 0, 1});
}
}  // namespace bacstack

namespace valuetext {
namespace {

using namespace bacstack;

// Expects success with exactly one value; otherwise it still returns a default Value, so a table
// loop goes on and names every failing payload.
Value one(std::string_view payload, std::uint32_t tag = application_tag::null) {
    auto r = textToValue(tag, payload);
    EXPECT_TRUE(r.ok()) << payload << ": " << r.error;
    EXPECT_EQ(r.values.size(), 1u) << payload;
    return r.values.empty() ? Value{} : r.values.front();
}

// One table row: the payload, the application tag it is converted for, and the value expected.
struct Case {
    const char* payload;
    std::uint32_t tag;
    Value expected;
};

// A known JSON key decides the value type whatever the tag: the first row is converted for the
// real tag and still gives a date.
TEST(TextToValue, Forms) {
    WeeklySchedule three_days;
    // Years are stored as years since 1900 (2025 becomes 125); on the first day the integer 20 for
    // tag 4 is not taken and leaves 0.0f, while the second day's 20.0 is kept.
    three_days.days[0] = {TimeValue{Time{7, 0, 0, 0}, 0.0f}};
    three_days.days[1] = {TimeValue{Time{7, 0, 0, 0}, 20.0f}};
    three_days.days[2] = {};
    SpecialEvent ranged;
    // Only the date_range member ends up in the period; the row's date list is not kept.
    ranged.period = CalendarEntry{{DateRange{Date{125, 1, 1, 0}, Date{125, 1, 2, 0}}}};
    ranged.priority = 3;
    SpecialEvent no_period;
    // Both an empty special_event and one with an empty date list get an empty calendar entry as
    // their period.
    no_period.period = CalendarEntry{};
    SpecialEvent weeks;
    weeks.period = CalendarEntry{{WeekNDay{255, 1, 1}}};
    SpecialEvent three_zero_weeks;
    three_zero_weeks.period = CalendarEntry{{WeekNDay{}, WeekNDay{}, WeekNDay{}}};
    DateTime lenient_dt;
    // Inside a datetime, members of the wrong type are skipped: day "x", month 1.5 and min null
    // leave zeros, while year 2025 gives 125 and sec 30 is kept.
    lenient_dt.date = Date{125, 0, 0, 0};
    lenient_dt.time = Time{0, 0, 30, 0};

    // Year rows: 2025 gives 125, 1900 gives 0, 2155 and 1000 give 255, and 99 stays 99; 67436 is
    // first cut to its low 16 bits, 67436 - 65536 = 1900, hence 0. Day -1 and -1.5 give 255, day
    // 9.9 gives 9, month true gives 1.
    const Case cases[] = {
        {R"({"date":{"day":9,"month":12,"year":2025,"wday":2}})", application_tag::real,
         Value{Date{125, 12, 9, 2}}},
        {R"({"date":{"year":2155}})", application_tag::null, Value{Date{255, 0, 0, 0}}},
        {R"({"date":{"year":1000}})", application_tag::null, Value{Date{255, 0, 0, 0}}},
        {R"({"date":{"year":99}})", application_tag::null, Value{Date{99, 0, 0, 0}}},
        {R"({"date":{"year":1900}})", application_tag::null, Value{Date{0, 0, 0, 0}}},
        {R"({"date":{"year":67436}})", application_tag::null,
         Value{Date{0, 0, 0, 0}}},  // low 16 bits: 1900
        {R"({"date":{"day":-1}})", application_tag::null, Value{Date{0, 0, 255, 0}}},
        {R"({"date":{"day":9.9,"month":true}})", application_tag::null, Value{Date{0, 1, 9, 0}}},
        {R"({"date":{"day":-1.5}})", application_tag::null, Value{Date{0, 0, 255, 0}}},
        {R"({"date":5})", application_tag::null, Value{Date{}}},
        {R"({"time":{"hour":6}})", application_tag::null, Value{Time{6, 0, 0, 0}}},
        {R"({"time":{"hour":6,"min":30,"sec":15,"hundredths":50}})", application_tag::null,
         Value{Time{6, 30, 15, 50}}},
        {R"({"datetime":{"date":{"day":-1}}})", application_tag::null, Value{DateTime{}}},
        {R"({"datetime":{"date":{"year":2025,"day":"x","month":1.5},"time":{"sec":30,"min":null}}})",
         application_tag::null, Value{lenient_dt}},
        {R"({"datetime":7})", application_tag::null, Value{DateTime{}}},
        {R"({"date_range":{"start_date":{"year":2025,"month":1,"day":1},"end_date":{"year":2025,"month":12,"day":31}}})",
         application_tag::null, Value{DateRange{Date{125, 1, 1, 0}, Date{125, 12, 31, 0}}}},
        {R"({"date_range":{"start_date":3}})", application_tag::null, Value{DateRange{}}},
        {R"({"date":{"day":1},"weekly_schedule":{}})", application_tag::null,
         Value{WeeklySchedule{}}},
        {R"({"time":{"hour":1},"date":{"day":1}})", application_tag::null, Value{Date{0, 0, 1, 0}}},
        {R"({"weekly_schedule":{"days_schedule":[{"time_values":[{"hour":7,"tag":4,"value":20}]},{"time_values":[{"hour":7,"tag":4,"value":20.0}]},{}]}})",
         application_tag::null, Value{three_days}},
        {R"({"calendar_entry":[{"week_n_day":{"month":255,"week_of_month":1,"day_of_week":1}}]})",
         application_tag::null, Value{CalendarEntry{{WeekNDay{255, 1, 1}}}}},
        {R"({"calendar_entry":[]})", application_tag::null, Value{CalendarEntry{}}},
        {R"({"calendar_entry":null})", application_tag::null, Value{CalendarEntry{}}},
        {R"({"calendar_entry":[7,{"other":1},{"date":{"day":3}},{"date_range":{},"date":{}}]})",
         application_tag::null,
         Value{CalendarEntry{{Date{}, Date{}, Date{0, 0, 3, 0}, DateRange{}}}}},
        {R"({"calendar_entry":{"b":{"date":{"day":2}},"a":{"date":{"day":1}}}})",
         application_tag::null, Value{CalendarEntry{{Date{0, 0, 1, 0}, Date{0, 0, 2, 0}}}}},
        {R"({"special_event":{"priority":3,"date":[{"day":1}],"date_range":[{"start_date":{"year":2025,"month":1,"day":1},"end_date":{"year":2025,"month":1,"day":2}}]}})",
         application_tag::null, Value{ranged}},
        {R"({"special_event":{}})", application_tag::null, Value{no_period}},
        {R"({"special_event":{"date":[]}})", application_tag::null, Value{no_period}},
        {R"({"special_event":{"week_n_day":[{"month":255,"week_of_month":1,"day_of_week":1}]}})",
         application_tag::null, Value{weeks}},
        // An object is walked as the collection of its member values: three non-objects.
        {R"({"special_event":{"week_n_day":{"month":255,"week_of_month":1,"day_of_week":1}}})",
         application_tag::null, Value{three_zero_weeks}},
        {R"({"device_object_property_reference":[]})", application_tag::null, Value{Null{}}},
    };
    // The rows also fix which key wins when several appear, whatever their order in the text:
    // weekly_schedule beats date, date beats time, and date_range beats date. A calendar entry
    // written as an object is taken in key order, so "a" comes before "b".
    for (const auto& c : cases) EXPECT_EQ(one(c.payload, c.tag), c.expected) << c.payload;
}

// A time value keeps its "value" only when the JSON suits the tag: tag 4 needs a floating-point
// number (20 is dropped, 20.0 kept), tag 5 also takes an integer, 4294967297 = 2^32 + 1 wraps to 1
// for tag 2, and 5.5 is dropped for tag 3. A dropped value leaves that type's zero, and a missing
// tag gives Null.
TEST(TextToValue, TimeValueTakesOnlyValuesThatSuitTheTag) {
    const struct {
        const char* tv;
        PrimitiveValue expected;
    } cases[] = {
        {R"({"hour":7,"tag":4,"value":20})", 0.0f},
        {R"({"hour":7,"tag":4,"value":20.0})", 20.0f},
        {R"({"hour":7,"tag":4,"value":21.3})", 21.3f},
        {R"({"hour":7,"tag":5,"value":20})", 20.0},
        {R"({"hour":7,"tag":1,"value":true})", true},
        {R"({"hour":7,"tag":1,"value":1})", false},
        {R"({"hour":7,"tag":2,"value":4294967297})", std::uint64_t{1}},
        {R"({"hour":7,"tag":2,"value":-1})", std::uint64_t{0}},
        {R"({"hour":7,"tag":3,"value":-5})", std::int32_t{-5}},
        {R"({"hour":7,"tag":3,"value":5.5})", std::int32_t{0}},
        {R"({"hour":7,"tag":9,"value":1})", Enumerated{1}},
        {R"({"hour":7,"tag":9,"value":"active"})", Enumerated{0}},
        {R"({"hour":7,"tag":7,"value":"text"})", CharacterString{}},
        {R"({"hour":7,"tag":0,"value":0})", Null{}},
        {R"({"hour":7,"value":21.5})", Null{}},
    };
    for (const auto& c : cases) {
        // Each row becomes the only time value on the first day of a weekly schedule, at hour 7.
        const std::string payload =
            std::string(R"({"weekly_schedule":{"days_schedule":[{"time_values":[)") + c.tv +
            "]}]}}";
        const Value v = one(payload);
        const auto& w = std::get<WeeklySchedule>(v.data);
        ASSERT_EQ(w.days[0].size(), 1u) << c.tv;
        EXPECT_EQ(w.days[0][0].value, c.expected) << c.tv;
        // The time must survive even when the value is dropped.
        EXPECT_EQ(w.days[0][0].time, (Time{7, 0, 0, 0})) << c.tv;
    }
}

// Nine days of 45 entries each: every day is cut to kMaxTimeValues, and the payload still converts
// although it lists more days than the schedule holds.
TEST(TextToValue, CapacitiesOfSchedules) {
    std::string tvs;
    for (int i = 0; i < 45; ++i)
        tvs += std::string(i ? "," : "") + R"({"hour":)" + std::to_string(i % 24) + "}";
    std::string days;
    for (int i = 0; i < 9; ++i)
        days += std::string(i ? "," : "") + R"({"time_values":[)" + tvs + "]}";
    const Value w =
        one(R"({"weekly_schedule":{"single_day":true,"days_schedule":[)" + days + "]}}");
    const auto& week = std::get<WeeklySchedule>(w.data);
    EXPECT_TRUE(week.single_day);
    for (const auto& day : week.days) EXPECT_EQ(day.size(), kMaxTimeValues);

    // A special event's exceptions list is capped at the same size.
    const Value e = one(R"({"special_event":{"exceptions":[)" + tvs + "]}}");
    EXPECT_EQ(std::get<SpecialEvent>(e.data).time_values.size(), kMaxTimeValues);
}

// Each array element becomes a value of its own; a missing array_index reads as 0 and a missing
// device_identifier as a zero ObjectId.
TEST(TextToValue, ReferencesBecomeOneValueEach) {
    auto r = textToValue(
        application_tag::null,
        R"({"device_object_property_reference":[{"object_identifier":{"type":0,"instance":5},"property_identifier":85},{"array_index":2,"device_identifier":{"type":8,"instance":9},"object_identifier":{"type":2,"instance":1},"property_identifier":87}]})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.values.size(), 2u);
    DeviceObjectPropertyReference first{ObjectId{0, 5}, 85, 0, ObjectId{}};
    EXPECT_EQ(r.values[0], Value{first});
    DeviceObjectPropertyReference second{ObjectId{2, 1}, 87, 2, ObjectId{8, 9}};
    EXPECT_EQ(r.values[1], Value{second});
    // On the wire: index 0 is written, a device of zeros is not (it is not a device).
    EXPECT_EQ(
        encode_values(r.values),
        (std::vector<std::uint8_t>{0x0C, 0, 0,    0,  5,    0x19, 85,   0x29, 0, 0x0C, 0x00, 0x80,
                                   0,    1, 0x19, 87, 0x29, 2,    0x3C, 0x02, 0, 0,    9}));

    // The single object valueToText writes is a collection of four members: four
    // references of zeros.
    auto four = textToValue(
        application_tag::null,
        R"({"device_object_property_reference":{"array_index":4294967295,"device_identifier":{"instance":4194303,"type":1023},"object_identifier":{"instance":5,"type":0},"property_identifier":85}})");
    ASSERT_TRUE(four.ok());
    ASSERT_EQ(four.values.size(), 4u);
    for (const auto& v : four.values)
        EXPECT_EQ(v, (Value{DeviceObjectPropertyReference{{}, 0, 0, {}}}));
}

// A JSON object with an unknown key or a member of the wrong JSON type gives kValueInputError;
// text the tag's parser refuses gives kParseValueError.
TEST(TextToValue, Failures) {
    const struct {
        const char* payload;
        std::uint32_t tag;
        std::string_view error;
    } cases[] = {
        {R"({"foo":1})", application_tag::null, kValueInputError},
        {R"({})", application_tag::real, kValueInputError},
        {R"({"date":{"day":"9"}})", application_tag::null, kValueInputError},
        {R"({"date":{"day":null}})", application_tag::null, kValueInputError},
        {R"({"date":{"day":[1]}})", application_tag::null, kValueInputError},
        {R"({"time":{"hour":{}}})", application_tag::null, kValueInputError},
        {R"({"weekly_schedule":{"single_day":1}})", application_tag::null, kValueInputError},
        {R"({"weekly_schedule":{"single_day":"true"}})", application_tag::null, kValueInputError},
        {R"({"weekly_schedule":{"days_schedule":[{"time_values":[{"hour":"7"}]}]}})",
         application_tag::null, kValueInputError},
        {R"({"weekly_schedule":{"days_schedule":[{"time_values":[{"tag":12000}]}]}})",
         application_tag::null, kValueInputError},
        {R"({"weekly_schedule":{"days_schedule":[{"time_values":[{"tag":"4"}]}]}})",
         application_tag::null, kValueInputError},
        {R"({"device_object_property_reference":[{"array_index":true}]})", application_tag::null,
         kValueInputError},
        {R"({"device_object_property_reference":[{"property_identifier":false}]})",
         application_tag::null, kValueInputError},
        {R"({"device_object_property_reference":[{"object_identifier":{"type":true}}]})",
         application_tag::null, kValueInputError},
        {R"({"special_event":{"priority":"1"}})", application_tag::null, kValueInputError},
        {R"({"calendar_entry":[{"week_n_day":{"month":"x"}}]})", application_tag::null,
         kValueInputError},
        {"21.5", 100, kParseValueError},
        {"abc", application_tag::real, kParseValueError},
        {"1,5", application_tag::real, kParseValueError},
        {"-1", application_tag::unsigned_int, kParseValueError},
        {"1e39", application_tag::real, kParseValueError},
        {R"("21.5")", application_tag::real, kParseValueError},
        {"[1,2]", application_tag::real, kParseValueError},
        {"{\"date\":1} x", application_tag::real, kParseValueError},
        {"anything", 19, kParseValueError},
        {"anything", 29, kParseValueError},
        {"anything", 31, kParseValueError},
    };
    // Either error leaves no values. An empty object fails even for the real tag, an object
    // followed by other text is not JSON and goes to the real parser, and tags 19, 29, 31 and 100
    // refuse any text.
    for (const auto& c : cases) {
        auto r = textToValue(c.tag, c.payload);
        EXPECT_EQ(r.error, c.error) << c.payload;
        EXPECT_TRUE(r.values.empty()) << c.payload;
    }
}

// A text holding a NUL, or octets that are not well-formed UTF-8, is refused for every tag:
// it is never cut at the NUL, nor passed on to a device as a character string.
TEST(TextToValue, TextsWithANulOrBadUtf8AreRefused) {
    using namespace std::string_view_literals;
    const std::string_view refused[] = {
        "ab\0cd"sv,    // NUL inside
        "\0"sv,        // NUL alone
        "21.5\0"sv,    // a number, then a NUL
        "\xff"sv,      // never in UTF-8
        "caf\xe9"sv,   // Latin-1, not UTF-8
        "\xc3\x28"sv,  // a lead octet without its continuation
        "\xe2\x82"sv,  // cut short at the end
        "\x80"
        "abc"sv,                   // a stray continuation octet
        "\xc0\xaf"sv,              // overlong '/'
        "\xe0\x80\xaf"sv,          // overlong, three octets
        "\xed\xa0\x80"sv,          // a surrogate
        "\xf4\x90\x80\x80"sv,      // above U+10FFFF
        "\xf8\x88\x80\x80\x80"sv,  // a five-octet form
    };
    // Two string tags, the real tag and the null tag: each payload must be refused under all four.
    for (const std::uint32_t tag :
         {std::uint32_t{application_tag::character_string},
          std::uint32_t{application_tag::octet_string}, std::uint32_t{application_tag::real},
          std::uint32_t{application_tag::null}}) {
        for (const std::string_view payload : refused) {
            const auto r = textToValue(tag, payload);
            // PrintToString escapes the octets, so a failure message shows the NUL and high octets
            // readably.
            EXPECT_EQ(r.error, kParseValueError) << "tag " << tag << ", " << payload.size()
                                                 << " octets: " << testing::PrintToString(payload);
            EXPECT_TRUE(r.values.empty());
        }
    }
    // Well-formed UTF-8 of every length, the highest code point included, goes through whole.
    const std::string_view accepted[] = {"Привет, мир! Ёжик", "€ 5", "\xf4\x8f\xbf\xbf", "𝄞",
                                         "\x7f tab\tend"};
    // Accepted text reaches the character string byte for byte.
    for (const std::string_view payload : accepted) {
        EXPECT_EQ(one(payload, application_tag::character_string),
                  (Value{CharacterString{0, std::string(payload)}}))
            << payload;
    }
}

// A NaN or an infinity never reaches a device as a real or a double, whatever form it
// comes in; the largest finite numbers still do.
TEST(TextToValue, NonFiniteNumbersAreRefused) {
    const auto real = application_tag::real;
    const auto dbl = application_tag::double_;
    // The tested entry sits second on the second day, after a valid 20.5 entry, so one bad entry
    // must refuse the whole payload.
    const auto schedule = [](const char* tv) {
        return std::string(
                   R"({"weekly_schedule":{"days_schedule":[{},{"time_values":[{"hour":6,"tag":4,"value":20.5},)") +
               tv + "]}]}}";
    };
    // Puts the tested entry among a special event's exceptions instead.
    const auto event = [](const char* tv) {
        return std::string(R"({"special_event":{"date":[{"day":1}],"exceptions":[)") + tv + "]}}";
    };
    const struct {
        std::string payload;
        std::uint32_t tag;
    } refused[] = {
        {"NaN", real},
        {"nan", real},
        {"NAN", dbl},
        {"-nan", real},
        {"nan(123)", dbl},
        {"inf", real},
        {"-inf", dbl},
        {"INF", real},
        {"Infinity", dbl},
        {"-INFINITY", real},
        {" inf ", real},
        {"+Inf", dbl},
        {"1e39", real},
        {"-1e39", real},
        {"3.4028236e38", real},
        {"1e309", dbl},
        {"-1e309", dbl},
        {"0x1p1024", dbl},
        {"(4; Mon: [6:00 nan])", application_tag::bacnet_weekly_schedule},
        {"(5; Tue: [6:00 21.5, 7:00 -inf])", application_tag::bacnet_weekly_schedule},
        {schedule(R"({"hour":7,"tag":4,"value":1e39})"), application_tag::null},
        {schedule(R"({"hour":7,"tag":4,"value":-3.5e38})"), application_tag::null},
        {event(R"({"hour":7,"tag":4,"value":1e300})"), application_tag::null},
    };
    for (const auto& c : refused) {
        auto r = textToValue(c.tag, c.payload);
        EXPECT_EQ(r.error, kParseValueError) << c.payload;
        EXPECT_TRUE(r.values.empty()) << c.payload;
    }

    // The limits themselves still convert: 3.4028234e38 stays finite while 3.4028236e38 above was
    // refused, 1e-46 underflows to 0.0f instead of failing, and the largest double passes.
    const Case kept[] = {
        {"3.4028234e38", real, Value{3.4028234e38f}},
        {"-3.4028234e38", real, Value{-3.4028234e38f}},
        {"1e-46", real, Value{0.0f}},
        {"1.7976931348623157e308", dbl, Value{1.7976931348623157e308}},
    };
    for (const auto& c : kept) EXPECT_EQ(one(c.payload, c.tag), c.expected) << c.payload;

    WeeklySchedule monday;
    monday.days[0] = {TimeValue{Time{6, 0, 0, 0}, 21.5f}};
    // The text schedule form with a finite value is accepted, and so is the largest double inside
    // the JSON schedule.
    EXPECT_EQ(one("(4; Mon: [6:00 21.5])", application_tag::bacnet_weekly_schedule), Value{monday});
    const Value w = one(schedule(R"({"hour":7,"tag":5,"value":1.7976931348623157e308})"));
    EXPECT_EQ(std::get<WeeklySchedule>(w.data).days[1][1].value,
              PrimitiveValue{1.7976931348623157e308});
}

// Payloads that are not JSON objects reach the tag's parser exactly as received.
TEST(TextToValue, NonObjectsGoToTheParserAsReceived) {
    EXPECT_EQ(one("21.5", application_tag::real), Value{21.5f});
    EXPECT_EQ(one("21.5", 5), Value{21.5});
    EXPECT_EQ(one("true", 1), Value{true});
    EXPECT_EQ(one("null", application_tag::null), Value{Null{}});
    // A JSON string reaches the parser with its quotation marks.
    EXPECT_EQ(one(R"("hello")", 7), (Value{CharacterString{0, "\"hello\""}}));
    // Not JSON at all (a comment is not allowed either).
    EXPECT_EQ(one("{\"date\":{}} // c", 7), (Value{CharacterString{0, "{\"date\":{}} // c"}}));
    // The text date keeps the full year 2025, unlike the JSON form's 125, and the expected value
    // has weekday 2 although the text names none.
    EXPECT_EQ(one("2025/12/9", 10), (Value{Date{2025, 12, 9, 2}}));
}

TEST(TextToValue, WhatValueToTextWritesReadsBack) {
    // Date, time, range, date-time, calendar entries, schedules and events come back as
    // the same value, years aside (full years are written, years since 1900 read back).
    WeeklySchedule week;
    week.days[0] = {TimeValue{Time{6, 0, 0, 0}, 21.5f}, TimeValue{Time{18, 0, 0, 0}, Null{}}};
    week.days[4] = {TimeValue{Time{8, 30, 0, 0}, true},
                    TimeValue{Time{9, 0, 0, 0}, std::uint64_t{3}},
                    TimeValue{Time{9, 1, 0, 0}, std::int32_t{-3}},
                    TimeValue{Time{9, 2, 0, 0}, 2.25},
                    TimeValue{Time{9, 3, 0, 0}, Enumerated{2}},
                    TimeValue{Time{9, 4, 0, 0}, 21.3f}};
    SpecialEvent event;
    event.period = CalendarEntry{{DateRange{Date{2025, 1, 1, 3}, Date{2025, 1, 7, 2}}}};
    event.time_values = {TimeValue{Time{0, 0, 0, 0}, 16.0f}};
    event.priority = 10;
    const Value values[] = {
        Value{Date{2025, 12, 9, 2}},
        Value{Date{2155, 255, 255, 255}},
        Value{Time{23, 59, 59, 99}},
        Value{DateRange{Date{2025, 1, 1, 3}, Date{2155, 255, 255, 255}}},
        Value{DateTime{Date{2025, 12, 9, 2}, Time{6, 30, 0, 0}}},
        Value{CalendarEntry{{Date{2025, 12, 25, 255}, WeekNDay{255, 255, 7}}}},
        Value{week},
        Value{event},
    };
    for (const auto& v : values) {
        // The text is read back under the null tag, so its JSON key alone must select the type.
        const std::string text = valueToText(DecodedValue{v, 0, 0, 1});
        auto back = textToValue(application_tag::null, text);
        ASSERT_TRUE(back.ok()) << text;
        ASSERT_EQ(back.values.size(), 1u);
        // Same octets on the wire is what matters to the device.
        EXPECT_EQ(encode_values(back.values), encode_values({&v, 1})) << text;
    }
}

}  // namespace
}  // namespace valuetext
