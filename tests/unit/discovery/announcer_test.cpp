// The announcer over a real cache file: what it publishes, what it withdraws after the
// configuration lost a channel (across restarts, by its list beside the cache), the list
// file itself, the units read from the configuration, and its patience with a full outlet.
#include "discovery/announcer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "discovery/channel_units.hpp"
#include "discovery/published_topics.hpp"
#include "discovery/text_file.hpp"
#include "support/files.hpp"

namespace {

using json = nlohmann::json;
using discovery::TopicSet;

// Keeps what is published, in order; has no room for the first `full_looks` looks.
class Recorder final : public discovery::Publisher {
  public:
    void publish_retained(const std::string& topic, const std::string& payload) override {
        EXPECT_GE(looks, full_looks) << "published without room";
        sent.emplace_back(topic, payload);
    }
    bool has_room() override { return ++looks > full_looks; }

    std::map<std::string, std::string> last() const {
        std::map<std::string, std::string> out;
        for (const auto& [t, p] : sent) out[t] = p;
        return out;
    }

    std::vector<std::pair<std::string, std::string>> sent;
    int looks = 0;
    int full_looks = 0;
};

Parameter channel(const std::string& device, const std::string& name, std::uint32_t type,
                  bool read_only, std::uint32_t instance) {
    Parameter p;
    p.name = name;
    p.instance = instance;
    p.object_type = type;
    p.read_only = read_only;
    p.tag = "real";
    p.property = 85;
    p.topic_out = "/devices/" + device + "/controls/" + name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

class Announcer : public ::testing::Test {
  protected:
    // A fresh cache of `devices` (name, id) with their channels, as a rebuild makes it.
    void build(const std::vector<std::pair<std::string, std::uint32_t>>& devices,
               const std::map<std::string, std::vector<Parameter>>& channels) {
        cache_ = std::make_unique<DatabaseBacnet>();
        std::filesystem::remove(db_);
        ASSERT_EQ(cache_->create_database(db_), 0);
        const DatabaseBacnet::Batch batch(*cache_);
        for (const auto& [name, id] : devices) {
            cache_->insert(id, false, name);
            const auto found = channels.find(name);
            if (found == channels.end()) continue;
            for (const Parameter& p : found->second)
                cache_->insert(static_cast<std::int32_t>(id), p);
        }
    }
    discovery::Announced announce(Recorder& out) {
        return discovery::announce(*cache_, out, options_);
    }
    static std::string read(const std::string& path) {
        std::string error;
        return discovery::read_text_file(path, discovery::Missing::Error, error).value_or(error);
    }

    test_support::TempDir dir_;
    std::string db_ = dir_.file("quillon_eth0.db");
    discovery::AnnounceOptions options_{dir_.file("quillon_eth0.discovery"),
                                        dir_.file("quillon.json"),
                                        {},
                                        std::chrono::milliseconds(1)};
    std::unique_ptr<DatabaseBacnet> cache_;
};

// First start: one message per channel, the list written. Next start with a channel and a
// device gone and a channel turned writable: the gone topics and the old component's topic
// get an empty retained message before the new messages, and the list follows.
TEST_F(Announcer, PublishesEveryChannelAndWithdrawsWhatLeft) {
    build({{"ahu1", 1}, {"ahu2", 2}},
          {{"ahu1",
            {channel("ahu1", "temp", 0, true, 1), channel("ahu1", "sp", 2, true, 2),
             channel("ahu1", "door", 3, true, 3)}},
           {"ahu2", {channel("ahu2", "temp", 0, true, 1)}}});
    Recorder first;
    const auto a = announce(first);
    EXPECT_EQ(a.published, 4u);
    EXPECT_EQ(a.removed, 0u);
    EXPECT_TRUE(a.saved);
    const TopicSet before = {"homeassistant/binary_sensor/quillon_ahu1/door/config",
                             "homeassistant/sensor/quillon_ahu1/sp/config",
                             "homeassistant/sensor/quillon_ahu1/temp/config",
                             "homeassistant/sensor/quillon_ahu2/temp/config"};
    TopicSet sent;
    for (const auto& [topic, payload] : first.sent) {
        sent.insert(topic);
        EXPECT_FALSE(payload.empty()) << topic;
        EXPECT_TRUE(json::accept(payload)) << topic;
    }
    EXPECT_EQ(sent, before);
    EXPECT_EQ(read(options_.state_path),
              "homeassistant/binary_sensor/quillon_ahu1/door/config\n"
              "homeassistant/sensor/quillon_ahu1/sp/config\n"
              "homeassistant/sensor/quillon_ahu1/temp/config\n"
              "homeassistant/sensor/quillon_ahu2/temp/config\n");

    // The same configuration again: the same messages, nothing withdrawn.
    Recorder same;
    EXPECT_EQ(announce(same).removed, 0u);
    EXPECT_EQ(same.last(), first.last());

    build({{"ahu1", 1}},
          {{"ahu1", {channel("ahu1", "temp", 0, true, 1), channel("ahu1", "sp", 2, false, 2)}}});
    Recorder second;
    const auto b = announce(second);
    EXPECT_EQ(b.published, 2u);
    EXPECT_EQ(b.removed, 3u);
    ASSERT_EQ(second.sent.size(), 5u);
    const TopicSet withdrawn = {"homeassistant/binary_sensor/quillon_ahu1/door/config",
                                "homeassistant/sensor/quillon_ahu1/sp/config",
                                "homeassistant/sensor/quillon_ahu2/temp/config"};
    TopicSet first_three;
    for (std::size_t i = 0; i < 3; ++i) {
        first_three.insert(second.sent[i].first);
        EXPECT_EQ(second.sent[i].second, "") << second.sent[i].first;
    }
    EXPECT_EQ(first_three, withdrawn);
    EXPECT_EQ(json::parse(second.last().at("homeassistant/number/quillon_ahu1/sp/config"))
                  .at("command_topic"),
              "/devices/ahu1/controls/sp/on");
    EXPECT_EQ(read(options_.state_path),
              "homeassistant/number/quillon_ahu1/sp/config\n"
              "homeassistant/sensor/quillon_ahu1/temp/config\n");

    // Everything gone: everything withdrawn, an empty list.
    build({}, {});
    Recorder none;
    const auto c = announce(none);
    EXPECT_EQ(c.published, 0u);
    EXPECT_EQ(c.removed, 2u);
    EXPECT_EQ(read(options_.state_path), "");
}

// A cache that cannot be read to the end withdraws nothing: a channel it did not give is not
// a channel taken out. The list keeps every topic for the next start.
TEST_F(Announcer, AnUnreadableCacheWithdrawsNothing) {
    build({{"ahu1", 1}},
          {{"ahu1", {channel("ahu1", "a", 0, true, 1), channel("ahu1", "b", 3, true, 2)}}});
    Recorder first;
    ASSERT_EQ(announce(first).published, 2u);
    const std::string list = read(options_.state_path);
    {
        SQLite::Database writer(db_, SQLite::OPEN_READWRITE);
        writer.exec("DROP TABLE objects;");
    }
    Recorder second;
    const auto a = announce(second);
    EXPECT_EQ(a.removed, 0u);
    EXPECT_EQ(a.published, 0u);
    EXPECT_TRUE(second.sent.empty());
    EXPECT_EQ(read(options_.state_path), list);
}

// A device of more channels than a page of the cache: every channel, once each.
TEST_F(Announcer, ReadsTheCacheAPageAtATime) {
    std::vector<Parameter> many;
    for (std::uint32_t i = 1; i <= 600; ++i) {
        many.push_back(channel("big", "p" + std::to_string(i), 0, true, i));
    }
    build({{"big", 5}}, {{"big", many}});
    Recorder out;
    EXPECT_EQ(announce(out).published, 600u);
    EXPECT_EQ(out.last().size(), 600u);
}

// The outlet has no room for a while: discovery waits, publishes nothing meanwhile, and
// then everything in order.
TEST_F(Announcer, WaitsForRoomInTheOutlet) {
    build({{"ahu1", 1}},
          {{"ahu1", {channel("ahu1", "a", 0, true, 1), channel("ahu1", "b", 0, true, 2)}}});
    Recorder out;
    out.full_looks = 20;
    EXPECT_EQ(announce(out).published, 2u);
    ASSERT_EQ(out.sent.size(), 2u);
    EXPECT_EQ(out.sent[0].first, "homeassistant/sensor/quillon_ahu1/a/config");
    EXPECT_EQ(out.sent[1].first, "homeassistant/sensor/quillon_ahu1/b/config");
}

// Units come from the configuration file by device and channel; a file that cannot be read
// or parsed gives none, and the messages go out all the same.
TEST_F(Announcer, UnitsFromTheConfigurationFile) {
    build({{"ahu1", 1}}, {{"ahu1", {channel("ahu1", "temp", 0, true, 1)}}});
    const std::string topic = "homeassistant/sensor/quillon_ahu1/temp/config";
    struct Case {
        const char* what;
        std::string file;  // empty: no file
        json unit;         // null: none
    };
    const json config = {
        {"ports",
         {{{"connection", {{"type", "bacnet"}}},
           {"devices", {{{"name", "ahu1"}, {"sid", 1}, {"cname", "g"}}}},
           {"parameters",
            {{{"cname", "g"},
              {"config", {{"channels", {{{"name", "temp"}, {"units", "degrees-celsius"}}}}}}}}}}}}};
    const Case cases[] = {
        {"named in the file", config.dump(), "°C"},
        {"no file", "", nullptr},
        {"not JSON", "{", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(options_.config_path);
        if (!c.file.empty()) std::ofstream(options_.config_path) << c.file;
        Recorder out;
        EXPECT_EQ(announce(out).published, 1u);
        EXPECT_EQ(json::parse(out.last().at(topic)).value("unit_of_measurement", json()), c.unit);
    }
}

// The "units" of each device's channels, by its channel group, in the first BACnet section.
TEST(DiscoveryChannelUnits, ByDeviceAndChannel) {
    const json root = json::parse(R"({
      "ports": [
        {"connection": {"type": "modbus"},
         "devices": [{"name": "m", "sid": 1, "cname": "g"}],
         "parameters": [{"cname": "g", "config": {"channels": [{"name": "x", "units": "percent"}]}}]},
        {"connection": {"type": "bacnet"},
         "devices": [{"name": "ahu1", "sid": 1, "cname": "air"},
                     {"name": "ahu2", "sid": 2, "cname": "air"},
                     {"name": "meter", "sid": 3, "cname": "power"},
                     {"name": "broken"},
                     "not an object"],
         "parameters": [
           {"cname": "air", "config": {"channels": [
             {"name": "temp", "units": "Degrees-Celsius"},
             {"name": "rh", "units": 29},
             {"name": "plain"},
             {"name": "odd", "units": "furlongs"},
             {"name": "reserved", "units": 70000},
             {"name": "negative", "units": -1}]}},
           {"cname": "power", "config": {"channels": [{"name": "e", "units": "kilowatt-hours"}]}},
           {"cname": "power"},
           "not an object"]}
      ]})");
    const discovery::UnitsReading got = discovery::channel_units(root);
    const discovery::ChannelUnits expected = {
        {{"ahu1", "temp"}, "degrees-celsius"}, {{"ahu1", "rh"}, "percent-relative-humidity"},
        {{"ahu2", "temp"}, "degrees-celsius"}, {{"ahu2", "rh"}, "percent-relative-humidity"},
        {{"meter", "e"}, "kilowatt-hours"},
    };
    EXPECT_EQ(got.units, expected);
    EXPECT_EQ(got.unknown,
              (std::vector<std::string>{"ahu1 : odd : \"furlongs\"", "ahu1 : reserved : 70000",
                                        "ahu1 : negative : -1", "ahu2 : odd : \"furlongs\"",
                                        "ahu2 : reserved : 70000", "ahu2 : negative : -1"}));
    for (const json& shapeless : {json(), json::array(), json::parse(R"({"ports": 1})")}) {
        EXPECT_TRUE(discovery::channel_units(shapeless).units.empty());
    }
}

// The list file: round trip, a missing file is an empty list, only discovery topics of this
// gateway are taken from it (each one it names is cleared on the broker), and the removal
// set is what was published and is not now.
TEST(DiscoveryPublishedTopics, FileAndDifference) {
    test_support::TempDir dir;
    const std::string path = dir.file("quillon_eth0.discovery");
    std::string error;
    const auto missing = discovery::load_topics(path, error);
    ASSERT_TRUE(missing.has_value()) << error;
    EXPECT_TRUE(missing->empty());

    const TopicSet topics = {"homeassistant/sensor/quillon_a/t/config",
                             "homeassistant/switch/quillon_a/run/config"};
    ASSERT_TRUE(discovery::save_topics(path, topics, error)) << error;
    EXPECT_EQ(discovery::load_topics(path, error), topics);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));

