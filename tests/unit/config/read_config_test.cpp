/*
 * Checks read_config, which reads a JSON configuration file into Settings, switches the cache and
 * log paths to ones named after the BACnet interface, and builds or reuses a SQLite cache of
 * devices and channels through DatabaseBacnet. Each test edits a complete configuration, has the
 * fixture write it into a temporary directory, and captures standard output to collect the console
 * messages as "logger level message". A result is judged by the returned flag, which asks for the
 * reading to be repeated, by the Settings and paths left behind, and by SQL queries on the cache
 * file. Readings start from the fixture's settings and paths, so a test that assigns them carries
 * one reading's state into the next.
 */
#include "config/read_config.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// A complete configuration: one BACnet port, devices AHU (7) and FCU (8) of class "ahu",
// one channel group for that class.
json base_config() {
    // Parsed anew on each call, so every test edits its own copy; the class "ahu" ties both
    // devices to the one group, and the scale 1.5 shows up later as "1.500000" in channel
    // contexts.
    return json::parse(R"({
      "log": {"is_debug": true},
      "mqtt": {"url": "broker.local", "port": 1884, "username": "u", "password": "p"},
      "ports": [{
        "connection": {"type": "bacnet", "enabled": true, "bacnet_iface": "veth1",
                       "poll_interval": 5000, "timeout": 3000, "timeout_tsm": 1000, "delay": 200},
        "devices": [{"name": "AHU", "sid": 7, "cname": "ahu"},
                    {"name": "FCU", "sid": 8, "cname": "ahu"}],
        "parameters": [{"cname": "ahu", "config": {"channels": [
          {"name": "t1", "object_number": 3, "scale": 1.5, "value_type": "analog-input",
           "tag": "real"}
        ]}}]
      }]
    })");
}

// Both helpers return references into the given object, so edits land in it; on a non-const
// nlohmann::json, operator[] adds a key that is absent, so applying them to a config without these
// paths creates them.
json& port0(json& config) { return config["ports"][0]; }
json& channels(json& config) { return port0(config)["parameters"][0]["config"]["channels"]; }

// What one reading leaves: the returned flag, the console lines, and the settings and paths that
// read_config received by reference.
struct Outcome {
    // The value read_config returns; the tests expect true when the reading has to be repeated
    // later, e.g. after a missing section or a refused value.
    bool again = false;
    std::vector<std::string> messages;  // "level message" as written on the console
    Settings settings;
    std::string db_path;
    std::string log_path;
};

class ReadConfigTest : public ::testing::Test {
  protected:
    // Console messages come from loggers named config and cache; dropping every registered spdlog
    // logger after each test leaves none behind for the next one.
    void TearDown() override { spdlog::drop_all(); }

    std::string config_path() const { return (dir.path() / "quillon.json").string(); }
    // The per-interface cache file: the {0} of the database template in `names` filled with the
    // interface, veth1 being the one base_config names.
    std::string db_file(const std::string& iface = "veth1") const {
        return (dir.path() / "db" / ("quillon_" + iface + ".db")).string();
    }

    // The inner block closes the stream, so the text is on disk before read_config opens the file.
    Outcome read_text(const std::string& text) {
        { std::ofstream(config_path()) << text; }
        return read_file(config_path());
    }
    Outcome read(const json& config) { return read_text(config.dump()); }

    // Starts from copies of the fixture's settings and paths because read_config updates them in
    // place; a test that assigns `settings` thus hands an earlier reading's state to the next one.
    Outcome read_file(const std::string& path) {
        Outcome out;
        out.settings = settings;
        out.db_path = db_path;
        out.log_path = log_path;
        ::testing::internal::CaptureStdout();
        // Standard output is captured around this call alone, so exactly this reading's console
        // lines are collected.
        out.again = read_config(out.settings, path, out.db_path, out.log_path, cache, names);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // A console line is a bracketed millisecond timestamp, the logger name, the level, then
        // the text; e.g. "[<timestamp>] [config] [error] X" becomes "config error X".
        static const std::regex line(
            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(config|cache)\] \[(\w+)\] (.*))");
        std::istringstream lines(printed);
        for (std::string l; std::getline(lines, l);) {
            std::smatch m;
            // A console line of any other shape fails the test and is printed with the failure.
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            out.messages.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
        }
        return out;
    }

    using Rows = test_support::Rows;
    // Reads the cache of the given interface; cells come back as strings, with std::nullopt where
    // a test expects SQL NULL.
    Rows rows(const std::string& sql, const std::string& iface = "veth1") const {
        return test_support::query_rows(db_file(iface), sql);
    }

    // dir comes first because names, db_path and log_path below are built from its path, and
    // members are initialised in declaration order.
    test_support::TempDir dir;
    // Templates for the per-interface cache, the per-interface log and the default log, with {0}
    // standing for the interface.
    FileNames names{(dir.path() / "db" / "quillon_{0}.db").string(),
                    (dir.path() / "log" / "quillon_{0}.log").string(),
                    (dir.path() / "log" / "quillon.log").string()};
    Settings settings;
    // The cache path before any reading; read_config switches it to the per-interface file once
    // the port section is taken, and a type error before then deletes this file instead.
    std::string db_path = (dir.path() / "db" / "quillon.db").string();
    // Starting at the default log lets read_config replace it with the per-interface log; a path
    // chosen otherwise is kept.
    std::string log_path = names.default_log;
    DatabaseBacnet cache;

    // Only the cache directory is created; the log paths are compared as strings.
    void SetUp() override { fs::create_directories(dir.path() / "db"); }
};

TEST_F(ReadConfigTest, ACompleteFileFillsSettingsPathsAndCache) {
    const Outcome out = read(base_config());
    // No retry flag and no console line is what a fully accepted file gives.
    EXPECT_FALSE(out.again);
    EXPECT_THAT(out.messages, IsEmpty());
    const Settings& s = out.settings;
    EXPECT_FALSE(s.invalid);
    EXPECT_TRUE(s.is_debug);
    EXPECT_EQ(s.mqtt_host, "broker.local");
    EXPECT_EQ(s.mqtt_port, 1884);
    EXPECT_EQ(s.mqtt_username, "u");
    EXPECT_EQ(s.mqtt_password, "p");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.poll_interval, 5000u);
    EXPECT_EQ(s.timeout, 3000u);
    EXPECT_EQ(s.timeout_tsm, 1000u);
    EXPECT_EQ(s.delay, 200u);
    EXPECT_EQ(s.connection_type, "bacnet");
    EXPECT_EQ(s.bacnet_iface, "veth1");
    // db_update is absent from base_config, so this is its default.
    EXPECT_TRUE(s.db_update);
    // Both paths now carry the interface veth1.
    EXPECT_EQ(out.db_path, db_file());
    EXPECT_EQ(out.log_path, (dir.path() / "log" / "quillon_veth1.log").string());

    // Devices are stored under their sid with active 0; each channel gets read_only 1 and property
    // 85 when the file gives neither, and three topics under /devices/<device>/controls/<channel>.
    EXPECT_EQ(rows("SELECT id, active, name FROM devices ORDER BY id"),
              (Rows{{"7", "0", "AHU"}, {"8", "0", "FCU"}}));
    // One group serves both devices, each with its own name in the topics.
    EXPECT_EQ(
        rows("SELECT device, name, instance, object_name, object_type, tag, read_only, "
             "property, topic_out, topic_in, topic_error FROM objects ORDER BY id"),
        (Rows{{"7", "t1", "3", "analog-input", "0", "real", "1", "85", "/devices/AHU/controls/t1",
               "/devices/AHU/controls/t1/on", "/devices/AHU/controls/t1/meta/error"},
              {"8", "t1", "3", "analog-input", "0", "real", "1", "85", "/devices/FCU/controls/t1",
               "/devices/FCU/controls/t1/on", "/devices/FCU/controls/t1/meta/error"}}));
}

