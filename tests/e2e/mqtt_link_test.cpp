// The gateway's link to the broker end to end: the real binary in the client namespace of
// the test LAN, a real mosquitto beside it with a TLS listener whose certificates the test
// makes with openssl, and one simulated device. A plain listener of the same broker lets
// the test's subscriber watch what the gateway publishes over TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lan_test.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kBinary = QUILLON_BINARY;
constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;
constexpr int kLockedPort = 1884;
const std::string kValueTopic = "/devices/dev/controls/setpoint";
const std::string kAvailability = "/devices/quillon/meta/availability";

// A CA, an unrelated CA and a broker certificate for IP 127.0.0.1 only, valid for a day, in
// `dir`. Empty on success, else openssl's complaint.
std::string make_certificates(const std::string& dir) {
    fs::create_directories(dir);
    std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
    const auto request = [&](const std::string& name, const std::string& subject) {
        return std::vector<std::string>{"openssl",
                                        "req",
                                        "-newkey",
                                        "ec",
                                        "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1",
                                        "-nodes",
                                        "-subj",
                                        subject,
                                        "-keyout",
                                        dir + "/" + name + ".key",
                                        "-out",
                                        dir + "/" + name + ".csr"};
    };
    const auto self_signed = [&](const std::string& name) {
        return std::vector<std::string>{"openssl",
                                        "x509",
                                        "-req",
                                        "-in",
                                        dir + "/" + name + ".csr",
                                        "-signkey",
                                        dir + "/" + name + ".key",
                                        "-days",
                                        "1",
                                        "-out",
                                        dir + "/" + name + ".pem"};
    };
    const std::vector<std::vector<std::string>> steps = {
        request("ca", "/CN=quillon e2e CA"),
        self_signed("ca"),
        request("other-ca", "/CN=quillon e2e other CA"),
        self_signed("other-ca"),
        request("server", "/CN=127.0.0.1"),
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", dir + "/server.ext", "-out",
         dir + "/server.pem"},
    };
    for (const auto& step : steps) {
        std::string output;
        if (run(step, &output, 30s) != 0) return output;
    }
    return {};
}

// mosquitto in the client namespace: plain on 127.0.0.1:1883, TLS on 127.0.0.1:8883 and on
// 127.0.0.2:8883 (an address the certificate does not name).
class TlsBroker {
  public:
    TlsBroker(const Lan& lan, const std::string& certs) {
        const std::string config = scratch_dir() + "/mosquitto-tls.conf";
        std::ofstream out(config);
        // As root it would drop to its own user and lose the key in the scratch directory.
        out << "user root\npersistence false\nallow_anonymous true\n"
            << "listener " << kPlainPort << " 127.0.0.1\n";
        for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
            out << "listener " << kTlsPort << " " << address << "\n"
                << "certfile " << certs << "/server.pem\n"
                << "keyfile " << certs << "/server.key\n";
        }
        out.close();
        process_ = std::make_unique<Process>(std::vector<std::string>{
            "ip", "netns", "exec", lan.client(), "mosquitto", "-c", config});
        ready_ =
            process_->running() &&
            process_->wait_for_line(
                [](const std::string& l) { return l.find(" running") != std::string::npos; }, 10s);
    }
    bool ready() const { return ready_; }
    std::string output() const {
        std::string s;
        for (const auto& l : process_->lines()) s += l + "\n";
        return s;
    }

  private:
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// A second mosquitto in the client namespace, plain on 127.0.0.1:1884, that admits only
// "gateway" with the password "secret" (a password file made with mosquitto_passwd).
class LockedBroker {
  public:
    explicit LockedBroker(const Lan& lan) {
        const std::string dir = scratch_dir() + "/locked-broker";
        fs::create_directories(dir);
        std::string output;
        if (run({"mosquitto_passwd", "-b", "-c", dir + "/passwords", "gateway", "secret"}, &output,
                10s) != 0) {
            error_ = "mosquitto_passwd: " + output;
            return;
        }
        const std::string config = dir + "/mosquitto.conf";
        std::ofstream out(config);
        out << "user root\npersistence false\nallow_anonymous false\n"
            << "password_file " << dir << "/passwords\n"
            << "listener " << kLockedPort << " 127.0.0.1\n";
        out.close();
        process_ = std::make_unique<Process>(std::vector<std::string>{
            "ip", "netns", "exec", lan.client(), "mosquitto", "-c", config});
        ready_ =
            process_->running() &&
            process_->wait_for_line(
                [](const std::string& l) { return l.find(" running") != std::string::npos; }, 10s);
    }
    bool ready() const { return ready_; }
    std::string output() const {
        std::string s = error_;
        if (process_) {
            for (const auto& l : process_->lines()) s += l + "\n";
        }
        return s;
    }

  private:
    std::unique_ptr<Process> process_;
    bool ready_ = false;
    std::string error_;
};

