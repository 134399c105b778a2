// From a scan to a running site: the collector's "-config" scenario against simulated devices
// (two identical controllers, one that takes no ReadPropertyMultiple and no SubscribeCOV and
// whose names are Cyrillic and collide once made fit for topics, one with proprietary objects),
// the file compared with its fixture byte for byte, the gateway run on it, the filters and the
// exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;

struct Scan {
    int status = -1;
    std::string output;
    std::string file;
};

class CollectorConfig : public GatewayTest {
  protected:
    static Scan scan(const std::vector<std::string>& args) {
        static int counter = 0;
        const std::string dir = scratch_dir() + "/site-" + std::to_string(++counter);
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/site.json";
        std::vector<std::string> argv{QUILLON_BINARY, "-config", path};
        argv.insert(argv.end(), args.begin(), args.end());
        Scan s;
        s.status = run_in_client(*lan_, argv, dir, {{"BACNET_IFACE", "eth0"}}, &s.output, 120s);
        s.file = read_file(path);
        return s;
    }

    // The simulators of the site, one namespace each.
    void start_site() {
        pair_ =
            std::make_unique<Simulator>(*lan_, 'A', Simulator::load_config("site-ahu-pair.json"));
        lighting_ =
            std::make_unique<Simulator>(*lan_, 'B', Simulator::load_config("site-lighting.json"));
        vendor_ =
            std::make_unique<Simulator>(*lan_, 'C', Simulator::load_config("site-vendor.json"));
        ASSERT_TRUE(pair_->ready() && lighting_->ready() && vendor_->ready());
    }

    // "device name" -> its channel names, from a written file.
    static std::map<std::string, std::vector<std::string>> points(const std::string& file) {
        std::map<std::string, std::vector<std::string>> out;
        const json config = json::parse(file);
        const json& port = config.at("ports").at(0);
        for (const json& d : port.at("devices")) {
            auto& names = out[d.at("name").get<std::string>()];
            for (const json& group : port.at("parameters")) {
                if (group.at("cname") != d.at("cname")) continue;
                for (const json& c : group.at("config").at("channels"))
                    names.push_back(c.at("name").get<std::string>());
            }
        }
        return out;
    }

    void TearDown() override {
        GatewayTest::TearDown();
        pair_.reset();
        lighting_.reset();
        vendor_.reset();
    }

    std::unique_ptr<Simulator> pair_, lighting_, vendor_;
};

TEST_F(CollectorConfig, ASiteScanWritesTheFixtureAndTheGatewayPublishesEveryPoint) {
    ASSERT_NO_FATAL_FAILURE(start_site());
    const Scan first = scan({"-timeout", "1500"});
    ASSERT_EQ(first.status, 0) << first.output;
    const std::string fixture = source_dir() + "/tests/e2e/collector_config_expected.json";
    // QUILLON_UPDATE_FIXTURES=1 writes the fixture anew from this scan (then read it!).
    if (const char* update = std::getenv("QUILLON_UPDATE_FIXTURES"); update && *update == '1')
        std::ofstream(fixture, std::ios::binary) << first.file;
    const std::string expected = read_file(fixture);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(first.file, expected) << first.output;

    // The device without ReadPropertyMultiple refused it once and was read property by
    // property; the others never needed a single read but their object-list.
    EXPECT_EQ(lighting_->events("unsupported").size(), 1u);
    EXPECT_EQ(vendor_->events("readProperty").size(), 1u);
    EXPECT_EQ(pair_->events("readProperty").size(), 2u);  // one object-list each

    // The same site again: the same file, byte for byte.
    const Scan second = scan({"-timeout", "1500"});
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.file, first.file);

    // The gateway runs on the file unchanged and publishes a value for every point.
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    new_gateway_dir();
    { std::ofstream(config_path_) << first.file; }
    ASSERT_NO_FATAL_FAILURE(start_gateway(nullptr));
    std::size_t topics = 0;
    for (const auto& [device, channels] : points(first.file)) {
        for (const std::string& channel : channels) {
            const std::string topic = "/devices/" + device + "/controls/" + channel;
            EXPECT_TRUE(wait_any(topic, 30s, 0)) << topic << "\n" << diagnostics();
            ++topics;
        }
    }
    EXPECT_EQ(topics, 2u * 6u + 6u + 3u);
    for (const MqttMessage& m : subscriber_->messages()) {
        EXPECT_EQ(m.topic.find("/meta/error"), std::string::npos) << m.topic << " " << m.payload;
    }
}

TEST_F(CollectorConfig, FiltersNarrowDevicesTypesAndNames) {
    ASSERT_NO_FATAL_FAILURE(start_site());
    using Points = std::map<std::string, std::vector<std::string>>;
    struct Case {
        std::vector<std::string> args;
        Points points;
    };
    const std::vector<Case> cases{
        {{"-types", "analog-value,binary-output", "-range", "2001,3001-3100"},
         {{"AHU_1", {"Setpoint"}}, {"Щит_освещения_1", {"Свет_зал", "Свет_зал_2", "Свет_зал_3"}}}},
        {{"-name", "Свет*", "-range", "3000-3999"},
         {{"Щит_освещения_1", {"Свет_зал", "Свет_зал_2", "Свет_зал_3", "Свет_зал_4"}}}},
        {{"-id", "4001", "-types", "130,integer-value"},
         {{"AHU_1", {"Counter_limit", "Vendor_counter"}}}},
    };
    for (const Case& c : cases) {
        const Scan s = scan([&] {
            std::vector<std::string> a{"-timeout", "1000"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }());
        ASSERT_EQ(s.status, 0) << s.output;
        EXPECT_EQ(points(s.file), c.points) << s.file;
    }
    // One range is asked for as such: the Who-Is names it.
    bool ranged = false;
    for (const json& ev : lighting_->events("whoIs")) {
        ranged = ranged || (ev.contains("lowLimit") && ev.at("lowLimit") == 3000 &&
                            ev.contains("highLimit") && ev.at("highLimit") == 3999);
    }
    EXPECT_TRUE(ranged);
}

TEST_F(CollectorConfig, ExitStatusSaysWhatWentWrong) {
    struct Case {
        std::vector<std::string> argv;  // after the program name
        int status;
        std::string says;
    };
    const std::string dir = scratch_dir() + "/site-status";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/none.json";
    const std::vector<Case> cases{
        {{"-config", file, "-bogus"}, 2, "Неизвестный аргумент: -bogus"},
        {{"-dcollector", "-x"}, 2, "Неизвестный аргумент: -x"},
        {{"-config", file, "-types", "analog-input,nosuch"},
         2,
         "Недопустимое значение : -types : analog-input,nosuch"},
        {{"-config", file, "-range", "200-100"}, 2, "Недопустимое значение : -range : 200-100"},
        {{"-config", dir + "/missing/dir/site.json", "-id", "1"},
         1,
         "Не удалось записать файл конфигурации " + dir +
             "/missing/dir/site.json: No such file or directory"},
        {{"-config", file, "-id", "4321", "-timeout", "300"},
         1,
         "Ни одно устройство не ответило: файл " + file + " не записан"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{QUILLON_BINARY};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::string output;
        const int status =
            run_in_client(*lan_, argv, dir, {{"BACNET_IFACE", "eth0"}}, &output, 60s);
        EXPECT_EQ(status, c.status) << c.argv.back() << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    }
}

}  // namespace
