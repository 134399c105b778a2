// The configuration made from a scan: names made fit for a topic level and unique, the file
// text for a small site byte for byte (stable whatever order the scan found things in), and
// the file read back by the gateway's own configuration reader.
#include "collector/site_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/site_scan.hpp"
#include "config/read_config.hpp"
#include "support/files.hpp"

namespace {

using collector::ScannedDevice;
using collector::ScannedObject;

// Inside valid UTF-8, Cyrillic, accented letters, the euro sign and the emoji are kept. Spaces,
// control octets, NUL, DEL and '/', '+', '#' become one '_' each. An empty name gives the
// fallback, but "/" gives "_".
TEST(SiteConfigNames, TopicSafe) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"supply_temp", "supply_temp"},
        {"AV1 setpoint", "AV1_setpoint"},
        {"a/b+c#d", "a_b_c_d"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\nline\x7f", "tab_here_line_"},
        {"Комната 101", "Комната_101"},
        {"Grüße €", "Grüße_€"},
        {"\xF0\x9F\x94\xA5 fire", "\xF0\x9F\x94\xA5_fire"},
        // not UTF-8: every stray octet becomes one '_'
        {"\xff\xfe", "__"},
        {"\xc0\xaf", "__"},            // overlong '/'
        {"\xed\xa0\x80", "___"},       // a surrogate
        {"\xf4\x90\x80\x80", "____"},  // beyond U+10FFFF
        {"ab\xd0", "ab_"},             // cut short
        {"", "fallback"},
        {"/", "_"},
    };
    for (const Case& c : cases) {
        // Streaming c.in puts the failing input into the message.
        EXPECT_EQ(collector::topicSafe(c.in, "fallback"), c.out) << c.in;
    }
}

// take returns a name unchanged while it is unused, otherwise the first free suffix from _2 up,
// and each result is itself reserved. So "a_2", "a", "a" gives a third name of a_3, and "a", "a",
// "a_2" ends with a_2_2. Names compare exactly, so "x" and "X" both stand.
TEST(SiteConfigNames, UniqueWithinOneSet) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases{
        {{"a", "a", "a"}, {"a", "a_2", "a_3"}},
        {{"a_2", "a", "a"}, {"a_2", "a", "a_3"}},
        {{"a", "a", "a_2"}, {"a", "a_2", "a_2_2"}},
        {{"x", "X"}, {"x", "X"}},
        {{"Ёж", "Ёж"}, {"Ёж", "Ёж_2"}},
    };
    for (const Case& c : cases) {
        // A fresh set per case, so one case's names never clash with the next.
        collector::UniqueNames names;
        std::vector<std::string> got;
        for (const std::string& n : c.in) got.push_back(names.take(n));
        EXPECT_EQ(got, c.out);
    }
}

// A type is commandable only with a priority array and only outside the input types tried: 0, 3
// and 13 stay false even with one, and type 2 without one is false. tagName maps tags 0, 4, 7, 9
// and 12 to names and gives an empty string for 13.
TEST(SiteConfigNames, CommandableAndTags) {
    struct Case {
        std::uint32_t type;
        bool priority_array;
        bool commandable;
    };
    for (const Case& c : std::vector<Case>{{0, true, false},   // analog-input
                                           {3, true, false},   // binary-input
                                           {13, true, false},  // multi-state-input
                                           {1, true, true},    // analog-output
                                           {2, true, true},    // analog-value
                                           {2, false, false},
                                           {130, true, true}}) {
        ScannedObject o;
        o.object_type = c.type;
        o.has_priority_array = c.priority_array;
        EXPECT_EQ(collector::commandable(o), c.commandable) << c.type;
    }
    EXPECT_EQ(collector::tagName(0), "null");
    EXPECT_EQ(collector::tagName(4), "real");
    EXPECT_EQ(collector::tagName(7), "c_str");
    EXPECT_EQ(collector::tagName(9), "enumerated");
    EXPECT_EQ(collector::tagName(12), "object_id");
    EXPECT_EQ(collector::tagName(13), "");
}