json small_device(unsigned instance, double value) {
    return json{
        {"instance", instance},
        {"name", "sim-" + std::to_string(instance)},
        {"interface", "0.0.0.0"},
        {"port", 47808},
        {"broadcastAddress", "10.78.0.255"},
        {"iAm", "broadcast"},
        {"objects",
         json::array({json{{"id", "ANALOG_VALUE:1"},
                           {"props",
                            {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AV1"}}},
                             {"PRESENT_VALUE", {{"type", "REAL"}, {"value", value}}}}}}})}};
}

// The gateway on eth0 polling device 2222's analog-value 1 as "dev"/"setpoint"; `mqtt` is
// the broker section.
json gateway_config(const json& mqtt) {
    const json connection{{"type", "bacnet"},   {"enabled", true},       {"bacnet_iface", "eth0"},
                          {"db_update", true},  {"poll_interval", 1000}, {"timeout", 1000},
                          {"timeout_tsm", 300}, {"delay", 100}};
    const json channel{{"name", "setpoint"},
                       {"object_number", 1},
                       {"scale", 1},
                       {"value_type", "analog-value"},
                       {"tag", "real"}};
    return json{
        {"log", {{"is_debug", false}}},
        {"mqtt", mqtt},
        {"ports",
         json::array({json{
             {"connection", connection},
             {"devices", json::array({json{{"name", "dev"}, {"sid", 2222}, {"cname", "c"}}})},
             {"parameters",
              json::array({json{{"cname", "c"}, {"config", {{"channels", {channel}}}}}})}}})}};
}

class MqttLink : public LanTest {
  protected:
    void SetUp() override {
        LanTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string ignored;
        if (run({"openssl", "version"}, &ignored, 10s) != 0) GTEST_SKIP() << "openssl is missing";
        certs_ = scratch_dir() + "/certs";
        const std::string failure = make_certificates(certs_);
        ASSERT_EQ(failure, "");
        simulator_ = std::make_unique<Simulator>(
            *lan_, 'B', json{{"maxRunSeconds", 240}, {"devices", {small_device(2222, 21.5)}}});
        ASSERT_TRUE(simulator_->ready());
        broker_ = std::make_unique<TlsBroker>(*lan_, certs_);
        ASSERT_TRUE(broker_->ready()) << broker_->output();
        subscriber_ = std::make_unique<MqttSubscriber>(*lan_, kPlainPort, "/devices/#");
        ASSERT_TRUE(subscriber_->ready());
    }

    void TearDown() override {
        gateway_.reset();
        subscriber_.reset();
        broker_.reset();
        simulator_.reset();
    }

    // The broker section for the TLS listener with this CA file, host and verification.
    json tls_mqtt(const std::string& ca_file, const std::string& host = "127.0.0.1",
                  bool verify_hostname = true) const {
        return json{{"url", host},
                    {"port", kTlsPort},
                    {"tls", {{"ca_file", ca_file}, {"verify_hostname", verify_hostname}}}};
    }

    void start_gateway(const json& config) {
        static int counter = 0;
        dir_ = scratch_dir() + "/link-" + std::to_string(++counter);
        fs::create_directories(dir_);
        config_path_ = dir_ + "/quillon.json";
        log_path_ = dir_ + "/quillon.log";
        std::ofstream(config_path_) << config.dump(2);
        gateway_ = std::make_unique<GatewayProcess>(*lan_, kBinary, config_path_, log_path_, dir_);
        ASSERT_TRUE(gateway_->running());
    }

    std::string log() const { return read_file(log_path_); }
    std::string console() const {
        std::string s;
        for (const auto& l : gateway_->console()) s += l + "\n";
        return s;
    }

    // Waits until `text` occurs `times` times in what `source` returns.
    template <typename Source>
    static bool wait_text(Source source, const std::string& text, std::size_t times,
                          std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (count_of(source(), text) >= times) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    bool wait_log(const std::string& text, std::size_t times, std::chrono::milliseconds limit) {
        return wait_text([this] { return log(); }, text, times, limit);
    }

    std::string diagnostics() const {
        std::string s = "--- gateway log (tail)\n";
        const std::string l = log();
        s += l.size() > 4000 ? l.substr(l.size() - 4000) : l;
        s += "\n--- console\n" + console();
        s += "\n--- MQTT\n";
        for (const auto& m : subscriber_->messages()) s += m.topic + " " + m.payload + "\n";
        return s;
    }

    std::string certs_, dir_, config_path_, log_path_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<TlsBroker> broker_;
    std::unique_ptr<MqttSubscriber> subscriber_;
    std::unique_ptr<GatewayProcess> gateway_;
};

// Values go out over TLS; the availability topic reads "online" while the gateway is
// connected and "offline", from the broker, once the process is killed.
TEST_F(MqttLink, ValuesOverTlsAndAvailabilityUntilKilled) {
    json mqtt = tls_mqtt(certs_ + "/ca.pem");
    mqtt["availability_topic"] = kAvailability;
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(mqtt)));
    EXPECT_TRUE(subscriber_->wait_for(kAvailability, "online", 30s)) << diagnostics();
    EXPECT_TRUE(subscriber_->wait_for(kValueTopic, "21.500000", 30s)) << diagnostics();
    EXPECT_TRUE(wait_log("[mqtt] [info] TLS настроен, проверка имени брокера включена", 1, 5s));

    const std::size_t mark = subscriber_->count();
    gateway_->kill();  // SIGKILL: no disconnect, the broker sends the last will
    EXPECT_TRUE(subscriber_->wait_for(kAvailability, "offline", 30s, mark)) << diagnostics();
    // Retained: a subscriber that comes later still learns it.
    MqttSubscriber late(*lan_, kPlainPort, "/devices/quillon/#");
    ASSERT_TRUE(late.ready());
    EXPECT_TRUE(late.wait_for(kAvailability, "offline", 10s));
}

