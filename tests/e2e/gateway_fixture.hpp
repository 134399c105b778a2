// GoogleTest base for suites that run the gateway binary on the test LAN: a mosquitto broker
// and a subscriber in the client namespace, the gateway with a configuration and log in a
// directory of its own, and helpers to build configurations and simulated devices.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lan_test.hpp"

namespace testlan {

// One channel entry; `extra` adds or replaces keys ("property", "read_only", "on_read").
inline nlohmann::json channel(const std::string& name, const nlohmann::json& value_type,
                              unsigned instance, const std::string& tag,
                              const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json c{{"name", name},
                     {"object_number", instance},
                     {"scale", 1},
                     {"value_type", value_type},
                     {"tag", tag}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

inline nlohmann::json device_entry(const std::string& name, unsigned sid,
                                   const std::string& cname) {
    return nlohmann::json{{"name", name}, {"sid", sid}, {"cname", cname}};
}

// A gateway configuration on eth0 with the broker in the client namespace and quick timing.
// `devices`: [{"name","sid","cname"}]; `groups`: cname -> channels.
inline nlohmann::json gateway_config(const nlohmann::json& devices,
                                     const std::map<std::string, nlohmann::json>& groups,
                                     const nlohmann::json& connection = nlohmann::json::object()) {
    nlohmann::json conn{{"type", "bacnet"},   {"enabled", true},       {"bacnet_iface", "eth0"},
                        {"db_update", true},  {"poll_interval", 1000}, {"timeout", 1000},
                        {"timeout_tsm", 300}, {"delay", 100}};
    for (const auto& [k, v] : connection.items()) conn[k] = v;
    nlohmann::json parameters = nlohmann::json::array();
    for (const auto& [cname, channels] : groups) {
        parameters.push_back({{"cname", cname}, {"config", {{"channels", channels}}}});
    }
    return nlohmann::json{
        {"log", {{"is_debug", false}}},
        {"mqtt", {{"url", "127.0.0.1"}, {"port", 1883}}},
        {"ports", nlohmann::json::array({nlohmann::json{
                      {"connection", conn}, {"devices", devices}, {"parameters", parameters}}})}};
}

// A simulated device with one commandable analog-value 1 of `value` and, when `generated`
// is non-zero, analog-inputs 1..`generated` whose present-values are 0, 1, 2, ...
inline nlohmann::json small_device(unsigned instance, double value, unsigned generated = 0) {
    nlohmann::json device{
        {"instance", instance},
        {"name", "sim-" + std::to_string(instance)},
        {"interface", "0.0.0.0"},
        {"port", 47808},
        {"broadcastAddress", "10.78.0.255"},
        {"iAm", "broadcast"},
        {"objects", nlohmann::json::array({nlohmann::json{
                        {"id", "ANALOG_VALUE:1"},
                        {"commandable", true},
                        {"props",
                         {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AV1"}}},
                          {"PRESENT_VALUE", {{"type", "REAL"}, {"value", value}}}}}}})}};
    if (generated > 0) {
        device["generate"] = nlohmann::json::array(
            {nlohmann::json{{"type", "ANALOG_INPUT"}, {"count", generated}, {"start", 1}}});
    }
    return device;
}

// A simulator configuration of one device that runs for at most `seconds`.
inline nlohmann::json one_device(const nlohmann::json& device, int seconds = 240) {
    return nlohmann::json{{"maxRunSeconds", seconds}, {"devices", {device}}};
}

class GatewayTest : public LanTest {
  protected:
    void TearDown() override {
        gateway_.reset();
        subscriber_.reset();
        broker_.reset();
    }

    // The broker and a subscriber to `filter`, both ready.
    void start_mqtt(const std::string& filter = "/devices/#") {
        if (run({"sh", "-c",
                 "command -v mosquitto && command -v mosquitto_sub && "
                 "command -v mosquitto_pub"},
                nullptr, std::chrono::seconds(10)) != 0) {
            GTEST_SKIP() << "needs mosquitto and mosquitto-clients (scripts/install-deps.sh)";
        }
        broker_ = std::make_unique<Broker>(*lan_);
        ASSERT_TRUE(broker_->ready()) << "mosquitto did not start";
        subscriber_ = std::make_unique<MqttSubscriber>(*lan_, 1883, filter);
        ASSERT_TRUE(subscriber_->ready()) << "mosquitto_sub did not receive its probe";
    }

    void write_config(const nlohmann::json& config) {
        std::ofstream(config_path_) << config.dump(2);
    }

    // A fresh directory for the next gateway: its configuration, log, cache.
    void new_gateway_dir() {
        static int counter = 0;
        dir_ = scratch_dir() + "/gateway-" + std::to_string(++counter);
        std::filesystem::create_directories(dir_);
        config_path_ = dir_ + "/quillon.json";
        log_path_ = dir_ + "/quillon.log";
    }

    // Starts quillon -c <config> -l <log> in the current directory (made when there is
    // none yet), writing `config` first unless it is null.
    void start_gateway(const nlohmann::json& config, const GatewayOptions& options = {}) {
        if (dir_.empty()) new_gateway_dir();
        if (!config.is_null()) write_config(config);
        gateway_ = std::make_unique<GatewayProcess>(*lan_, binary_, config_path_, log_path_, dir_,
                                                    options);
        ASSERT_TRUE(gateway_->running());
    }

    // The log file, read where the gateway writes it (see GatewayOptions::log_tmpfs_kib).
    std::string log() const {
        const std::string inside = "/var/log/quillon/";
        if (gateway_ && log_path_.rfind(inside, 0) == 0)
            return read_file(gateway_->log_dir_outside() + "/" + log_path_.substr(inside.size()));
        return read_file(log_path_);
    }

    // The gateway's console (standard output and error) as one text.
    std::string console() const {
        std::string s;
        if (gateway_) {
            for (const auto& l : gateway_->console()) s += l + "\n";
        }
        return s;
    }

    // A log line "[logger] [level] message" (the time stamp before it left out).
    static std::string line(const std::string& logger, const std::string& level,
                            const std::string& message) {
        return "[" + logger + "] [" + level + "] " + message + "\n";
    }

    // Waits until `text` occurs at least `times` times in `source()` (the log file by
    // default, flushed once a second).
    bool wait_text(const std::function<std::string()>& source, const std::string& text,
                   std::size_t times, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (count_of(source(), text) >= times) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool wait_log(const std::string& text, std::size_t times, std::chrono::milliseconds limit) {
        return wait_text([this] { return log(); }, text, times, limit);
    }
    bool wait_console(const std::string& text, std::size_t times, std::chrono::milliseconds limit) {
        return wait_text([this] { return console(); }, text, times, limit);
    }

    std::string diagnostics() const {
        std::string s = "--- gateway log (tail)\n";
        const std::string l = log();
        s += l.size() > 6000 ? l.substr(l.size() - 6000) : l;
        const std::string c = console();
        s += "\n--- gateway console (tail)\n";
        s += c.size() > 3000 ? c.substr(c.size() - 3000) : c;
        s += "\n--- MQTT (last 40)\n";
        if (subscriber_) {
            const auto all = subscriber_->messages();
            for (std::size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); ++i)
                s += all[i].topic + " " + all[i].payload.substr(0, 200) + "\n";
        }
        return s;
    }

    bool wait_mqtt(const std::string& topic, const std::string& payload,
                   std::chrono::milliseconds limit = std::chrono::seconds(15),
                   std::size_t from = 0) const {
        return subscriber_->wait_for(topic, payload, limit, from);
    }

    // A message on `topic` from `from` on, whatever it says.
    bool wait_any(const std::string& topic, std::chrono::milliseconds limit,
                  std::size_t from) const {
        return subscriber_->wait_for(
            topic, [](const std::string&) { return true; }, limit, from);
    }

    std::string binary_ = QUILLON_BINARY;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<MqttSubscriber> subscriber_;
    std::unique_ptr<GatewayProcess> gateway_;
    std::string dir_, config_path_, log_path_;
};

}  // namespace testlan
