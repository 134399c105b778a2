// Home Assistant discovery on the test LAN: the real binary with a mosquitto broker publishes
// a retained discovery message for each kind of channel, a client that subscribes later
// finds them on the broker, and after an edit of the configuration (the gateway restarts
// itself) the entities of a removed channel, and of a channel that changed component, are
// cleared by empty retained messages. Without the option nothing of it appears.
//
// Discovery describes the configured channels, whether or not their device answers, so these
// tests need no simulated device: only the namespaces, the broker and the gateway.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned kDevice = 1111;  // configured, never on the LAN
const std::string kAvailability = "/devices/quillon/meta/availability";
const std::string kSummary = "Обнаружение Home Assistant: опубликовано описаний ";

std::string config_topic(const std::string& component, const std::string& object) {
    return "homeassistant/" + component + "/quillon_ahu1/" + object + "/config";
}

// One channel of each kind on device "ahu1"; `door` and `run_writable` shape the edit.
json channels(bool door, bool run_writable) {
    json list = json::array({
        channel("temp", "analog-input", 1, "real", {{"units", "degrees-celsius"}}),
        channel("sp", "analog-value", 1, "real", {{"read_only", false}, {"units", "percent"}}),
        channel("run", "binary-value", 1, "enumerated", {{"read_only", !run_writable}}),
        channel("mode", "multi-state-value", 1, "uint", {{"read_only", false}}),
        channel("sp_name", "analog-value", 1, "c_str", {{"property", 77}}),
        channel("sp2", "analog-value", 1, "real",
                {{"on_read", json::array({{{"topic", "f"}, {"converter_read", "value * 2"}}})}}),
    });
    if (door) list.push_back(channel("door", "binary-input", 1, "enumerated"));
    return list;
}

json config(bool door, bool run_writable, bool discovery = true) {
    json c = gateway_config(json::array({device_entry("ahu1", kDevice, "g")}),
                            {{"g", channels(door, run_writable)}});
    c["mqtt"]["availability_topic"] = kAvailability;
    if (discovery) c["mqtt"]["discovery"] = "homeassistant";
    return c;
}

class Discovery : public GatewayTest {
  protected:
    // The LAN without the device simulator's prerequisites, which these tests do not use.
    static void SetUpTestSuite() {
        std::string out;
        if (::geteuid() != 0) {
            missing_ = "needs root (network namespaces)";
        } else if (run({"ip", "netns", "list"}, &out, std::chrono::seconds(10)) != 0) {
            missing_ = "needs iproute2 with 'ip netns': " + out;
        } else {
            missing_.clear();
            lan_ = std::make_unique<Lan>();
        }
    }
    // Waits for the gateway's own "online": it is connected and has started.
    void wait_online() { EXPECT_TRUE(wait_mqtt(kAvailability, "online", 20s)) << diagnostics(); }
    // What a client that subscribes now finds retained under homeassistant/: topic -> payload.
    std::map<std::string, std::string> retained() {
        MqttSubscriber late(*lan_, 1883, "homeassistant/#");
        EXPECT_TRUE(late.ready());
        // Retained messages come right after the subscription; the probe came after them.
        std::map<std::string, std::string> out;
        for (const MqttMessage& m : late.messages()) out[m.topic] = m.payload;
        return out;
    }
    std::string list_file() const { return read_file(dir_ + "/db/quillon_eth0.discovery"); }
};

