// Live values and control on the test LAN: change-of-value subscriptions against the device
// simulator (a change reaches MQTT at once with a long poll interval, renewal, refusal,
// restart, forged notifications), writes at a channel's priority and their relinquish as
// the device's priority array records them, and the retained meta topics.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "/devices/simple/controls/value";
constexpr unsigned kDevice = 1111;  // namespace A, 10.78.0.11
constexpr unsigned kForger = 2222;  // namespace B, 10.78.0.12

json set_value(double v) {
    return {{"cmd", "set"},
            {"device", kDevice},
            {"obj", "ANALOG_VALUE:1"},
            {"prop", "PRESENT_VALUE"},
            {"value", {{"type", "REAL"}, {"value", v}}}};
}

// Device 1111 with analog-value 1 = 20 that has units and, unless `cov` is false, takes
// change-of-value subscriptions.
json device(bool cov = true) {
    json d = small_device(kDevice, 20);
    d["objects"][0]["props"]["UNITS"] = {{"type", "ENUMERATED"}, {"value", 62}};
    d["objects"][0]["props"]["DESCRIPTION"] = {{"type", "CHARACTER_STRING"},
                                               {"value", "Supply air set point"}};
    if (!cov) d["cov"] = false;
    return d;
}

class LiveValues : public GatewayTest {
  protected:
    void TearDown() override {
        GatewayTest::TearDown();
        forger_.reset();
        device_.reset();
    }
    // The device, the broker and the gateway with one writable channel on analog-value 1;
    // `connection` adds to the port's settings, `extra` to the channel.
    void start_all(const json& connection, const json& extra = json::object(), bool cov = true) {
        device_ = std::make_unique<Simulator>(*lan_, 'A', one_device(device(cov)));
        ASSERT_TRUE(device_->ready());
        ASSERT_NO_FATAL_FAILURE(start_mqtt());
        if (IsSkipped()) return;
        json ch = channel("value", "analog-value", 1, "real", {{"read_only", false}});
        for (const auto& [k, v] : extra.items()) ch[k] = v;
        ASSERT_NO_FATAL_FAILURE(
            start_gateway(gateway_config(json::array({device_entry("simple", kDevice, "g")}),
                                         {{"g", json::array({ch})}}, connection)));
        ASSERT_TRUE(wait_mqtt(kTopic, "20.000000", 20s)) << diagnostics();
    }
    // How long a change on the device takes to reach MQTT (none: not within `limit`).
    std::optional<std::chrono::milliseconds> change_latency(double v,
                                                            std::chrono::milliseconds limit) {
        const std::size_t mark = subscriber_->count();
        const auto start = Clock::now();
        if (!device_->command(set_value(v))) return std::nullopt;
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", v);
        if (!wait_mqtt(kTopic, text, limit, mark)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::size_t subscribed() const {
        return device_->events("covSubscribed", {{"device", kDevice}}).size();
    }

    std::unique_ptr<Simulator> device_;
    std::unique_ptr<Simulator> forger_;
};

// With a 60 s poll, a change reaches MQTT within a second; forged notifications (from another
// host claiming the device, from the device for another subscriber process) publish nothing.
TEST_F(LiveValues, AChangeReachesMqttAtOnceAndForgeriesAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"poll_interval", 60000}, {"cov", true}}));
    if (IsSkipped()) return;
    ASSERT_TRUE(wait_log("[cov][2:analog-value][instance:1][subscribed:300 s]", 1, 10s))
        << diagnostics();
    ASSERT_TRUE(device_->wait_event("covSubscribed", {{"device", kDevice}}, 5s));
    for (const double v : {33.5, 34.5, 35.5}) {
        const auto latency = change_latency(v, 1s);
        ASSERT_TRUE(latency) << "no change of " << v << " within 1 s\n" << diagnostics();
    }

    json forger = small_device(kForger, 0);
    forger["interface"] = "0.0.0.0";
    forger_ = std::make_unique<Simulator>(*lan_, 'B', one_device(forger));
    ASSERT_TRUE(forger_->ready());
    const json forged = {{"cmd", "forgeCov"},       {"device", kForger},
                         {"as", kDevice},           {"to", "10.78.0.10"},
                         {"port", 47808},           {"processId", 1},
                         {"obj", "ANALOG_VALUE:1"}, {"value", {{"type", "REAL"}, {"value", 666}}},
                         {"confirmed", false}};
    ASSERT_TRUE(forger_->command(forged));
    json confirmed = forged;
    confirmed["confirmed"] = true;
    ASSERT_TRUE(forger_->command(confirmed));
    json other_process = forged;
    other_process["device"] = kDevice;
    other_process["processId"] = 2;
    ASSERT_TRUE(device_->command(other_process));
    json other_object = forged;
    other_object["device"] = kDevice;
    other_object["obj"] = "ANALOG_VALUE:9";
    ASSERT_TRUE(device_->command(other_object));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(forger_->events("forgedCov").size(), 2u);
    EXPECT_EQ(device_->events("forgedCov").size(), 2u);
    const std::vector<std::string> values = subscriber_->payloads(kTopic);
    EXPECT_EQ(std::count(values.begin(), values.end(), "666.000000"), 0) << diagnostics();
    // The genuine device still gets through.
    EXPECT_TRUE(change_latency(36.5, 1s)) << diagnostics();
}