TEST(SiteConfigFilters, RangesTypesAndNames) {
    using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct RangeCase {
        std::string text;
        std::optional<Ranges> ranges;  // none: refused
    };
    // Items are single numbers or inclusive low-high pairs separated by commas, with spaces
    // allowed around them. 4194303 is the largest accepted. A reversed pair, an empty item, a
    // missing end, letters or trailing text refuses the whole text.
    const std::vector<RangeCase> range_cases{
        {"100-200", Ranges{{100, 200}}},
        {"7", Ranges{{7, 7}}},
        {"100-200, 7 ,0-4194303", Ranges{{100, 200}, {7, 7}, {0, 4194303}}},
        {"200-100", std::nullopt},
        {"4194304", std::nullopt},
        {"", std::nullopt},
        {"1,,2", std::nullopt},
        {"a-b", std::nullopt},
        {"-5", std::nullopt},
        {"5-", std::nullopt},
        {"12x", std::nullopt},
    };
    for (const RangeCase& c : range_cases) {
        // out starts as {{1,1}}, so the second check shows that a refused text leaves it as it was
        // and an accepted one replaces it whole.
        Ranges out{{1, 1}};
        EXPECT_EQ(collector::parseRanges(c.text, out), c.ranges.has_value()) << c.text;
        EXPECT_EQ(out, c.ranges.value_or(Ranges{{1, 1}})) << c.text;
    }

    struct TypeCase {
        std::string text;
        std::optional<std::set<std::uint32_t>> types;
    };
    // Type names match regardless of case and may be mixed with numbers up to 1023. 1024, an
    // unknown name or an empty text is refused.
    const std::vector<TypeCase> type_cases{
        {"analog-input,binary-value", std::set<std::uint32_t>{0, 5}},
        {"Analog-Input, 130", std::set<std::uint32_t>{0, 130}},
        {"1023", std::set<std::uint32_t>{1023}},
        {"1024", std::nullopt},
        {"analog-inputs", std::nullopt},
        {"", std::nullopt},
    };
    for (const TypeCase& c : type_cases) {
        // Starting from {99} shows the same rule for types: a refusal leaves the set untouched.
        std::set<std::uint32_t> out{99};
        EXPECT_EQ(collector::parseTypes(c.text, out), c.types.has_value()) << c.text;
        EXPECT_EQ(out, c.types.value_or(std::set<std::uint32_t>{99})) << c.text;
    }

    collector::ScanFilter filter;
    // A default-constructed filter wants every device, type and name.
    EXPECT_TRUE(filter.device_wanted(5) && filter.type_wanted(8) && filter.name_wanted("x"));
    filter.ranges = {{10, 20}, {30, 30}};
    filter.types = {0, 2};
    filter.name_pattern = "AHU*[0-9]";
    // Ranges are inclusive at both ends: 10 and 20 pass, 9 and 21 do not, and the one-value range
    // 30-30 passes only 30.
    for (const auto& [instance, wanted] : std::vector<std::pair<std::uint32_t, bool>>{
             {9, false}, {10, true}, {20, true}, {21, false}, {30, true}, {31, false}}) {
        EXPECT_EQ(filter.device_wanted(instance), wanted) << instance;
    }
    EXPECT_TRUE(filter.type_wanted(2));
    EXPECT_FALSE(filter.type_wanted(1));
    // '*' takes "AHU " and [0-9] needs a final digit. "AHU x" fails on its last character, and
    // "ahu 1" fails because matching is case-sensitive.
    EXPECT_TRUE(filter.name_wanted("AHU 1"));
    EXPECT_FALSE(filter.name_wanted("AHU x"));
    EXPECT_FALSE(filter.name_wanted("ahu 1"));
}

// Fills only the fields the configuration writer reads; by default there is no priority array and
// no units.
ScannedObject obj(std::uint32_t type, std::uint32_t instance, std::string name,
                  std::optional<std::uint8_t> tag, bool pa = false,
                  std::optional<std::uint32_t> units = std::nullopt) {
    ScannedObject o;
    o.object_type = type;
    o.instance = instance;
    o.name = std::move(name);
    o.value_tag = tag;
    o.has_priority_array = pa;
    o.units = units;
    return o;
}