// A broker that the configured CA does not vouch for, or whose certificate names another
// host, is refused with the reason in the log and tried again; without the host-name check
// the same broker is accepted.
TEST_F(MqttLink, UntrustedBrokerIsRefusedAndRetried) {
    const std::string verify_failed = "SSL routines::certificate verify failed";
    struct Case {
        const char* what;
        json mqtt;
        std::vector<std::string> reasons;  // empty: accepted
    };
    const Case cases[] = {
        {"an unrelated CA", tls_mqtt(certs_ + "/other-ca.pem"), {verify_failed}},
        {"a host name the certificate lacks",
         tls_mqtt(certs_ + "/ca.pem", "127.0.0.2"),
         {"Ошибка соединения : Error: host name verification failed.", verify_failed}},
        {"the same host, not verified", tls_mqtt(certs_ + "/ca.pem", "127.0.0.2", false), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t mark = subscriber_->count();
        ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(c.mqtt)));
        if (c.reasons.empty()) {
            EXPECT_TRUE(subscriber_->wait_for(kValueTopic, "21.500000", 30s, mark))
                << diagnostics();
        } else {
            // The first attempt and at least one more, 5 seconds later.
            for (const std::string& reason : c.reasons) {
                EXPECT_TRUE(wait_log(reason, 2, 30s)) << reason << "\n" << diagnostics();
            }
            EXPECT_EQ(count_of(log(), "Соединение установлено"), 0u) << diagnostics();
            EXPECT_TRUE(subscriber_->payloads(kValueTopic, mark).empty());
        }
        gateway_.reset();
    }
}

// A broker that refuses the login: one error line with the broker's reason however often
// the gateway tries again, never "connected" followed by a disconnection; the right
// password on the same broker connects.
TEST_F(MqttLink, RefusedLoginIsLoggedAsARefusalOnce) {
    LockedBroker locked(*lan_);
    ASSERT_TRUE(locked.ready()) << locked.output();
    const auto login = [](const char* password) {
        return json{{"url", "127.0.0.1"},
                    {"port", kLockedPort},
                    {"username", "gateway"},
                    {"password", password}};
    };
    const std::string refused =
        "[mqtt] [error] Брокер отказал в соединении : Connection Refused: not authorised. (5)";
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(login("guess"))));
    EXPECT_TRUE(wait_log(refused, 1, 30s)) << diagnostics();
    // The broker turns away at least two more attempts, 5 seconds apart.
    EXPECT_TRUE(wait_text([&] { return locked.output(); }, "not authorised", 3, 30s))
        << locked.output();
    EXPECT_EQ(count_of(log(), refused), 1u) << diagnostics();
    EXPECT_EQ(count_of(log(), "Соединение установлено"), 0u) << diagnostics();
    EXPECT_EQ(count_of(log(), "Произошел разрыв соединения"), 0u) << diagnostics();
    gateway_.reset();

    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(login("secret"))));
    EXPECT_TRUE(wait_log("[mqtt] [info] Соединение установлено", 1, 30s)) << diagnostics();
    EXPECT_EQ(count_of(log(), "отказал"), 0u) << diagnostics();
}

// A CA file that is not there: the configuration is read again every 5 seconds, and the
// gateway does not start until it is.
TEST_F(MqttLink, MissingCaFileIsAConfigurationErrorRetried) {
    const std::string missing = certs_ + "/missing.pem";
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(tls_mqtt(missing))));
    const std::string message = "Не удалось открыть файл " + missing + " (mqtt : tls : ca_file)";
    EXPECT_TRUE(wait_text([this] { return console(); }, message, 2, 15s)) << console();
    EXPECT_TRUE(subscriber_->payloads(kValueTopic).empty());

    // Once the file is there, the next reading succeeds and values flow.
    fs::copy_file(certs_ + "/ca.pem", missing);
    EXPECT_TRUE(subscriber_->wait_for(kValueTopic, "21.500000", 30s)) << diagnostics();
    fs::remove(missing);
}

}  // namespace