// Failures that stop the reading: their message, whether `settings` is reset and whether
// the reading is to be repeated.
TEST_F(ReadConfigTest, FailuresOfTheFileAndItsSections) {
    // One failure: an edit of the complete file, the expected console lines, the expected flag,
    // and whether the reset of the settings is checked.
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::vector<std::string> messages;
        bool again;
        bool reset;
    };
    // Builds an edit that removes one key from the first port's connection.
    const auto erase = [](const char* key) {
        return [key](json& c) { port0(c)["connection"].erase(key); };
    };
    // The first two cases fail before a bacnet port is taken and keep the values already read; the
    // others fail inside that port and reset the settings.
    const Case cases[] = {
        {"no ports",
         [](json& c) { c.erase("ports"); },
         {"config error Данные отсутствуют : read_config : ports"},
         true,
         false},
        {"type in other case",
         [](json& c) {
             // The type is matched with its case, so neither "BacNet" nor "Bacnet" is taken, and
             // entries without a connection or not an object are passed over silently, leaving a
             // single error line.
             port0(c)["connection"]["type"] = "BacNet";
             c["ports"].push_back(json{{"connection", {{"type", "Bacnet"}}}});
             c["ports"].push_back(json{{"no-connection", 1}});
             c["ports"].push_back("not an object");
         },
         {"config error ports : connection : модуль BacNet не найден"},
         true,
         false},
        {"no enabled",
         erase("enabled"),
         {"config error Данные отсутствуют : ports : connection : enabled"},
         true,
         true},
        {"no poll_interval",
         erase("poll_interval"),
         {"config error Данные отсутствуют : ports : connection : poll_interval"},
         true,
         true},
        {"no timeout",
         erase("timeout"),
         {"config error Данные отсутствуют : ports : connection : timeout"},
         true,
         true},
        {"no timeout_tsm",
         erase("timeout_tsm"),
         {"config error Данные отсутствуют : ports : connection : timeout_tsm"},
         true,
         true},
        {"no delay",
         erase("delay"),
         {"config error Данные отсутствуют : ports : connection : delay"},
         true,
         true},
        {"no devices",
         [](json& c) { port0(c).erase("devices"); },
         {"config error Данные отсутствуют : ports : devices"},
         true,
         true},
        {"no parameters",
         [](json& c) { port0(c).erase("parameters"); },
         {"config error Данные отсутствуют : ports : parameters"},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        c.edit(config);
        const Outcome out = read(config);
        // Every case here asks for a retry and marks the settings invalid.
        EXPECT_EQ(out.again, c.again);
        EXPECT_EQ(out.messages, c.messages);
        EXPECT_TRUE(out.settings.invalid);
        // The reset zeroes the broker address, the interface, the switches and the timings, as the
        // values checked below show.
        if (c.reset) {
            EXPECT_EQ(out.settings.mqtt_host, "");
            EXPECT_EQ(out.settings.mqtt_port, 0);
            EXPECT_EQ(out.settings.bacnet_iface, "");
            EXPECT_FALSE(out.settings.enabled);
            EXPECT_FALSE(out.settings.is_debug);
            EXPECT_EQ(out.settings.poll_interval, 0u);
            // reset keeps the credentials and db_update
            EXPECT_EQ(out.settings.mqtt_username, "u");
            EXPECT_EQ(out.settings.mqtt_password, "p");
            EXPECT_TRUE(out.settings.db_update);
        } else {
            // Without a reset the broker host read before the failure stays.
            EXPECT_EQ(out.settings.mqtt_host, "broker.local");
        }
    }
}

// A file that cannot be opened or parsed returns false, so the caller is not asked to read it
// again, yet the settings are still marked invalid and the port disabled.
TEST_F(ReadConfigTest, AnUnreadableOrUnparsableFileLetsTheCallerGoOn) {
    const std::string missing = (dir.path() / "missing.json").string();
    Outcome out = read_file(missing);
    EXPECT_FALSE(out.again);
    // The message names the path that could not be opened.
    EXPECT_THAT(out.messages, ElementsAre("config error Не удалось открыть файл " + missing));
    EXPECT_TRUE(out.settings.invalid);
    EXPECT_FALSE(out.settings.enabled);

    // The place as line and column, and the parser's reason without the text it read.
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"",
         "строка 1, столбец 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"{\"log\": {} /* comment */ }",
         "строка 1, столбец 12: syntax error while parsing object - invalid literal; expected "
         "'}'"},
        {"{\"log\": {}, // x\n}",
         "строка 1, столбец 13: syntax error while parsing object key - invalid literal; "
         "expected string literal"},
        {"{\"log\": ",
         "строка 1, столбец 9: syntax error while parsing value - unexpected end "
         "of input; expected '[', '{', or a literal"},
        // A number beyond a double is the parser's error too.
        {"{\"log\": {\n  \"is_debug\": 1e4444}}", "строка 2, столбец 20: number overflow parsing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        out = read_text(c.text);
        EXPECT_FALSE(out.again);
        EXPECT_THAT(out.messages,
                    ElementsAre(std::string("config error Ошибка разборки JSON: ") + c.message));
        // A parse failure comes before the cache is built, so no per-interface file appears.
        EXPECT_FALSE(fs::exists(db_file()));
    }

    // Whatever follows the root object is not looked at.
    out = read_text(base_config().dump() + "\n/* trailing */ garbage {");
    EXPECT_FALSE(out.again);
    // Garbage after the root object neither fails the reading nor prints a line.
    EXPECT_THAT(out.messages, IsEmpty());
}

// The console goes to the journal: a typo next to the password must not print it.
TEST_F(ReadConfigTest, AParseErrorNeverShowsTheTextItWasReading) {
    struct Case {
        const char* what;
        std::string broken_line;  // line 3 of the file
        const char* secret;       // what the parser had read when it stopped
        const char* message;
    };
    const Case cases[] = {
        {"no closing quote", R"("password": "Pa55-w0rd,)", "Pa55",
         "строка 3, столбец 26: syntax error while parsing value - invalid string: control "
         "character U+000A (LF) must be escaped to \\u000A or \\n"},
        {"bad escape", R"("password": "Pa55-w0rd\q",)", "Pa55",
         "строка 3, столбец 26: syntax error while parsing value - invalid string: forbidden "
         "character after backslash"},
        {"not quoted", R"("password": tPa55-w0rd,)", "tP",
         "строка 3, столбец 16: syntax error while parsing value - invalid literal"},
        {"bad number", R"("password": 1234-w0rd,)", "1234",
         "строка 3, столбец 20: syntax error while parsing object - invalid number; expected "
         "digit after '-'; expected '}'"},
        {"too large a number", R"("password": 12345e999999,)", "12345",
         "строка 3, столбец 26: number overflow parsing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four lines: the log section, the start of mqtt with a username, the broken line, and a
        // closing line with a url.
        const Outcome out = read_text("{\"log\": {},\n \"mqtt\": {\"username\": \"u\",\n  " +
                                      c.broken_line + "\n  \"url\": \"x\"}}\n");
        EXPECT_FALSE(out.again);
        EXPECT_THAT(out.messages,
                    ElementsAre(std::string("config error Ошибка разборки JSON: ") + c.message));
        // Each message must lack the text read so far and the "last read" part that nlohmann::json
        // adds to its own parse messages to quote that text.
        for (const std::string& m : out.messages) {
            EXPECT_EQ(m.find(c.secret), std::string::npos) << m;
            EXPECT_EQ(m.find("last read"), std::string::npos) << m;
        }
    }
}