// Renewed before each lifetime ends, across several of them; a device that restarts (and
// forgets its subscriptions) is subscribed again on its I-Am.
TEST_F(LiveValues, RenewalAcrossLifetimesAndAfterADeviceRestart) {
    ASSERT_NO_FATAL_FAILURE(
        start_all({{"poll_interval", 60000}, {"cov", true}, {"cov_lifetime", 4}}));
    if (IsSkipped()) return;
    ASSERT_TRUE(device_->wait_event("covSubscribed", {{"device", kDevice}}, 5s));
    std::this_thread::sleep_for(9s);  // more than two lifetimes
    EXPECT_GE(subscribed(), 4u) << diagnostics();
    EXPECT_TRUE(device_->events("covExpired").empty()) << diagnostics();
    EXPECT_TRUE(change_latency(41.5, 1s)) << diagnostics();

    const std::size_t before = subscribed();
    ASSERT_TRUE(device_->command({{"cmd", "restart"}, {"device", kDevice}}));
    ASSERT_TRUE(device_->wait_event("restarted", {{"device", kDevice}}, 2s));
    const auto deadline = Clock::now() + 2s;
    while (subscribed() <= before && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_GT(subscribed(), before) << "not subscribed again after the restart\n" << diagnostics();
    EXPECT_TRUE(change_latency(42.5, 1s)) << diagnostics();
}

// A device that does not take subscriptions: one log line, and the channel is polled.
TEST_F(LiveValues, ARefusedSubscriptionFallsBackToPolling) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"poll_interval", 500}, {"cov", true}}, {}, false));
    if (IsSkipped()) return;
    ASSERT_TRUE(
        wait_log("[cov][2:analog-value][instance:1][fallback to polling] [отклонение]", 1, 10s))
        << diagnostics();
    EXPECT_TRUE(change_latency(51.5, 3s)) << diagnostics();
    EXPECT_EQ(count_of(log(), "[fallback to polling]"), 1u) << diagnostics();
    EXPECT_TRUE(device_->events("covSubscribed").empty());
}

// A write at priority 8 lands in slot 8 of the device's priority array, from the gateway;
// "null" gives the slot back.
TEST_F(LiveValues, AWriteAtItsPriorityAndItsRelinquish) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"poll_interval", 1000}}, {{"priority", 8}}));
    if (IsSkipped()) return;
    const auto slot8 = [this]() -> json {
        const std::size_t seen = device_->events("priorityArray").size();
        if (!device_->command(
                {{"cmd", "priorityArray"}, {"device", kDevice}, {"obj", "ANALOG_VALUE:1"}}))
            return nullptr;
        const auto deadline = Clock::now() + 2s;
        while (device_->events("priorityArray").size() <= seen && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        const auto all = device_->events("priorityArray");
        if (all.size() <= seen) return nullptr;
        return json{{"slot", all.back()["slots"][7]}, {"writer", all.back()["writers"][7]}};
    };
    ASSERT_EQ(mqtt_publish(*lan_, kTopic + "/on", "45"), 0);
    ASSERT_TRUE(wait_mqtt(kTopic, "[success][write property]", 5s)) << diagnostics();
    const json written = slot8();
    ASSERT_FALSE(written.is_null());
    EXPECT_EQ(written["slot"]["value"], 45) << written.dump();
    EXPECT_EQ(written["writer"]["from"], "10.78.0.10") << written.dump();
    EXPECT_TRUE(wait_mqtt(kTopic, "45.000000", 5s)) << diagnostics();

    const std::size_t mark = subscriber_->count();
    ASSERT_EQ(mqtt_publish(*lan_, kTopic + "/on", "null"), 0);
    ASSERT_TRUE(wait_mqtt(kTopic, "[success][write property]", 5s, mark)) << diagnostics();
    const json released = slot8();
    ASSERT_FALSE(released.is_null());
    EXPECT_TRUE(released["slot"].is_null()) << released.dump();
    EXPECT_TRUE(released["writer"].is_null()) << released.dump();
    EXPECT_TRUE(wait_mqtt(kTopic, "20.000000", 5s, mark)) << diagnostics();
}

// The descriptions are retained (a subscriber that comes later has them) and published again
// by a restarted gateway.
TEST_F(LiveValues, MetaTopicsAfterDiscoveryAndAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"poll_interval", 1000}, {"meta_topics", true}}));
    if (IsSkipped()) return;
    const std::string units = kTopic + "/meta/units";
    ASSERT_TRUE(wait_mqtt("/devices/simple/meta/name", "sim-1111", 10s)) << diagnostics();
    EXPECT_TRUE(wait_mqtt(units, "degrees-celsius", 10s)) << diagnostics();
    EXPECT_TRUE(wait_mqtt(kTopic + "/meta/description", "Supply air set point", 10s));
    EXPECT_TRUE(wait_mqtt(kTopic + "/meta/writable", "true", 10s));

    MqttSubscriber late(*lan_, 1883, "/devices/simple/meta/#");
    ASSERT_TRUE(late.ready());
    EXPECT_TRUE(late.wait_for("/devices/simple/meta/name", "sim-1111", 5s));

    const std::size_t published = count_of(log(), "/devices/simple/meta/name]");
    gateway_->kill();
    ASSERT_NO_FATAL_FAILURE(start_gateway(nullptr));
    EXPECT_TRUE(wait_log("/devices/simple/meta/name]", published + 1, 20s)) << diagnostics();
}

}  // namespace
