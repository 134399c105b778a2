// Channels as Home Assistant entities: component and payload by object type, property and
// writability; units; the ids that name them in topics.
#include "discovery/entity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/object_ids.hpp"
#include "discovery/units.hpp"

namespace {

using json = nlohmann::json;
using discovery::Component;

// Builds a test channel whose topics all derive from its name: the value goes to
// /devices/ahu1/controls/<name>, commands come in on that plus /on, and errors go out on that plus
// /meta/error. The tag defaults to "real" and the property to 85; cases that pass another property
// number exercise the "another property" path.
Parameter channel(const std::string& name, std::uint32_t object_type, bool read_only,
                  const std::string& tag = "real", std::uint32_t property = 85) {
    Parameter p;
    p.name = name;
    p.object_type = object_type;
    p.read_only = read_only;
    p.tag = tag;
    p.property = property;
    p.topic_out = "/devices/ahu1/controls/" + name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

// The device behind every entity here; its name gives the node id "quillon_ahu1" and its number
// gives the model "BACnet device 1234" in the payloads.
const discovery::DeviceInfo kDevice{"ahu1", 1234};

// Expects exactly one entity. On an empty list it returns a default Entity instead of calling
// front(), so the caller's later checks fail rather than touching an empty vector.
discovery::Entity only_entity(const Parameter& p, const std::string& units = "",
                              const discovery::Context& context = {}) {
    // A default Context carries no gateway topic, so availability holds only the device's own
    // entry (see DeviceAndAvailability).
    auto list = discovery::entities(kDevice, p, units, context);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? discovery::Entity{} : list.front();
}

// Component, command topic and the payload keys that tell the front end how to read and
// write the channel, for each kind of channel.
TEST(DiscoveryEntity, ComponentAndPayloadByChannelKind) {
    // Expected value_template strings, compared character for character with what the payload
    // holds.
    const json numeric = "{{ value if value | is_number else '' }}";
    const json binary = "{{ value if value in ['active', 'inactive'] else '' }}";
    // value_template null means the payload must have no value_template key at all. Each key in
    // extra is read with value(key, json()), so a missing key reads as null and fails against any
    // non-null expectation. absent lists keys that must not appear.
    struct Case {
        const char* what;
        Parameter parameter;
        Component component;
        bool commands;
        json value_template;  // null: none
        json extra;           // keys the payload must hold with these values
        std::vector<std::string> absent;
    };
    // Writability alone does not pick the component. Object types 0 and 3 stay sensors even when
    // not read-only, and types 19 and 40 stay sensors too. Any property other than 85 gives a
    // read-only sensor with no template, whatever read_only says. Only writable types 1, 2, 45 and
    // 48 become numbers, and writable types 4 and 5 become switches.
    const Case cases[] = {
        {"analog-input, even when said writable",
         channel("t", 0, false),
         Component::Sensor,
         false,
         numeric,
         json::object(),
         {"payload_on", "min"}},
        {"analog-value read-only",
         channel("t", 2, true),
         Component::Sensor,
         false,
         numeric,
         json::object(),
         {"min"}},
        {"analog-value writable",
         channel("sp", 2, false),
         Component::Number,
         true,
         numeric,
         {{"mode", "box"}, {"min", -1e9}, {"max", 1e9}, {"step", 0.01}},
         {"state_class"}},
        {"analog-output writable",
         channel("valve", 1, false),
         Component::Number,
         true,
         numeric,
         {{"step", 0.01}},
         {}},
        {"integer-value writable counts in ones",
         channel("n", 45, false, "sint"),
         Component::Number,
         true,
         numeric,
         {{"step", 1.0}, {"min", -1e9}},
         {}},
        {"positive-integer-value writable starts at 0",
         channel("n", 48, false, "uint"),
         Component::Number,
         true,
         numeric,
         {{"step", 1.0}, {"min", 0.0}},
         {}},
        {"large-analog-value read-only",
         channel("big", 46, true, "double"),
         Component::Sensor,
         false,
         numeric,
         json::object(),
         {}},
        {"binary-input",
         channel("door", 3, true, "enumerated"),
         Component::BinarySensor,
         false,
         binary,
         {{"payload_on", "active"}, {"payload_off", "inactive"}},
         {"state_on"}},
        {"binary-input said writable",
         channel("door", 3, false, "enumerated"),
         Component::BinarySensor,
         false,
         binary,
         json::object(),
         {}},
        {"binary-value read-only",
         channel("run", 5, true, "enumerated"),
         Component::BinarySensor,
         false,
         binary,
         json::object(),
         {}},
        {"binary-value writable",
         channel("run", 5, false, "enumerated"),
         Component::Switch,
         true,
         binary,
         {{"payload_on", "1"},
          {"payload_off", "0"},
          {"state_on", "active"},
          {"state_off", "inactive"}},
         {}},
        {"binary-output writable",
         channel("fan", 4, false, "enumerated"),
         Component::Switch,
         true,
         binary,
         json::object(),
         {}},
        {"multi-state-value writable stays a sensor",
         channel("mode", 19, false, "uint"),
         Component::Sensor,
         false,
         numeric,
         json::object(),
         {"options"}},
        {"multi-state-input",
         channel("alarm", 13, true, "uint"),
         Component::Sensor,
         false,
         numeric,
         json::object(),
         {}},
        {"another property of an analog-value: text",
         channel("sp_name", 2, true, "c_str", 77),
         Component::Sensor,
         false,
         nullptr,
         json::object(),
         {}},
        {"another property, writable: still only read",
         channel("cov_inc", 2, false, "real", 22),
         Component::Sensor,
         false,
         nullptr,
         json::object(),
         {}},
        {"characterstring-value",
         channel("room", 40, false, "c_str"),
         Component::Sensor,
         false,
         nullptr,
         json::object(),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // component_for and the component that entities() chooses must agree for every case.
        EXPECT_EQ(discovery::component_for(c.parameter), c.component);
        const discovery::Entity e = only_entity(c.parameter);
        EXPECT_EQ(e.component, c.component);
        // The discovery topic is homeassistant/<component name>/quillon_<device>/<channel>/config;
        // for example, sensor "t" gives homeassistant/sensor/quillon_ahu1/t/config.
        EXPECT_EQ(e.topic, "homeassistant/" + std::string(discovery::component_name(c.component)) +
                               "/quillon_ahu1/" + c.parameter.name + "/config");
        EXPECT_EQ(e.payload.at("state_topic"), c.parameter.topic_out);
        EXPECT_EQ(e.payload.at("name"), c.parameter.name);
        // The unique id joins the node id and the channel name with "--", a pair that escaped ids
        // never contain (see SafeDistinctAndStable).
        EXPECT_EQ(e.payload.at("unique_id"), "quillon_ahu1--" + c.parameter.name);
        // Only the cases marked as commanding, writable numbers and switches, carry a
        // command_topic, and it equals the channel's topic_in.
        if (c.commands) {
            EXPECT_EQ(e.payload.at("command_topic"), c.parameter.topic_in);
        } else {
            EXPECT_FALSE(e.payload.contains("command_topic"));
        }
        if (c.value_template.is_null()) {
            EXPECT_FALSE(e.payload.contains("value_template"));
        } else {
            // value() with a null default keeps a missing key from throwing; the comparison
            // against the expected string then fails instead.
            EXPECT_EQ(e.payload.value("value_template", json()), c.value_template);
        }
        for (const auto& [key, value] : c.extra.items()) {
            EXPECT_EQ(e.payload.value(key, json()), value) << key;
        }
        for (const std::string& key : c.absent) EXPECT_FALSE(e.payload.contains(key)) << key;
    }
}

// The device grouping and availability: the device's own topic, and the gateway's when it
// has one, both required.
TEST(DiscoveryEntity, DeviceAndAvailability) {
    // The device's own availability entry, with "1" meaning available and "0" meaning not
    // available.
    const json device_available = {{"topic", "/devices/ahu1/meta/available"},
                                   {"payload_available", "1"},
                                   {"payload_not_available", "0"}};
    const discovery::Entity plain = only_entity(channel("t", 0, true));
    EXPECT_EQ(plain.payload.at("device"), json({{"identifiers", {"quillon_ahu1"}},
                                                {"name", "ahu1"},
                                                {"model", "BACnet device 1234"}}));
    EXPECT_EQ(plain.payload.at("availability"), json::array({device_available}));
    // With mode "all", every topic listed under availability must report available, so the
    // gateway's entry below adds a second requirement rather than an alternative.
    EXPECT_EQ(plain.payload.at("availability_mode"), "all");

    // The first member of the Context is the gateway's availability topic; its entry uses "online"
    // and "offline" instead of "1" and "0".
    const discovery::Entity with_gateway =
        only_entity(channel("t", 0, true), "", {"/devices/quillon/meta/availability"});
    EXPECT_EQ(with_gateway.payload.at("availability"),
              json::array({device_available,
                           {{"topic", "/devices/quillon/meta/availability"},
                            {"payload_available", "online"},
                            {"payload_not_available", "offline"}}}));
}

// A channel with converters: one plain sensor per converted topic, named by its control,
// without units or commands.
TEST(DiscoveryEntity, ConvertedTopicsAreSensors) {
    Parameter p = channel("temp", 2, false);
    // The converted topics replace the plain value topic, so only they should become entities.
    p.topic_out.clear();
    p.topics = {{"/devices/ahu1/controls/temp_fahrenheit", "value * 9 / 5 + 32"},
                {"/devices/ahu1/controls/temp_kelvin", "value + 273.15"}};
    // Units are passed in, yet the converted sensors must carry neither a unit nor a device class,
    // because a converter's output need not be in the source unit.
    const auto list = discovery::entities(kDevice, p, "degrees-celsius", {});
    ASSERT_EQ(list.size(), 2u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Entities come back in the order of p.topics, and each is named after the last level of
        // its topic.
        const std::string control = i == 0 ? "temp_fahrenheit" : "temp_kelvin";
        SCOPED_TRACE(control);
        EXPECT_EQ(list[i].component, Component::Sensor);
        EXPECT_EQ(list[i].topic, "homeassistant/sensor/quillon_ahu1/" + control + "/config");
        EXPECT_EQ(list[i].payload.at("state_topic"), p.topics[i].topic);
        EXPECT_EQ(list[i].payload.at("unique_id"), "quillon_ahu1--" + control);
        for (const char* key :
             {"command_topic", "unit_of_measurement", "device_class", "value_template"}) {
            EXPECT_FALSE(list[i].payload.contains(key)) << key;
        }
    }
    // With no value topic and no converted topics, the channel yields no entity at all.
    p.topics.clear();  // no converter counted: nothing to show
    EXPECT_TRUE(discovery::entities(kDevice, p, "", {}).empty());
}

// BACnet units to the front end's unit, device class and statistics.
TEST(DiscoveryUnits, TableOfUnits) {
    struct Case {
        const char* bacnet;
        std::optional<discovery::HaUnit> expected;
    };
    // The lookup ignores letter case ("DEGREES-Celsius" matches) but not surrounding spaces. An
    // unknown unit or an empty name gives nullopt, and an empty unit or device_class field means
    // the table has none for that unit.
    const Case cases[] = {
        {"degrees-celsius", discovery::HaUnit{"°C", "temperature", "measurement"}},
        {"DEGREES-Celsius", discovery::HaUnit{"°C", "temperature", "measurement"}},
        {"degrees-fahrenheit", discovery::HaUnit{"°F", "temperature", "measurement"}},
        {"percent", discovery::HaUnit{"%", "", "measurement"}},
        {"percent-relative-humidity", discovery::HaUnit{"%", "humidity", "measurement"}},
        {"kilowatts", discovery::HaUnit{"kW", "power", "measurement"}},
        {"watts", discovery::HaUnit{"W", "power", "measurement"}},
        {"kilowatt-hours", discovery::HaUnit{"kWh", "energy", "total_increasing"}},
        {"pascals", discovery::HaUnit{"Pa", "pressure", "measurement"}},
        {"kilopascals", discovery::HaUnit{"kPa", "pressure", "measurement"}},
        {"volts", discovery::HaUnit{"V", "voltage", "measurement"}},
        {"amperes", discovery::HaUnit{"A", "current", "measurement"}},
        {"cubic-meters-per-hour", discovery::HaUnit{"m³/h", "volume_flow_rate", "measurement"}},
        {"parts-per-million", discovery::HaUnit{"ppm", "", "measurement"}},
        {"luxes", discovery::HaUnit{"lx", "illuminance", "measurement"}},
        {"power-factor", discovery::HaUnit{"", "power_factor", "measurement"}},
        {"square-meters", std::nullopt},  // a BACnet unit without a counterpart
        {"degrees-celsius ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bacnet);
        const auto got = discovery::ha_unit(c.bacnet);
        // ASSERT ends the case before got or expected is dereferenced whenever exactly one of them
        // is empty.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->unit, c.expected->unit);
        EXPECT_EQ(got->device_class, c.expected->device_class);
        EXPECT_EQ(got->state_class, c.expected->state_class);
    }
}

// Units reach numeric entities only, and only those the table knows.
TEST(DiscoveryUnits, UnitsInThePayload) {
    struct Case {
        const char* what;
        Parameter parameter;
        std::string units;
        json expected;  // unit_of_measurement, device_class, state_class; null: absent
    };
    // A Number entity gets no state_class even when the unit has one. An empty unit or class in
    // the table becomes an absent key, not an empty string. Binary channels, multi-state channels
    // and channels of another property get no unit keys even when the unit is known.
    const Case cases[] = {
        {"sensor in °C",
         channel("t", 0, true),
         "degrees-celsius",
         {"°C", "temperature", "measurement"}},
        {"number in kW: no statistics",
         channel("p", 2, false),
         "kilowatts",
         {"kW", "power", nullptr}},
        {"meter in kWh",
         channel("e", 0, true),
         "kilowatt-hours",
         {"kWh", "energy", "total_increasing"}},
        {"percent without class",
         channel("valve", 0, true),
         "percent",
         {"%", nullptr, "measurement"}},
        {"power factor without unit",
         channel("pf", 0, true),
         "power-factor",
         {nullptr, "power_factor", "measurement"}},
        {"no units in the configuration", channel("t", 0, true), "", {nullptr, nullptr, nullptr}},
        {"a unit without counterpart",
         channel("a", 0, true),
         "square-meters",
         {nullptr, nullptr, nullptr}},
        {"binary object",
         channel("door", 3, true, "enumerated"),
         "percent",
         {nullptr, nullptr, nullptr}},
        {"multi-state object",
         channel("mode", 19, true, "uint"),
         "percent",
         {nullptr, nullptr, nullptr}},
        {"another property",
         channel("name", 0, true, "c_str", 77),
         "degrees-celsius",
         {nullptr, nullptr, nullptr}},
    };
    const char* keys[] = {"unit_of_measurement", "device_class", "state_class"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const discovery::Entity e = only_entity(c.parameter, c.units);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(e.payload.value(keys[i], json()), c.expected[i]) << keys[i];
        }
    }
}

// Ids hold [a-zA-Z0-9_-] only, differ for different names (no two device and channel
// pairs meet in one unique_id) and are the same every time.
TEST(DiscoveryIds, SafeDistinctAndStable) {
    struct Case {
        std::string name;
        std::string escaped;
    };
    // Letters, digits and '_' pass through unchanged. Every other byte, '-' included, becomes '-'
    // followed by two lowercase hex digits, byte by byte, so multibyte names expand per byte. For
    // example, "AHU-2" becomes "AHU" + "-2d" + "2" = "AHU-2d2", and "a b/c" becomes "a-20b-2fc".
    const Case cases[] = {
        {"ahu1", "ahu1"},     {"setpoint_name", "setpoint_name"},
        {"AHU-2", "AHU-2d2"}, {"a b/c", "a-20b-2fc"},
        {"t.1", "t-2e1"},     {"Котёл", "-d0-9a-d0-be-d1-82-d1-91-d0-bb"},
        {"--", "-2d-2d"},     {std::string("a\x7f", 2), "a-7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery::escape_id(c.name), c.escaped);
        // Because each '-' in an escaped id is followed by two hex digits, no escaped id contains
        // "--". That lets "--" in a unique_id mark the single border between device and channel.
        EXPECT_EQ(c.escaped.find("--"), std::string::npos);
        EXPECT_EQ(c.escaped.find_first_not_of(
                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
                  std::string::npos);
    }
    // Pairs that a plain join or a plain replacement would merge.
    const std::pair<std::string, std::string> merged[][2] = {
        {{"a_b", "c"}, {"a", "b_c"}}, {{"a-b", "c"}, {"a_b", "c"}}, {{"a", "-c"}, {"a-", "c"}},
        {{"t.1", "x"}, {"t_1", "x"}}, {{"a", "2d-x"}, {"a-", "x"}},
    };
    for (const auto& pair : merged) {
        EXPECT_NE(discovery::unique_id(pair[0].first, pair[0].second),
                  discovery::unique_id(pair[1].first, pair[1].second))
            << pair[0].first << "/" << pair[0].second;
    }
    EXPECT_EQ(discovery::unique_id("ahu1", "setpoint"), "quillon_ahu1--setpoint");
    // The node id is "quillon_" plus the escaped device name.
    EXPECT_EQ(discovery::node_id("AHU-2"), "quillon_AHU-2d2");

    // The whole payload is the same from one run to the next, and names with other
    // characters still give safe topic levels.
    Parameter p = channel("t.1", 2, false);
    p.topic_out = "/devices/Котёл/controls/t.1";
    // A non-ASCII device name and a channel name containing '.', with a gateway topic "/gw", run
    // twice with the same inputs.
    const discovery::DeviceInfo device{"Котёл", 7};
    const auto first = discovery::entities(device, p, "percent", {"/gw"});
    const auto second = discovery::entities(device, p, "percent", {"/gw"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].topic, second[0].topic);
    // Comparing the dumped text checks that key order is the same as well as every value.
    EXPECT_EQ(first[0].payload.dump(), second[0].payload.dump());
    // The topic levels use the escaped ids, while the name fields below keep the raw text.
    EXPECT_EQ(first[0].topic,
              "homeassistant/number/quillon_-d0-9a-d0-be-d1-82-d1-91-d0-bb/t-2e1/config");
    EXPECT_EQ(first[0].payload.at("name"), "t.1");
    EXPECT_EQ(first[0].payload.at("device").at("name"), "Котёл");
}

}  // namespace