// The request timer of the protocol layer counts "delay" in 16 bits: a larger value, or
// one that does not fit the field at all, is a configuration error retried like the others.
TEST_F(ReadConfigTest, ADelayBeyondSixteenBitsIsRefused) {
    struct Case {
        json delay;
        std::optional<std::uint64_t> accepted;  // nullopt: refused
    };
    // Taken are 0 to 65535 (2^16 - 1), a whole number written as a float included; 65536, values
    // beyond 32 bits, negatives and fractions are refused.
    const Case cases[] = {
        {0, 0},
        {65535, 65535},
        {100.0, 100},
        {65536, std::nullopt},
        {4294967296ULL, std::nullopt},  // was cut to 0
        {4294967295ULL, std::nullopt},
        {-1, std::nullopt},  // was 4294967295
        {1e10, std::nullopt},
        {-0.5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay.dump());
        json config = base_config();
        port0(config)["connection"]["delay"] = c.delay;
        const Outcome out = read(config);
        // An accepted delay is stored as given, with no message and no retry.
        if (c.accepted) {
            EXPECT_FALSE(out.again);
            EXPECT_THAT(out.messages, IsEmpty());
            EXPECT_EQ(out.settings.delay, *c.accepted);
        } else {
            EXPECT_TRUE(out.again);
            // The refusal quotes the value as its JSON dump and states the allowed range in
            // milliseconds.
            EXPECT_THAT(out.messages,
                        ElementsAre("config error Недопустимое значение : ports : connection : "
                                    "delay : " +
                                    c.delay.dump() + " (допустимо от 0 до 65535 мс)"));
            EXPECT_TRUE(out.settings.invalid);
            // A refusal resets the settings, so the delay reads 0 and the port is disabled.
            EXPECT_EQ(out.settings.delay, 0u);
            EXPECT_FALSE(out.settings.enabled);
        }
    }
}