// Two identical air handlers, a third of the same model with other objects, a device of
// another vendor with a proprietary object, colliding names and one without a name.
std::vector<ScannedDevice> site() {
    // A shared template with COV on. a and b copy it unchanged, while c adds two type-40 objects,
    // so its object set differs.
    ScannedDevice ahu;
    ahu.vendor_id = 999;
    ahu.model = "AHU/2000";
    ahu.subscribe_cov = true;
    ahu.objects = {obj(8, 0, "dev", std::nullopt), obj(0, 1, "Supply temp", 4, false, 62),
                   obj(2, 1, "Setpoint", 4, true, 62), obj(3, 2, "Door", 9, true),
                   obj(17, 3, "Schedule", std::nullopt)};
    ScannedDevice a = ahu, b = ahu, c = ahu;
    a.instance = 1002;
    a.name = "AHU 1";
    b.instance = 1001;
    b.name = "AHU#1";
    c.instance = 1003;
    c.name = "AHU+1";
    c.objects.push_back(obj(40, 7, "Комната/101", 7, false));
    c.objects.push_back(obj(40, 8, "Комната+101", 7, false));
    ScannedDevice d;
    d.instance = 7;
    d.name = "";
    d.vendor_id = 5;
    d.model = "";
    d.objects = {obj(130, 1, "", 2), obj(131, 1, "vendor thing", std::nullopt),
                 obj(19, 4, "", 2, true)};
    // Returned out of instance order (1002, 7, 1001, 1003). "AHU 1" and "AHU#1" both become AHU_1,
    // and the file gives it to 1001, the lower instance, while 1002 gets AHU_1_2.
    return {a, d, b, c};
}

// Devices are listed by sid. The nameless device 7 becomes device_7 and, with no model, uses class
// "device", and device 1003's different objects give it AHU_2000_2. Only objects with a value tag
// become channels, so dev, Schedule and "vendor thing" are left out. Unnamed objects are named by
// type and instance, as in 130_1. Units 62 is written as degrees-celsius, and cov appears only
// under the AHUs, whose scans set subscribe_cov.
const char* const kSiteFile = R"({
  "log": { "is_debug": false },
  "mqtt": { "url": "localhost", "port": 1883 },
  "ports": [
    {
      "connection": {
        "type": "bacnet",
        "enabled": true,
        "bacnet_iface": "veth1",
        "db_update": true,
        "poll_interval": 5000,
        "timeout": 3000,
        "timeout_tsm": 1000,
        "delay": 100,
        "read_multiple": true,
        "parallel_devices": 8
      },
      "devices": [
        { "name": "device_7", "sid": 7, "cname": "device" },
        { "name": "AHU_1", "sid": 1001, "cname": "AHU_2000" },
        { "name": "AHU_1_2", "sid": 1002, "cname": "AHU_2000" },
        { "name": "AHU_1_3", "sid": 1003, "cname": "AHU_2000_2" }
      ],
      "parameters": [
        {
          "cname": "device",
          "config": {
            "channels": [
              { "name": "multi-state-value_4", "object_number": 4, "value_type": "multi-state-value", "tag": "uint", "scale": 1, "read_only": false, "priority": 16 },
              { "name": "130_1", "object_number": 1, "value_type": 130, "tag": "uint", "scale": 1, "read_only": true }
            ]
          }
        },
        {
          "cname": "AHU_2000",
          "config": {
            "channels": [
              { "name": "Supply_temp", "object_number": 1, "value_type": "analog-input", "tag": "real", "scale": 1, "read_only": true, "cov": true, "units": "degrees-celsius" },
              { "name": "Setpoint", "object_number": 1, "value_type": "analog-value", "tag": "real", "scale": 1, "read_only": false, "priority": 16, "cov": true, "units": "degrees-celsius" },
              { "name": "Door", "object_number": 2, "value_type": "binary-input", "tag": "enumerated", "scale": 1, "read_only": true, "cov": true }
            ]
          }
        },
        {
          "cname": "AHU_2000_2",
          "config": {
            "channels": [
              { "name": "Supply_temp", "object_number": 1, "value_type": "analog-input", "tag": "real", "scale": 1, "read_only": true, "cov": true, "units": "degrees-celsius" },
              { "name": "Setpoint", "object_number": 1, "value_type": "analog-value", "tag": "real", "scale": 1, "read_only": false, "priority": 16, "cov": true, "units": "degrees-celsius" },
              { "name": "Door", "object_number": 2, "value_type": "binary-input", "tag": "enumerated", "scale": 1, "read_only": true, "cov": true },
              { "name": "Комната_101", "object_number": 7, "value_type": "characterstring-value", "tag": "c_str", "scale": 1, "read_only": true, "cov": true },
              { "name": "Комната_101_2", "object_number": 8, "value_type": "characterstring-value", "tag": "c_str", "scale": 1, "read_only": true, "cov": true }
            ]
          }
        }
      ]
    }
  ]
}
)";

// Only the interface is set, and "veth1" appears as bacnet_iface in the expected file; every other
// field stays as default-constructed.
collector::SiteSettings settings() {
    collector::SiteSettings s;
    s.iface = "veth1";
    return s;
}