    std::ofstream(path) << "homeassistant/sensor/quillon_a/t/config\n"
                           "\n"
                           "/devices/a/controls/t/on\n"
                           "homeassistant/sensor/other_a/t/config\n"
                           "homeassistant/sensor/quillon_a/t/config/x\n"
                           "homeassistant/sensor/quillon_a/t.1/config\n"
                           "homeassistant/sensor/quillon_a/#/config\n"
                           "homeassistant/sensor/quillon_a//config\n"
                           "homeassistant/switch/quillon_a/run/config";
    EXPECT_EQ(discovery::load_topics(path, error), topics);

    const std::string unwritable = dir.file("no-such-dir/list");
    EXPECT_FALSE(discovery::save_topics(unwritable, topics, error));
    EXPECT_NE(error.find("no-such-dir"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(discovery::load_topics(dir.path().string(), error).has_value());  // a directory
    EXPECT_FALSE(error.empty());

    struct Case {
        TopicSet before, now, removed;
    };
    const Case cases[] = {
        {{}, {"x"}, {}},
        {{"x"}, {}, {"x"}},
        {{"x", "y"}, {"y", "z"}, {"x"}},
        {{"x", "y"}, {"x", "y"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discovery::removed_topics(c.before, c.now), c.removed);
    }
}

}  // namespace