TEST_F(Discovery, RetainedMessagesForEachChannelKindAndTheirRemoval) {
    ASSERT_NO_FATAL_FAILURE(start_mqtt("homeassistant/#"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(config(true, true)));
    ASSERT_TRUE(wait_log(kSummary + "7, удалено 0", 1, 20s)) << diagnostics();

    const std::map<std::string, std::string> first = retained();
    const json device_available = {{"topic", "/devices/ahu1/meta/available"},
                                   {"payload_available", "1"},
                                   {"payload_not_available", "0"}};
    const json gateway_available = {{"topic", kAvailability},
                                    {"payload_available", "online"},
                                    {"payload_not_available", "offline"}};
    struct Kind {
        std::string component, object;
        json fields;  // keys the payload must hold with these values; null: must be absent
    };
    const std::string base = "/devices/ahu1/controls/";
    const Kind kinds[] = {
        {"sensor",
         "temp",
         {{"state_topic", base + "temp"},
          {"unit_of_measurement", "°C"},
          {"device_class", "temperature"},
          {"state_class", "measurement"},
          {"command_topic", nullptr}}},
        {"number",
         "sp",
         {{"state_topic", base + "sp"},
          {"command_topic", base + "sp/on"},
          {"unit_of_measurement", "%"},
          {"device_class", nullptr}}},
        {"switch",
         "run",
         {{"state_topic", base + "run"},
          {"command_topic", base + "run/on"},
          {"payload_on", "1"},
          {"state_on", "active"}}},
        {"binary_sensor",
         "door",
         {{"state_topic", base + "door"}, {"payload_on", "active"}, {"command_topic", nullptr}}},
        {"sensor", "mode", {{"state_topic", base + "mode"}, {"command_topic", nullptr}}},
        {"sensor", "sp_name", {{"state_topic", base + "sp_name"}, {"value_template", nullptr}}},
        {"sensor", "sp2_f", {{"state_topic", base + "sp2_f"}, {"unit_of_measurement", nullptr}}},
    };
    EXPECT_EQ(first.size(), std::size(kinds)) << diagnostics();
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.component + " " + k.object);
        const auto found = first.find(config_topic(k.component, k.object));
        ASSERT_NE(found, first.end());
        ASSERT_TRUE(json::accept(found->second)) << found->second;
        const json payload = json::parse(found->second);
        EXPECT_EQ(payload.value("unique_id", ""), "quillon_ahu1--" + k.object);
        EXPECT_EQ(payload.value("name", ""), k.object);
        EXPECT_EQ(payload.value("availability", json()),
                  json::array({device_available, gateway_available}));
        EXPECT_EQ(payload.value("availability_mode", ""), "all");
        EXPECT_EQ(payload.value("device", json()).value("identifiers", json()),
                  json::array({"quillon_ahu1"}));
        EXPECT_EQ(payload.value("device", json()).value("name", ""), "ahu1");
        for (const auto& [key, value] : k.fields.items()) {
            if (value.is_null()) {
                EXPECT_FALSE(payload.contains(key)) << key;
            } else {
                EXPECT_EQ(payload.value(key, json()), value) << key;
            }
        }
    }
    const std::string first_list = list_file();
    for (const Kind& k : kinds) {
        EXPECT_NE(first_list.find(config_topic(k.component, k.object) + "\n"), std::string::npos);
    }

    // The edit: door leaves, run turns read-only (switch -> binary_sensor). The gateway
    // restarts by itself and clears what it no longer serves.
    const std::size_t mark = subscriber_->count();
    write_config(config(false, false));
    EXPECT_TRUE(subscriber_->wait_for(config_topic("binary_sensor", "door"), "", 20s, mark))
        << diagnostics();
    EXPECT_TRUE(subscriber_->wait_for(config_topic("switch", "run"), "", 5s, mark));
    EXPECT_TRUE(subscriber_->wait_for(
        config_topic("binary_sensor", "run"),
        [](const std::string& p) {
            return json::accept(p) && !json::parse(p).contains("command_topic");
        },
        5s, mark));
    ASSERT_TRUE(wait_log(kSummary + "6, удалено 2", 1, 5s)) << diagnostics();

    const std::map<std::string, std::string> second = retained();
    EXPECT_EQ(second.size(), 6u);
    EXPECT_EQ(second.count(config_topic("binary_sensor", "door")), 0u);
    EXPECT_EQ(second.count(config_topic("switch", "run")), 0u);
    EXPECT_EQ(second.count(config_topic("binary_sensor", "run")), 1u);
    EXPECT_EQ(second.at(config_topic("sensor", "temp")), first.at(config_topic("sensor", "temp")))
        << "an unchanged channel keeps its message";
    EXPECT_EQ(list_file().find("door"), std::string::npos);
}

// A broker restarted without persistence has forgotten the retained messages: the gateway
// announces its channels again once the broker takes it back.
TEST_F(Discovery, AnnouncedAgainWhenTheBrokerComesBack) {
    ASSERT_NO_FATAL_FAILURE(start_mqtt("homeassistant/#"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(config(true, true)));
    ASSERT_TRUE(wait_log(kSummary + "7, удалено 0", 1, 20s)) << diagnostics();
    EXPECT_EQ(retained().size(), 7u);

    broker_->stop();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker_->start());
    EXPECT_TRUE(wait_log("Обнаружение Home Assistant: брокер подключен заново", 1, 20s))
        << diagnostics();
    EXPECT_TRUE(wait_log(kSummary + "7, удалено 0", 2, 10s)) << diagnostics();
    EXPECT_EQ(retained().size(), 7u) << diagnostics();
}

// Without the option: no discovery topic, no list file, no line in the log.
TEST_F(Discovery, AbsentOptionPublishesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_mqtt("#"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(config(true, true, false)));
    ASSERT_NO_FATAL_FAILURE(wait_online());
    // With the option the messages come within a second of the start; give them three.
    std::this_thread::sleep_for(3s);
    for (const MqttMessage& m : subscriber_->messages()) {
        EXPECT_NE(m.topic.rfind("homeassistant/", 0), 0u) << m.topic;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/db/quillon_eth0.discovery"));
    EXPECT_EQ(log().find("Обнаружение"), std::string::npos);
}

}  // namespace