// Reversing both the device order and each device's objects must give the same bytes, so neither
// names nor their suffixes may depend on scan order.
TEST(SiteConfigFile, ASiteByteForByteInAnyOrder) {
    std::vector<ScannedDevice> devices = site();
    EXPECT_EQ(collector::writeSiteConfig(devices, settings()), kSiteFile);
    // The same site found in another order, its objects too, gives the same file.
    std::reverse(devices.begin(), devices.end());
    for (ScannedDevice& d : devices) std::reverse(d.objects.begin(), d.objects.end());
    EXPECT_EQ(collector::writeSiteConfig(devices, settings()), kSiteFile);
}

// With no devices, both arrays are written empty. A device without objects keeps its entry under
// the class "device" with an empty channel list, and the quote and backslash in its name are
// escaped in the JSON.
TEST(SiteConfigFile, EdgesOfTheFile) {
    struct Case {
        std::vector<ScannedDevice> devices;
        std::vector<std::string> expected_parts;
    };
    ScannedDevice bare;
    bare.instance = 5;
    // The raw name is x"y\z.
    bare.name = "x\"y\\z";
    const std::vector<Case> cases{
        {{}, {"\"devices\": [],\n", "\"parameters\": []\n"}},
        // a device without present-values keeps its entry and an empty class
        {{bare},
         {"{ \"name\": \"x\\\"y\\\\z\", \"sid\": 5, \"cname\": \"device\" }",
          "\"channels\": []\n"}},
    };
    for (const Case& c : cases) {
        const std::string text = collector::writeSiteConfig(c.devices, settings());
        for (const std::string& part : c.expected_parts) {
            // A miss reports the part sought along with the whole text.
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        }
    }
}

// The expected file is written into a temporary directory and read by the gateway's reader. The
// {0} in the database name is filled with the interface, which is why the rows are queried from
// quillon_veth1.db.
TEST(SiteConfigFile, TheGatewayReadsItAsItIs) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "db");
    const std::string path = (dir.path() / "quillon.json").string();
    std::ofstream(path) << kSiteFile;
    FileNames names{(dir.path() / "db" / "quillon_{0}.db").string(),
                    (dir.path() / "log" / "quillon_{0}.log").string(),
                    (dir.path() / "log" / "quillon.log").string()};
    Settings s;
    std::string db_path = (dir.path() / "db" / "quillon.db").string();
    std::string log_path = names.default_log;
    DatabaseBacnet cache;
    ::testing::internal::CaptureStdout();
    const bool again = read_config(s, path, db_path, log_path, cache, names);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Clears the spdlog registry so later tests start without the loggers present after reading.
    spdlog::drop_all();
    // The reader returns false and prints nothing to stdout for this file.
    EXPECT_FALSE(again);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.bacnet_iface, "veth1");
    const auto rows = test_support::query_rows(
        (dir.path() / "db" / "quillon_veth1.db").string(),
        "SELECT d.id, o.name, o.object_type, o.instance, o.tag, o.read_only, o.topic_out "
        "FROM objects o JOIN devices d ON d.id = o.device ORDER BY d.id, o.id");
    // One row per channel: 2 for device 7, 3 for each of the two AHU_2000 devices and 5 for
    // AHU_2000_2, 13 in all.
    ASSERT_EQ(rows.size(), 2u + 3u * 2u + 5u);
    // Rows go by device id, then object id. Device 7's first channel is the writable
    // multi-state-value, stored as type 19 with read_only 0, and its topic joins the device and
    // channel names.
    EXPECT_EQ(rows[0],
              (test_support::Rows::value_type{"7", "multi-state-value_4", "19", "4", "uint", "0",
                                              "/devices/device_7/controls/multi-state-value_4"}));
    // The numeric value_type 130 is stored as object type 130.
    EXPECT_EQ(rows[1][2], "130");
    // Rows 2 to 4 belong to device 1001 (Supply_temp, Setpoint, Door), and Setpoint is the
    // writable analog-value.
    EXPECT_EQ(rows[3], (test_support::Rows::value_type{"1001", "Setpoint", "2", "1", "real", "0",
                                                       "/devices/AHU_1/controls/Setpoint"}));
    // The last row is AHU_1_3's suffixed Cyrillic channel, read-only, with the Cyrillic name kept
    // in its topic.
    EXPECT_EQ(rows.back(),
              (test_support::Rows::value_type{"1003", "Комната_101_2", "40", "8", "c_str", "1",
                                              "/devices/AHU_1_3/controls/Комната_101_2"}));
}

}  // namespace