// The other timings fit 32 bits; a negative or fractional-beyond-range one is no timing.
TEST_F(ReadConfigTest, TimingsAndTheBrokersPortOutOfRangeAreRefused) {
    struct Case {
        const char* key;
        json value;
        const char* message;  // empty: accepted
    };
    // The three connection timings take 0 to 4294967295 (2^32 - 1), and the JSON dump prints 1e10
    // as 10000000000.0; the broker's port takes 1 to 65535, so 0 and a fraction such as 1883.5 are
    // refused.
    const Case cases[] = {
        {"poll_interval", 4294967295ULL, ""},
        {"poll_interval", -1,
         "Недопустимое значение : ports : connection : poll_interval : -1 (допустимо от 0 до "
         "4294967295 мс)"},
        {"timeout", 1e10,
         "Недопустимое значение : ports : connection : timeout : 10000000000.0 (допустимо от 0 "
         "до 4294967295 мс)"},
        {"timeout_tsm", 4294967296ULL,
         "Недопустимое значение : ports : connection : timeout_tsm : 4294967296 (допустимо от 0 "
         "до 4294967295 мс)"},
        {"port", 8883, ""},
        {"port", -1, "Недопустимое значение : mqtt : port : -1 (допустимо от 1 до 65535)"},
        {"port", 0, "Недопустимое значение : mqtt : port : 0 (допустимо от 1 до 65535)"},
        {"port", 65536, "Недопустимое значение : mqtt : port : 65536 (допустимо от 1 до 65535)"},
        {"port", 1883.5, "Недопустимое значение : mqtt : port : 1883.5 (допустимо от 1 до 65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        json config = base_config();
        // The key "port" alone belongs to the mqtt section; the other keys sit in the first port's
        // connection.
        if (std::string_view(c.key) == "port") {
            config["mqtt"]["port"] = c.value;
        } else {
            port0(config)["connection"][c.key] = c.value;
        }
        const Outcome out = read(config);
        // Testing the first character for zero is how an empty message, an accepted value, is
        // recognised.
        if (*c.message == 0) {
            EXPECT_FALSE(out.again);
            EXPECT_THAT(out.messages, IsEmpty());
        } else {
            EXPECT_TRUE(out.again);
            EXPECT_THAT(out.messages, ElementsAre(std::string("config error ") + c.message));
            EXPECT_TRUE(out.settings.invalid);
        }
    }
}

// Values of the wrong JSON type: the library's type error, the cache file deleted, retry.
TEST_F(ReadConfigTest, TypeErrorsDeleteTheCacheAndRetry) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        bool cache_was_created;  // the error came after the rebuild had started
    };
    // Cases whose flag is false fail before the device and channel pass; those with true fail on a
    // device or channel entry.
    const Case cases[] = {
        {"root not an object", [](json& c) { c = json::array({c}); }, false},
        {"log missing", [](json& c) { c.erase("log"); }, false},
        {"log not an object", [](json& c) { c["log"] = true; }, false},
        {"mqtt not an object", [](json& c) { c["mqtt"] = "localhost"; }, false},
        {"enabled as a string", [](json& c) { port0(c)["connection"]["enabled"] = "yes"; }, false},
        {"sid as a string", [](json& c) { port0(c)["devices"][0]["sid"] = "7"; }, true},
        {"channel as a string", [](json& c) { channels(c).push_back("t2"); }, true},
        {"on_read entry not an object",
         [](json& c) { channels(c)[0]["on_read"] = json::array({1}); }, true},
        {"scale as a string", [](json& c) { channels(c)[0]["scale"] = "1.5"; }, true},
        {"tls not an object", [](json& c) { c["mqtt"]["tls"] = "on"; }, false},
        {"tls ca_file as a number",
         [](json& c) {
             c["mqtt"]["tls"] = {{"ca_file", 1}};
         },
         false},
        {"verify_hostname as a string",
         [](json& c) {
             c["mqtt"]["tls"] = {{"ca_dir", "/"}, {"verify_hostname", "no"}};
         },
         false},
        {"availability_topic as a number", [](json& c) { c["mqtt"]["availability_topic"] = 1; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A cache left by an earlier run under the per-interface name.
        { std::ofstream(db_file()) << "old"; }
        json config = base_config();
        c.edit(config);
        const Outcome out = read(config);
        // A type error always asks for a retry.
        EXPECT_TRUE(out.again);
        ASSERT_FALSE(out.messages.empty());
        // The last line wraps the library's type error in the generic message; lines before it, if
        // any, are not checked.
        EXPECT_THAT(out.messages.back(),
                    StartsWith("config error Неизвестная ошибка : [json.exception.type_error."));
        // Only where the rebuild had started is the old per-interface file expected to be gone;
        // the other cases leave it unchecked.
        if (c.cache_was_created) {
            EXPECT_FALSE(fs::exists(db_file()));
        }
    }
    // Before the port section is accepted the initial cache path is the one deleted.
    { std::ofstream(db_path) << "old"; }
    { std::ofstream(db_file()) << "old"; }
    json config = base_config();
    config["log"] = 1;
    EXPECT_TRUE(read(config).again);
    EXPECT_FALSE(fs::exists(db_path));
    // The per-interface file survives because the failing "log" section comes before the port
    // section names the interface.
    EXPECT_TRUE(fs::exists(db_file()));
}

// Incomplete entries are reported with their context and skipped; the reading goes on.
TEST_F(ReadConfigTest, IncompleteEntriesAreNamedBySomeContext) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::vector<std::string> messages;
        std::size_t objects;  // rows in the cache afterwards
    };
    // Each message names the missing keys first and then the values present as context, e.g. a
    // device without cname gives "cname : AHU : 7"; scales are printed with six decimals, so 1.5
    // appears as 1.500000 and -0.25 as -0.250000.
    const Case cases[] = {
        {"device without cname",
         [](json& c) { port0(c)["devices"][0].erase("cname"); },
         {"config error Данные отсутствуют : cname : AHU : 7"},
         1},
        {"device without name and sid",
         [](json& c) {
             port0(c)["devices"][0].erase("name");
             port0(c)["devices"][0].erase("sid");
         },
         {"config error Данные отсутствуют : sid : name : ahu"},
         1},
        {"device not an object",
         [](json& c) { port0(c)["devices"][0] = 5; },
         {"config error Данные отсутствуют : cname : sid : name"},
         1},
        {"channel without scale and tag",
         [](json& c) {
             // A channel fault is reported once for each device of the class, hence every message
             // twice, and with the only channel skipped no object is left.
             channels(c)[0].erase("scale");
             channels(c)[0].erase("tag");
         },
         {"config error Данные отсутствуют : tag : scale : t1 : 3 : analog-input",
          "config error Данные отсутствуют : tag : scale : t1 : 3 : analog-input"},
         0},
        {"channel without name, numeric type",
         [](json& c) {
             channels(c)[0].erase("name");
             channels(c)[0]["value_type"] = 8;
             channels(c)[0]["scale"] = -0.25;
         },
         {"config error Данные отсутствуют : name : 3 : -0.250000 : 8 : real",
          "config error Данные отсутствуют : name : 3 : -0.250000 : 8 : real"},
         0},
        {"channel without object_number and value_type",
         [](json& c) {
             channels(c)[0].erase("object_number");
             channels(c)[0].erase("value_type");
         },
         {"config error Данные отсутствуют : value_type : object_number : t1 : 1.500000 : real",
          "config error Данные отсутствуют : value_type : object_number : t1 : 1.500000 : real"},
         0},
        {"group faults, reported for each complete device",
         [](json& c) {
             // Per device the five faulty groups give five messages and the one of class "other"
             // none, ten in all; the valid first group still gives one object per device, two in
             // all.
             json& groups = port0(c)["parameters"];
             groups.push_back("not an object");
             groups.push_back({{"config", {}}});
             groups.push_back({{"cname", "ahu"}});
             groups.push_back({{"cname", "ahu"}, {"config", 3}});
             groups.push_back({{"cname", "ahu"}, {"config", {{"other", 1}}}});
             groups.push_back({{"cname", "other"}});  // another class: silently passed over
         },
         {"config error Данные отсутствуют : ports : parameters : cname",
          "config error Данные отсутствуют : ports : parameters : cname",
          "config error Данные отсутствуют : ports : parameters : config",
          "config error Данные отсутствуют : ports : parameters : config : channels",
          "config error Данные отсутствуют : ports : parameters : config : channels",
          "config error Данные отсутствуют : ports : parameters : cname",
          "config error Данные отсутствуют : ports : parameters : cname",
          "config error Данные отсутствуют : ports : parameters : config",
          "config error Данные отсутствуют : ports : parameters : config : channels",
          "config error Данные отсутствуют : ports : parameters : config : channels"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        c.edit(config);
        const Outcome out = read(config);
        // Incomplete entries never ask for a retry.
        EXPECT_FALSE(out.again);
        EXPECT_EQ(out.messages, c.messages);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM objects")[0][0], std::to_string(c.objects));
    }
}

TEST_F(ReadConfigTest, ChannelsBecomeParametersWithTheirTopics) {
    json config = base_config();
    // A device whose class has no group is stored without objects.
    port0(config)["devices"].push_back({{"name", "Lonely"}, {"sid", 9}, {"cname", "none"}});
    json& ch = channels(config);
    // On the first channel a given property and read_only replace their defaults, and an empty tag
    // is stored as NULL.
    ch[0]["property"] = 77;
    ch[0]["read_only"] = false;
    ch[0]["tag"] = "";
    // Of on_read, only entries with a string topic and a converter_read are kept, an empty
    // converter included: here "f" and "k", not "skipped" nor the numeric topic.
    ch.push_back({{"name", "conv"},
                  {"object_number", 1},
                  {"scale", 1},
                  {"value_type", "Analog-Input"},
                  {"tag", "real"},
                  {"on_read",
                   {{{"topic", "f"}, {"converter_read", "value * 9 / 5 + 32"}},
                    {{"topic", "skipped"}},
                    {{"topic", 5}, {"converter_read", "x"}},
                    {{"topic", "k"}, {"converter_read", ""}}}}});
    // An on_read list without a usable entry.
    ch.push_back({{"name", "none"},
                  {"object_number", 2},
                  {"scale", 1},
                  {"value_type", 8},
                  {"tag", "real"},
                  {"on_read", {{{"converter_read", "x"}}}}});
    // The numeric types 100 and 200 get the object names checked below; the text "no-such-type" is
    // kept as the name, with type 0.
    ch.push_back({{"name", "reserved"},
                  {"object_number", 3},
                  {"scale", 1},
                  {"value_type", 100},
                  {"tag", "real"}});
    ch.push_back({{"name", "vendor"},
                  {"object_number", 4},
                  {"scale", 1},
                  {"value_type", 200},
                  {"tag", "real"}});
    ch.push_back({{"name", "unknown"},
                  {"object_number", 5},
                  {"scale", 1},
                  {"value_type", "no-such-type"},
                  {"tag", "real"}});
    const Outcome out = read(config);
    EXPECT_FALSE(out.again);
    EXPECT_THAT(out.messages, IsEmpty());

    EXPECT_EQ(rows("SELECT id, name FROM devices WHERE id = 9"), (Rows{{"9", "Lonely"}}));
    // A channel with usable on_read entries gets no plain value topic (NULL), one whose on_read
    // has none gets an empty topic, and the others keep /devices/<device>/controls/<name>.
    EXPECT_EQ(
        rows("SELECT name, object_name, object_type, tag, read_only, property, topic_out "
             "FROM objects WHERE device = 7 ORDER BY id"),
        (Rows{
            {"t1", "analog-input", "0", std::nullopt, "0", "77", "/devices/AHU/controls/t1"},
            {"conv", "Analog-Input", "0", "real", "1", "85", std::nullopt},
            // on_read without a usable entry: no value topic and no converted topic
            {"none", "device", "8", "real", "1", "85", ""},
            {"reserved", "Reserved for Use by ASHRAE", "100", "real", "1", "85",
             "/devices/AHU/controls/reserved"},
            {"vendor", "Vendor Proprietary Value", "200", "real", "1", "85",
             "/devices/AHU/controls/vendor"},
            {"unknown", "no-such-type", "0", "real", "1", "85", "/devices/AHU/controls/unknown"}}));
    // Each kept on_read entry becomes a topic of its own, the channel name and the entry's topic
    // joined by an underscore under the device's controls.
    EXPECT_EQ(rows("SELECT t.topic, t.converter_read FROM topics_out t JOIN objects o ON "
                   "o.id = t.object_id WHERE o.device = 8 ORDER BY t.rowid"),
              (Rows{{"/devices/FCU/controls/conv_f", "value * 9 / 5 + 32"},
                    {"/devices/FCU/controls/conv_k", ""}}));
    // Two kept entries for each of the two devices.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM topics_out")[0][0], "4");
}

TEST_F(ReadConfigTest, DefaultsOfOptionalKeys) {
    json config = base_config();
    config.erase("mqtt");
    // log must stay an object even when empty, since a missing or non-object log is a type error.
    config["log"] = json::object();
    port0(config)["connection"].erase("bacnet_iface");
    port0(config)["connection"].erase("db_update");
    const Outcome out = read(config);
    EXPECT_FALSE(out.again);
    // Without mqtt the broker is localhost on port 1883 with empty credentials.
    EXPECT_EQ(out.settings.mqtt_host, "localhost");
    EXPECT_EQ(out.settings.mqtt_port, 1883);
    EXPECT_EQ(out.settings.mqtt_username, "");
    EXPECT_EQ(out.settings.mqtt_password, "");
    EXPECT_FALSE(out.settings.is_debug);
    // Without bacnet_iface the interface is eth0, and the cache file is named after it.
    EXPECT_EQ(out.settings.bacnet_iface, "eth0");
    EXPECT_TRUE(out.settings.db_update);
    EXPECT_EQ(out.db_path, db_file("eth0"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM objects", "eth0")[0][0], "2");
}

// "mqtt" → "tls" and "availability_topic": off when absent, every key taken when given.
TEST_F(ReadConfigTest, TlsAndAvailabilityOfTheBrokerLink) {
    const std::string ca = (dir.path() / "ca.pem").string();
    const std::string certs = (dir.path() / "certs").string();
    const std::string cert = (dir.path() / "client.pem").string();
    const std::string key = (dir.path() / "client.key").string();
    fs::create_directories(certs);
    // The files exist so the checks that reject missing files let these paths through.
    for (const std::string& f : {ca, cert, key}) std::ofstream(f) << "pem";

    struct Case {
        const char* what;
        json mqtt_extra;
        std::optional<MqttTls> tls;
        std::string availability;
    };
    // Empty paths count as absent, and verify_hostname is true unless set false.
    const Case cases[] = {
        {"neither", json::object(), std::nullopt, ""},
        {"everything",
         {{"tls",
           {{"ca_file", ca},
            {"ca_dir", certs},
            {"cert_file", cert},
            {"key_file", key},
            {"verify_hostname", false}}},
          {"availability_topic", "/devices/quillon/meta/availability"}},
         MqttTls{ca, certs, cert, key, false},
         "/devices/quillon/meta/availability"},
        {"a CA directory alone, host name verified by default",
         {{"tls", {{"ca_dir", certs}}}},
         MqttTls{"", certs, "", "", true},
         ""},
        {"empty paths count as absent, an empty topic is off",
         {{"tls", {{"ca_file", ca}, {"ca_dir", ""}, {"cert_file", ""}, {"key_file", ""}}},
          {"availability_topic", ""}},
         MqttTls{ca, "", "", "", true},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        // update merges the extra keys into base_config's mqtt section.
        config["mqtt"].update(c.mqtt_extra);
        const Outcome out = read(config);
        EXPECT_FALSE(out.again);
        EXPECT_THAT(out.messages, IsEmpty());
        ASSERT_EQ(out.settings.mqtt_tls.has_value(), c.tls.has_value());
        if (c.tls) {
            EXPECT_EQ(out.settings.mqtt_tls->ca_file, c.tls->ca_file);
            EXPECT_EQ(out.settings.mqtt_tls->ca_dir, c.tls->ca_dir);
            EXPECT_EQ(out.settings.mqtt_tls->cert_file, c.tls->cert_file);
            EXPECT_EQ(out.settings.mqtt_tls->key_file, c.tls->key_file);
            EXPECT_EQ(out.settings.mqtt_tls->verify_hostname, c.tls->verify_hostname);
        }
        EXPECT_EQ(out.settings.mqtt_availability_topic, c.availability);
        // The cache is still built with both devices.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM devices")[0][0], "2");
    }

    // A reading that finds neither key forgets what an earlier one of the process took.
    json with = base_config();
    with["mqtt"]["tls"] = {{"ca_file", ca}};
    with["mqtt"]["availability_topic"] = "/a";
    // The settings of a reading that took both keys become the start of the next reading, which
    // must clear them.
    settings = read(with).settings;
    const Outcome out = read(base_config());
    EXPECT_FALSE(out.settings.mqtt_tls.has_value());
    EXPECT_EQ(out.settings.mqtt_availability_topic, "");
}

// A TLS section that cannot be used, or a topic that cannot carry a message, makes the
// configuration unusable before the cache is touched: one message, read again later.
TEST_F(ReadConfigTest, UnusableTlsOrAvailabilityIsRetried) {
    const std::string ca = (dir.path() / "ca.pem").string();
    const std::string certs = (dir.path() / "certs").string();
    const std::string missing = (dir.path() / "missing.pem").string();
    fs::create_directories(certs);
    // ca.pem is a plain file and certs a directory, so each can be offered as the wrong kind.
    std::ofstream(ca) << "pem";

    struct Case {
        const char* what;
        json mqtt_extra;
        std::string message;
    };
    // Either a CA file or a CA directory is needed, a certificate and a key only together; each
    // named file or directory must open as that kind; a topic with a wildcard or a NUL is refused.
    const Case cases[] = {
        {"no CA at all", {{"tls", json::object()}}, "Данные отсутствуют : mqtt : tls : ca_file"},
        {"empty CA paths",
         {{"tls", {{"ca_file", ""}, {"ca_dir", ""}, {"verify_hostname", true}}}},
         "Данные отсутствуют : mqtt : tls : ca_file"},
        {"certificate without key",
         {{"tls", {{"ca_file", ca}, {"cert_file", ca}}}},
         "Данные отсутствуют : mqtt : tls : key_file"},
        {"key without certificate",
         {{"tls", {{"ca_file", ca}, {"key_file", ca}}}},
         "Данные отсутствуют : mqtt : tls : cert_file"},
        {"CA file missing",
         {{"tls", {{"ca_file", missing}}}},
         "Не удалось открыть файл " + missing + " (mqtt : tls : ca_file)"},
        {"CA file is a directory",
         {{"tls", {{"ca_file", certs}}}},
         "Не удалось открыть файл " + certs + " (mqtt : tls : ca_file)"},
        {"CA directory is a file",
         {{"tls", {{"ca_dir", ca}}}},
         "Не удалось открыть каталог " + ca + " (mqtt : tls : ca_dir)"},
        {"CA directory missing",
         {{"tls", {{"ca_file", ca}, {"ca_dir", missing}}}},
         "Не удалось открыть каталог " + missing + " (mqtt : tls : ca_dir)"},
        {"certificate missing",
         {{"tls", {{"ca_file", ca}, {"cert_file", missing}, {"key_file", ca}}}},
         "Не удалось открыть файл " + missing + " (mqtt : tls : cert_file)"},
        {"key missing",
         {{"tls", {{"ca_file", ca}, {"cert_file", ca}, {"key_file", missing}}}},
         "Не удалось открыть файл " + missing + " (mqtt : tls : key_file)"},
        {"availability topic with a wildcard",
         {{"availability_topic", "/devices/+/meta"}},
         "Недопустимый топик /devices/+/meta (mqtt : availability_topic)"},
        {"availability topic with a NUL",
         {{"availability_topic", std::string("/a\0b", 5)}},
         "Недопустимый топик " + std::string("/a\0b", 5) + " (mqtt : availability_topic)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        config["mqtt"].update(c.mqtt_extra);
        const Outcome out = read(config);
        // Each refusal asks for a retry, marks the settings invalid and disables the port.
        EXPECT_TRUE(out.again);
        EXPECT_THAT(out.messages, ElementsAre("config error " + c.message));
        EXPECT_TRUE(out.settings.invalid);
        EXPECT_FALSE(out.settings.enabled);
        // No cache file appears, since these checks come before the cache.
        EXPECT_FALSE(fs::exists(db_file()));
    }
}

// "mqtt" → "discovery": off when absent; "homeassistant" keeps the list of discovery topics
// beside the per-interface cache and names this file for the channels' units (also when the
// cache of an earlier run is reused); any other value is retried like a bad topic.
TEST_F(ReadConfigTest, DiscoveryOfTheFrontEnds) {
    // Without the key discovery stays off.
    const Outcome off = read(base_config());
    EXPECT_FALSE(off.again);
    EXPECT_FALSE(off.settings.discovery.has_value());

    // The first round builds the cache; with db_update false the second reuses that file, and the
    // discovery paths are set in both.
    for (const bool db_update : {true, false}) {
        SCOPED_TRACE(db_update ? "cache rebuilt" : "cache reused");
        json config = base_config();
        config["mqtt"]["discovery"] = "homeassistant";
        port0(config)["connection"]["db_update"] = db_update;
        const Outcome out = read(config);
        EXPECT_FALSE(out.again);
        EXPECT_THAT(out.messages, IsEmpty());
        ASSERT_TRUE(out.settings.discovery.has_value());
        // The discovery list sits in the cache directory, named after the interface with the
        // .discovery suffix.
        EXPECT_EQ(out.settings.discovery->state_path,
                  (dir.path() / "db" / "quillon_veth1.discovery").string());
        EXPECT_EQ(out.settings.discovery->config_path, config_path());
    }

    // A later reading without the key forgets it.
    settings = read([&] {
                   json c = base_config();
                   c["mqtt"]["discovery"] = "homeassistant";
                   return c;
               }())
                   .settings;
    EXPECT_FALSE(read(base_config()).settings.discovery.has_value());

    struct Case {
        const char* what;
        json value;
        std::string shown;
    };
    // Only the exact lowercase value is taken; the message shows the value as its JSON dump,
    // strings in quotes.
    const Case cases[] = {
        {"another front end", "openhab", "\"openhab\""},
        {"another letter case", "HomeAssistant", "\"HomeAssistant\""},
        {"empty", "", "\"\""},
        {"a boolean", true, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        config["mqtt"]["discovery"] = c.value;
        // The cache of earlier readings is removed so the check below shows the refusal came
        // before any cache was built.
        fs::remove(db_file());
        const Outcome out = read(config);
        EXPECT_TRUE(out.again);
        EXPECT_THAT(out.messages,
                    ElementsAre("config error Недопустимое значение : mqtt : discovery : " +
                                c.shown + " (допустимо homeassistant)"));
        EXPECT_FALSE(out.settings.discovery.has_value());
        EXPECT_FALSE(fs::exists(db_file()));
    }
}

TEST_F(ReadConfigTest, OnlyTheFirstBacnetSectionIsRead) {
    json config = base_config();
    // second is a copy of the first port with another interface and without enabled.
    json second = port0(config);
    second["connection"]["bacnet_iface"] = "other";
    second["connection"].erase("enabled");  // would fail if it were read
    json modbus = {{"connection", {{"type", "modbus"}}}};
    // A modbus port comes first and is passed over; the first bacnet port is read and the later
    // one never is.
    config["ports"] = json::array({modbus, port0(config), second});
    const Outcome out = read(config);
    EXPECT_FALSE(out.again);
    EXPECT_THAT(out.messages, IsEmpty());
    EXPECT_EQ(out.settings.bacnet_iface, "veth1");
    // No cache named after the second interface is created.
    EXPECT_FALSE(fs::exists(db_file("other")));
}

TEST_F(ReadConfigTest, CacheIsRebuiltOrReusedByDbUpdate) {
    // db_update false and no file: built as if true, and db_update becomes true.
    json config = base_config();
    port0(config)["connection"]["db_update"] = false;
    Outcome out = read(config);
    EXPECT_FALSE(out.again);
    // With no file to reuse the cache is built and db_update is set true.
    EXPECT_TRUE(out.settings.db_update);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM devices")[0][0], "2");

    // db_update false and a file: opened as it is; the devices of the file are not read.
    json later = config;
    port0(config)["devices"] = json::array({{{"name", "New"}, {"sid", 99}, {"cname", "ahu"}}});
    out = read(config);
    EXPECT_FALSE(out.again);
    EXPECT_FALSE(out.settings.db_update);
    // The existing file is opened as it is, so devices 7 and 8 stay and 99 is absent.
    EXPECT_EQ(rows("SELECT id FROM devices ORDER BY id"), (Rows{{"7"}, {"8"}}));

    // db_update true: the old file goes, the new one holds only the file's devices.
    port0(config)["connection"]["db_update"] = true;
    out = read(config);
    EXPECT_FALSE(out.again);
    // The rebuild drops devices 7 and 8.
    EXPECT_EQ(rows("SELECT id FROM devices ORDER BY id"), (Rows{{"99"}}));

    // A first build that fails half way leaves no file: with db_update false the next read,
    // after the file is mended, builds the cache instead of keeping an empty one for good.
    fs::remove(db_file());
    json broken = later;
    // Without parameters the reading fails after the cache build has begun.
    port0(broken).erase("parameters");
    out = read(broken);
    EXPECT_TRUE(out.again);
    // The half-built file is deleted.
    EXPECT_FALSE(fs::exists(db_file()));
    out = read(later);
    EXPECT_FALSE(out.again);
    // The mended file builds the cache with the original devices.
    EXPECT_EQ(rows("SELECT id FROM devices ORDER BY id"), (Rows{{"7"}, {"8"}}));
}

TEST_F(ReadConfigTest, CacheFileFailures) {
    // A "file" that cannot be removed: a directory that is not empty.
    fs::create_directories(fs::path(db_file()) / "inside");
    // The reading fails with one message and asks for a retry.
    Outcome out = read(base_config());
    EXPECT_TRUE(out.again);
    EXPECT_THAT(out.messages, ElementsAre("config error Не удалось удалить базу данных"));
    // This failure does not reset the settings: invalid stays false and the broker host is kept.
    EXPECT_FALSE(out.settings.invalid);  // no reset
    EXPECT_EQ(out.settings.mqtt_host, "broker.local");
    // The directory goes so the next part starts without it.
    fs::remove_all(db_file());

    // A directory that does not exist: the cache reports, then the reader.
    names.database_template = (dir.path() / "missing" / "quillon_{0}.db").string();
    out = read(base_config());
    EXPECT_TRUE(out.again);
    ASSERT_EQ(out.messages.size(), 2u);
    // The cache's own error comes first, then the reader's.
    EXPECT_THAT(out.messages[0], StartsWith("cache error create_database error: "));
    EXPECT_EQ(out.messages[1], "config error Не удалось создать базу данных");
}

TEST_F(ReadConfigTest, TheLogPathFollowsTheInterfaceOnlyWhenNotChosen) {
    // A log path other than the default one of `names`.
    log_path = (dir.path() / "mine.log").string();
    Outcome out = read(base_config());
    // It is kept, while the cache path still follows the interface.
    EXPECT_EQ(out.log_path, (dir.path() / "mine.log").string());
    EXPECT_EQ(out.db_path, db_file());
}

// The real file names, on a configuration that stops before touching the cache.
TEST(ReadConfigPaths, DerivedFromTheInterface) {
    // Without a fixture, the directory, settings, paths and cache are set up here.
    test_support::TempDir dir;
    json config = base_config();
    // Without devices the reading fails inside the port section, after the paths have been
    // switched to the interface.
    port0(config).erase("devices");
    const std::string path = (dir.path() / "q.json").string();
    { std::ofstream(path) << config.dump(); }
    Settings s;
    std::string db_path(paths::kDatabase);
    std::string log_path(paths::kLog);
    DatabaseBacnet cache;
    ::testing::internal::CaptureStdout();
    // This call passes no file names, so the paths below are built from the defaults it started
    // with.
    EXPECT_TRUE(read_config(s, path, db_path, log_path, cache));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(db_path, "/var/morvel/quillon/quillon_veth1.db");
    EXPECT_EQ(log_path, "/var/log/quillon/quillon_veth1.log");
    // No TearDown runs here, so the loggers are dropped by hand.
    spdlog::drop_all();
}

}  // namespace

namespace {

// Live values and control: off unless asked for; out-of-range values are refused like a bad
// timing, with the channel named by its context, and leave no half-filled cache behind.
TEST_F(ReadConfigTest, ChangeOfValuePriorityAndMetaOptions) {
    {
        // With none of the keys given: change of value off, lifetime 300, unconfirmed, no meta
        // topics, and no channel options stored.
        const Outcome out = read(base_config());
        EXPECT_FALSE(out.again);
        EXPECT_FALSE(out.settings.cov);
        EXPECT_EQ(out.settings.cov_lifetime, 300u);
        EXPECT_FALSE(out.settings.cov_confirmed);
        EXPECT_FALSE(out.settings.meta_topics);
        EXPECT_THAT(rows("SELECT COUNT(*) FROM channel_options;"),
                    ElementsAre(Rows::value_type{"0"}));
    }
    {
        // Connection switches and per-channel overrides all given.
        json config = base_config();
        json& connection = port0(config)["connection"];
        connection["cov"] = true;
        connection["cov_lifetime"] = 60;
        connection["cov_confirmed"] = true;
        connection["meta_topics"] = true;
        // The channel sets its own priority and turns change of value off for itself.
        channels(config)[0]["priority"] = 8;
        channels(config)[0]["cov"] = false;
        const Outcome out = read(config);
        EXPECT_FALSE(out.again);
        EXPECT_THAT(out.messages, IsEmpty());
        EXPECT_TRUE(out.settings.cov);
        EXPECT_EQ(out.settings.cov_lifetime, 60u);
        EXPECT_TRUE(out.settings.cov_confirmed);
        EXPECT_TRUE(out.settings.meta_topics);
        // One row per channel of each device: AHU and FCU.
        EXPECT_THAT(rows("SELECT cov, priority FROM channel_options ORDER BY object_id;"),
                    ElementsAre(Rows::value_type{"0", "8"}, Rows::value_type{"0", "8"}));
        // The options also reach the loaded Parameter as set optionals: devices are loaded, then
        // the first device's objects, and both are released again in reverse order.
        cache.loadDevices(DeviceFilter::All);
        ASSERT_FALSE(cache.all_devices.empty());
        cache.loadObjects(cache.all_devices.front());
        ASSERT_EQ(cache.all_devices.front().parameters.size(), 1u);
        const Parameter& p = cache.all_devices.front().parameters.front();
        EXPECT_EQ(p.cov, std::optional<bool>(false));
        EXPECT_EQ(p.priority, std::optional<std::uint8_t>(8));
        cache.releaseObjects(cache.all_devices.front());
        cache.releaseDevices(DeviceFilter::All);
    }
    struct Refused {
        const char* what;
        std::function<void(json&)> edit;
        std::string message;
    };
    // Lifetimes take 1 to 86400 s and switches only JSON booleans, text being refused and quoted;
    // a priority takes 1 to 16 with no fraction; object_number and property take 0 to 4194303
    // (2^22 - 1), value_type 0 to 1023 (2^10 - 1); the sid -1 shows in its device context as
    // 4294967295, read as an unsigned 32-bit number, while the refused value is printed as -1.
    const Refused refused[] = {
        {"lifetime 0", [](json& c) { port0(c)["connection"]["cov_lifetime"] = 0; },
         "Недопустимое значение : ports : connection : cov_lifetime : 0 (допустимо от 1 до "
         "86400 с)"},
        {"lifetime text", [](json& c) { port0(c)["connection"]["cov_lifetime"] = "300"; },
         "Недопустимое значение : ports : connection : cov_lifetime : \"300\" (допустимо от 1 "
         "до 86400 с)"},
        {"cov text", [](json& c) { port0(c)["connection"]["cov"] = "yes"; },
         "Недопустимое значение : ports : connection : cov : \"yes\" (допустимо true или "
         "false)"},
        {"meta number", [](json& c) { port0(c)["connection"]["meta_topics"] = 1; },
         "Недопустимое значение : ports : connection : meta_topics : 1 (допустимо true или "
         "false)"},
        {"priority 0", [](json& c) { channels(c)[0]["priority"] = 0; },
         "Недопустимое значение : t1 : 3 : 1.500000 : analog-input : real : priority : 0 "
         "(допустимо от 1 до 16)"},
        {"priority 17", [](json& c) { channels(c)[0]["priority"] = 17; },
         "Недопустимое значение : t1 : 3 : 1.500000 : analog-input : real : priority : 17 "
         "(допустимо от 1 до 16)"},
        {"priority 8.5", [](json& c) { channels(c)[0]["priority"] = 8.5; },
         "Недопустимое значение : t1 : 3 : 1.500000 : analog-input : real : priority : 8.5 "
         "(допустимо от 1 до 16)"},
        {"channel cov number", [](json& c) { channels(c)[0]["cov"] = 1; },
         "Недопустимое значение : t1 : 3 : 1.500000 : analog-input : real : cov : 1 (допустимо "
         "true или false)"},
        // Identifiers wider than their fields on the wire would name another object.
        {"channel object_number beyond 22 bits",
         [](json& c) { channels(c)[0]["object_number"] = 4194305; },
         "Недопустимое значение : t1 : 4194305 : 1.500000 : analog-input : real : "
         "object_number : 4194305 (допустимо от 0 до 4194303)"},
        {"channel value_type beyond 10 bits", [](json& c) { channels(c)[0]["value_type"] = 1026; },
         "Недопустимое значение : t1 : 3 : 1.500000 : 1026 : real : value_type : 1026 "
         "(допустимо от 0 до 1023)"},
        {"channel property negative", [](json& c) { channels(c)[0]["property"] = -1; },
         "Недопустимое значение : t1 : 3 : 1.500000 : analog-input : real : property : -1 "
         "(допустимо от 0 до 4194303)"},
        {"channel of a device sid -1", [](json& c) { port0(c)["devices"][0]["sid"] = -1; },
         "Недопустимое значение : AHU : 4294967295 : ahu : sid : -1 (допустимо от 0 до "
         "4194303)"},
    };
    // Channel refusals are named by the channel's name, object number, scale with six decimals,
    // type and tag, in that order.
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        json config = base_config();
        // Removing the file first means one found afterwards can only come from this reading.
        port0(config)["connection"]["db_update"] = false;
        fs::remove(db_file());
        r.edit(config);
        const Outcome out = read(config);
        EXPECT_TRUE(out.again);
        EXPECT_THAT(out.messages, ElementsAre("config error " + r.message));
        EXPECT_TRUE(out.settings.invalid);
        // With "db_update" false the next reading would keep whatever file is left.
        const std::string what = r.what;
        // The starts-with test picks the priority and channel cases, which fail while entries are
        // written; the connection cases are not checked for a file.
        if (what.rfind("priority", 0) == 0 || what.rfind("channel", 0) == 0) {
            EXPECT_FALSE(fs::exists(db_file()));
        }
    }
}

// A key nothing reads is warned about, each once, with its section; the file is used as it
// stands. A misspelt "tls" gives a plain link, and the warning is what says so.
TEST_F(ReadConfigTest, UnknownKeysOfTheBrokerSectionsAreWarnedAbout) {
    const std::string ca = (dir.path() / "ca.pem").string();
    // The CA file exists so a correctly spelt tls section is accepted.
    std::ofstream(ca) << "pem";
    struct Case {
        const char* what;
        json mqtt_extra;
        std::vector<std::string> warnings;
        std::optional<bool> verify_hostname;  // nullopt: no TLS
    };
    // Warnings list the broker section first and, within each section, keys in byte order, so
    // "Port" precedes "keepalive" and the empty key precedes "a\nb"; each key is shown as a JSON
    // string, escapes included.
    const Case cases[] = {
        {"tls misspelt",
         {{"tsl", {{"ca_file", ca}}}},
         {R"(Неизвестный ключ : mqtt : "tsl" (не используется))"},
         std::nullopt},
        {"tls in another case",
         {{"TLS", {{"ca_file", ca}}}},
         {R"(Неизвестный ключ : mqtt : "TLS" (не используется))"},
         std::nullopt},
        {"a key of tls misspelt",
         {{"tls", {{"ca_file", ca}, {"verfy_hostname", false}}}},
         {R"(Неизвестный ключ : mqtt : tls : "verfy_hostname" (не используется))"},
         true},
        {"several in both sections, the broker's first",
         {{"keepalive", 5},
          {"tls", {{"ca_file", ca}, {"cert", ""}, {"CA_DIR", "/"}}},
          {"Port", 8883}},
         {R"(Неизвестный ключ : mqtt : "Port" (не используется))",
          R"(Неизвестный ключ : mqtt : "keepalive" (не используется))",
          R"(Неизвестный ключ : mqtt : tls : "CA_DIR" (не используется))",
          R"(Неизвестный ключ : mqtt : tls : "cert" (не используется))"},
         true},
        {"control characters and an empty key escaped",
         {{"a\nb", 1}, {"", 2}},
         {R"(Неизвестный ключ : mqtt : "" (не используется))",
          R"(Неизвестный ключ : mqtt : "a\nb" (не используется))"},
         std::nullopt},
        {"a key of another section",
         {{"availability_topic", "/a"}, {"delay", 10}},
         {R"(Неизвестный ключ : mqtt : "delay" (не используется))"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        config["mqtt"].update(c.mqtt_extra);
        const Outcome out = read(config);
        std::vector<std::string> expected;
        for (const std::string& w : c.warnings) expected.push_back("config warning " + w);
        EXPECT_EQ(out.messages, expected);
        // Warnings never ask for a retry nor mark the settings invalid, and the broker settings
        // are read as usual.
        EXPECT_FALSE(out.again);
        EXPECT_FALSE(out.settings.invalid);
        EXPECT_EQ(out.settings.mqtt_host, "broker.local");
        EXPECT_EQ(out.settings.mqtt_port, 1884);
        // A misspelt tls key gives no TLS, and a misspelt key inside tls leaves verify_hostname at
        // its default, true.
        ASSERT_EQ(out.settings.mqtt_tls.has_value(), c.verify_hostname.has_value());
        if (c.verify_hostname) {
            EXPECT_EQ(out.settings.mqtt_tls->verify_hostname, *c.verify_hostname);
        }
        EXPECT_EQ(rows("SELECT COUNT(*) FROM devices")[0][0], "2");
    }
    // No "mqtt" section at all: nothing to warn about.
    json config = base_config();
    config.erase("mqtt");
    EXPECT_THAT(read(config).messages, IsEmpty());
}

// Device and channel names are levels of the topics subscribed to: an empty one, a
// wildcard or a NUL in one is refused like any other bad value, naming the entry, and no
// half-filled cache is left. Other characters, "/" included, are taken as they are.
TEST_F(ReadConfigTest, NamesThatAreNoTopicLevelAreRefused) {
    // Built with its length so the NUL stays inside the string.
    const std::string nul("a\0b", 3);
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::string message;  // empty: accepted
    };
    // Edit builders for the first device's or first channel's name; the name is captured by value,
    // since the builder's argument is gone when the edit runs.
    const auto device = [](std::string name) {
        return [name](json& c) { port0(c)["devices"][0]["name"] = name; };
    };
    const auto channel = [](std::string name) {
        return [name](json& c) { channels(c)[0]["name"] = name; };
    };
    // The reason shared by every refusal in this test.
    const std::string why = " (допустимо непустое имя без +, # и NUL)";
    // The rest of a channel's context after its name: object number, scale, type and tag.
    const std::string channel_context = " : 3 : 1.500000 : analog-input : real";
    const Case cases[] = {
        {"device +", device("+"), R"(Недопустимое значение : + : 7 : ahu : name : "+")" + why},
        {"device #", device("#"), R"(Недопустимое значение : # : 7 : ahu : name : "#")" + why},
        {"device empty", device(""), R"(Недопустимое значение :  : 7 : ahu : name : "")" + why},
        {"device with + inside", device("ahu+1"),
         R"(Недопустимое значение : ahu+1 : 7 : ahu : name : "ahu+1")" + why},
        {"device ending in #", device("ahu#"),
         R"(Недопустимое значение : ahu# : 7 : ahu : name : "ahu#")" + why},
        {"device with NUL", device(nul),
         "Недопустимое значение : " + nul + R"( : 7 : ahu : name : "a\u0000b")" + why},
        {"second device", [](json& c) { port0(c)["devices"][1]["name"] = "#"; },
         R"(Недопустимое значение : # : 8 : ahu : name : "#")" + why},
        {"channel +", channel("+"),
         "Недопустимое значение : +" + channel_context + R"( : name : "+")" + why},
        {"channel #", channel("#"),
         "Недопустимое значение : #" + channel_context + R"( : name : "#")" + why},
        {"channel empty", channel(""),
         "Недопустимое значение : " + channel_context + R"( : name : "")" + why},
        {"channel with + inside", channel("t+1"),
         "Недопустимое значение : t+1" + channel_context + R"( : name : "t+1")" + why},
        {"channel with NUL", channel(nul),
         "Недопустимое значение : " + nul + channel_context + R"( : name : "a\u0000b")" + why},
        {"device with a slash", device("floor2/ahu"), ""},
        {"device in Cyrillic with spaces", device("Приточка 1"), ""},
        {"channel with a slash", channel("t/1"), ""},
        {"channel with $ and *", channel("$t*"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json config = base_config();
        // The file is removed first, so one found afterwards was left by this reading.
        port0(config)["connection"]["db_update"] = false;
        fs::remove(db_file());
        c.edit(config);
        const Outcome out = read(config);
        if (c.message.empty()) {
            EXPECT_FALSE(out.again);
            EXPECT_THAT(out.messages, IsEmpty());
            // An accepted name still gives one object per device.
            EXPECT_EQ(rows("SELECT COUNT(*) FROM objects")[0][0], "2");
            continue;
        }
        EXPECT_TRUE(out.again);
        EXPECT_THAT(out.messages, ElementsAre("config error " + c.message));
        EXPECT_TRUE(out.settings.invalid);
        // With "db_update" false the next reading would keep whatever file is left.
        EXPECT_FALSE(fs::exists(db_file()));
    }

    // Text that is not UTF-8 does not even parse.
    fs::remove(db_file());
    std::string text = base_config().dump();
    // A 0xFF byte is put into a device name; the parser rejects text that is not UTF-8 before any
    // name is checked.
    text.replace(text.find("\"AHU\""), 5, "\"AH\xff\"");
    const Outcome out = read_text(text);
    EXPECT_TRUE(out.settings.invalid);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_THAT(out.messages[0], StartsWith("config error Ошибка разборки JSON: "));
    EXPECT_FALSE(fs::exists(db_file()));
}

}  // namespace

TEST_F(ReadConfigTest, AFixedDeviceAddressIsOneHostWithAnOptionalPort) {
    struct Case {
        json address;
        // ip 0 marks a refused address; otherwise ip and port are the values expected in the
        // device entry.
        std::uint32_t ip = 0;  // 0: refused
        std::uint16_t port = 0;
    };
    const Case cases[] = {
        {"10.0.0.5", 0x0A000005, 47808},
        {"10.0.0.5:47809", 0x0A000005, 47809},
        {"192.168.1.20:1", 0xC0A80114, 1},
        {"10.0.0.5:0"},
        {"10.0.0.5:65536"},
        {"10.0.0.5:"},
        {"10.0.0.5:x"},
        {"10.0.0"},
        {"10.0.0.256"},
        {"0.0.0.0"},
        {"255.255.255.255"},
        {"239.1.2.3"},
        {"plant.local"},
        {" 10.0.0.5"},
        {""},
        {json(167772165)},
        {json::array({"10.0.0.5"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.dump());
        json config = base_config();
        port0(config)["devices"][0]["address"] = c.address;
        const Outcome out = read(config);
        // The sid is read back from the edited file, 7 for the first device, to index the device
        // map and the expected message.
        const std::uint32_t sid = port0(config)["devices"][0]["sid"].get<std::uint32_t>();
        if (c.ip != 0) {
            EXPECT_FALSE(out.settings.invalid);
            // Settings keeps the per-device entries in a map keyed by sid.
            ASSERT_EQ(out.settings.devices.count(sid), 1u);
            EXPECT_EQ(out.settings.devices.at(sid).ip, c.ip);
            EXPECT_EQ(out.settings.devices.at(sid).port, c.port);
            continue;
        }
        // A refused address asks for a retry with a single message; only its start, up to the
        // value dumped as JSON, is checked.
        EXPECT_TRUE(out.again);
        EXPECT_TRUE(out.settings.invalid);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_THAT(out.messages[0],
                    StartsWith("config error Недопустимое значение : ports : devices : sid " +
                               std::to_string(sid) + " : address : " + c.address.dump()));
    }
}

TEST_F(ReadConfigTest, ADevicesOwnPollIntervalIsAPositive32BitNumber) {
    // Taken are 1 to 4294967295; zero, negatives, 2^32 and more, text and fractions are refused.
    const struct {
        json value;
        bool taken;
    } cases[] = {
        {60000, true},        {1, true},        {4294967295u, true}, {0, false}, {-5, false},
        {4294967296u, false}, {"60000", false}, {1.5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        json config = base_config();
        port0(config)["devices"][0]["poll_interval"] = c.value;
        const Outcome out = read(config);
        const std::uint32_t sid = port0(config)["devices"][0]["sid"].get<std::uint32_t>();
        if (c.taken) {
            EXPECT_FALSE(out.settings.invalid);
            ASSERT_EQ(out.settings.devices.count(sid), 1u);
            // A taken value is stored for that device as given.
            EXPECT_EQ(out.settings.devices.at(sid).poll_interval, c.value.get<std::uint64_t>());
            continue;
        }
        // A refusal marks the settings invalid and prints one message starting with the device's
        // sid and the value.
        EXPECT_TRUE(out.settings.invalid);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_THAT(out.messages[0],
                    StartsWith("config error Недопустимое значение : ports : devices : sid " +
                               std::to_string(sid) + " : poll_interval : " + c.value.dump()));
    }
}
