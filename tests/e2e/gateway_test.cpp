// The gateway end to end: the real binary in the client namespace of the test LAN, a real
// mosquitto broker beside it on 127.0.0.1, simulated BACnet/IP devices in their own
// namespaces. What the tests look at is what an operator sees: the MQTT topics, the
// simulator's event log (with the raw bytes of every WriteProperty) and the gateway's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// --- configuration -------------------------------------------------------------------------

// One channel entry; `extra` adds or replaces keys ("property", "read_only", "on_read").
json channel(const std::string& name, const json& value_type, unsigned instance,
             const std::string& tag, const json& extra = json::object()) {
    json c{{"name", name},
           {"object_number", instance},
           {"scale", 1},
           {"value_type", value_type},
           {"tag", tag}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
}

json converted(const std::string& topic, const std::string& script) {
    return json::array({json{{"topic", topic}, {"converter_read", script}}});
}

// A gateway configuration on eth0 with the broker in the client namespace and quick timing.
// `devices`: [{"name","sid","cname"}]; `groups`: cname -> channels.
json gateway_config(const json& devices, const std::map<std::string, json>& groups,
                    const json& connection = json::object()) {
    json conn{{"type", "bacnet"},   {"enabled", true},       {"bacnet_iface", "eth0"},
              {"db_update", true},  {"poll_interval", 1000}, {"timeout", 1000},
              {"timeout_tsm", 300}, {"delay", 100}};
    for (const auto& [k, v] : connection.items()) conn[k] = v;
    json parameters = json::array();
    for (const auto& [cname, channels] : groups) {
        parameters.push_back({{"cname", cname}, {"config", {{"channels", channels}}}});
    }
    return json{
        {"log", {{"is_debug", false}}},
        {"mqtt", {{"url", "127.0.0.1"}, {"port", 1883}}},
        {"ports", json::array({json{
                      {"connection", conn}, {"devices", devices}, {"parameters", parameters}}})}};
}

json device_entry(const std::string& name, unsigned sid, const std::string& cname) {
    return json{{"name", name}, {"sid", sid}, {"cname", cname}};
}

// A small simulated device with one commandable analog-value 1.
json small_device(unsigned instance, double value, const std::string& interface = "0.0.0.0") {
    return json{
        {"instance", instance},
        {"name", "sim-" + std::to_string(instance)},
        {"interface", interface},
        {"port", 47808},
        {"broadcastAddress", "10.78.0.255"},
        {"iAm", "broadcast"},
        {"objects",
         json::array({json{{"id", "ANALOG_VALUE:1"},
                           {"commandable", true},
                           {"props",
                            {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AV1"}}},
                             {"PRESENT_VALUE", {{"type", "REAL"}, {"value", value}}}}}}})}};
}

// --- descriptors ---------------------------------------------------------------------------

// What the descriptors of a process (above 2) refer to, inode numbers left out: "socket",
// "pipe", "anon_inode:inotify", or the file's path. Sorted.
std::vector<std::string> descriptor_kinds(int pid) {
    std::vector<std::string> kinds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string name = entry.path().filename().string();
        if (std::stoi(name) <= 2) continue;
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec) continue;  // closed meanwhile
        if (target.rfind("socket:", 0) == 0) target = "socket";
        if (target.rfind("pipe:", 0) == 0) target = "pipe";
        if (target.rfind("anon_inode:", 0) == 0) {
            const auto bracket = target.find('[');
            target =
                "anon_inode:" + (bracket == std::string::npos
                                     ? target.substr(11)
                                     : target.substr(bracket + 1, target.size() - bracket - 2));
        }
        kinds.push_back(target);
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

std::string joined(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& x : list) s += x + "\n";
    return s;
}

// --- a plain BACnet/IP peer ------------------------------------------------------------------

// From a UDP socket on 0.0.0.0:47808 in namespace `ns`: sends `frame` (a whole B/IP frame)
// to `to`:47808 and returns the hex of every frame that arrives within `listen`.
std::vector<std::string> udp_exchange(const std::string& ns, const std::string& to,
                                      const std::vector<std::uint8_t>& frame,
                                      std::chrono::milliseconds listen) {
    std::vector<std::string> received;
    InNamespace in(ns);
    if (!in.ok()) return received;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return received;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(47808);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(47808);
    ::inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                 sizeof dest) == static_cast<ssize_t>(frame.size())) {
        const auto deadline = std::chrono::steady_clock::now() + listen;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::vector<std::uint8_t> buf(1600);
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            buf.resize(static_cast<std::size_t>(n));
            received.push_back(hex_of(buf));
        }
    }
    ::close(fd);
    return received;
}

// --- the fixture -----------------------------------------------------------------------------

class Gateway : public LanTest {
  protected:
    void TearDown() override {
        gateway_.reset();
        subscriber_.reset();
        broker_.reset();
    }

    // The broker and a subscriber to /devices/#, both ready.
    void start_mqtt() {
        if (run({"sh", "-c",
                 "command -v mosquitto && command -v mosquitto_sub && "
                 "command -v mosquitto_pub"},
                nullptr, 10s) != 0) {
            GTEST_SKIP() << "needs mosquitto and mosquitto-clients (scripts/install-deps.sh)";
        }
        broker_ = std::make_unique<Broker>(*lan_);
        ASSERT_TRUE(broker_->ready()) << "mosquitto did not start";
        subscriber_ = std::make_unique<MqttSubscriber>(*lan_);
        ASSERT_TRUE(subscriber_->ready()) << "mosquitto_sub did not receive its probe";
    }

    void write_config(const json& config) { std::ofstream(config_path_) << config.dump(2); }

    // Writes the configuration and starts quillon -c <config> -l <log>.
    void start_gateway(const json& config) {
        static int counter = 0;
        dir_ = scratch_dir() + "/gateway-" + std::to_string(++counter);
        fs::create_directories(dir_);
        config_path_ = dir_ + "/quillon.json";
        log_path_ = dir_ + "/quillon.log";
        write_config(config);
        gateway_ = std::make_unique<GatewayProcess>(*lan_, kBinary, config_path_, log_path_, dir_);
        ASSERT_TRUE(gateway_->running());
    }

    std::string log() const { return read_file(log_path_); }

    // A log line "[logger] [level] message" (the time stamp before it left out).
    static std::string line(const std::string& logger, const std::string& level,
                            const std::string& message) {
        return "[" + logger + "] [" + level + "] " + message + "\n";
    }

    // Waits until `text` occurs at least `times` times in the log file (flushed once a second).
    bool wait_log(const std::string& text, std::size_t times, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (count_of(log(), text) >= times) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    std::string diagnostics() const {
        std::string s = "--- gateway log (tail)\n";
        const std::string l = log();
        s += l.size() > 6000 ? l.substr(l.size() - 6000) : l;
        s += "\n--- MQTT (last 40)\n";
        if (subscriber_) {
            const auto all = subscriber_->messages();
            for (std::size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); ++i)
                s += all[i].topic + " " + all[i].payload.substr(0, 200) + "\n";
        }
        return s;
    }

    bool wait_mqtt(const std::string& topic, const std::string& payload,
                   std::chrono::milliseconds limit = 15s, std::size_t from = 0) const {
        return subscriber_->wait_for(topic, payload, limit, from);
    }

    std::unique_ptr<Broker> broker_;
    std::unique_ptr<MqttSubscriber> subscriber_;
    std::unique_ptr<GatewayProcess> gateway_;
    std::string dir_, config_path_, log_path_;
};

const std::string kAhu = "/devices/ahu/controls/";
const std::string kFar = "/devices/far/controls/";

// Device 1234 of device1234.json with its setpoint (analog-value 1) at 20, the silent
// time-value 13 (every read of it is dropped), and reads of octetstring-value 9 rejected and
// of bitstring-value 10 aborted.
json ahu_simulator() {
    json config = Simulator::load_config("device1234.json");
    config["maxRunSeconds"] = 240;
    for (auto& o : config["devices"][0]["objects"]) {
        if (o["id"] == "ANALOG_VALUE:1") o["props"]["PRESENT_VALUE"]["value"] = 20;
    }
    config["faults"] = json::array(
        {json{{"service", "readProperty"}, {"obj", "TIME_VALUE:13"}, {"action", "drop"}},
         json{{"service", "readProperty"},
              {"obj", "OCTETSTRING_VALUE:9"},
              {"action", "reject"},
              {"reason", 9}},
         json{{"service", "readProperty"},
              {"obj", "BITSTRING_VALUE:10"},
              {"action", "abort"},
              {"reason", 10}}});
    return config;
}

// Device 5005 on network 5, behind the simulator's router at 10.78.0.13.
json routed_simulator() {
    json behind = small_device(5005, 5.5, "127.0.0.1");
    behind["port"] = 47809;
    behind["broadcastAddress"] = "127.255.255.255";
    behind["iAm"] = "unicast";
    return json{{"maxRunSeconds", 240},
                {"devices", {behind}},
                {"routers",
                 {{{"port", 47808},
                   {"broadcastAddress", "10.78.0.255"},
                   {"localNetwork", 1},
                   {"remoteNetwork", 5},
                   {"remotes", {"127.0.0.1:47809"}}}}}};
}

json ahu_channels() {
    const json writable{{"read_only", false}};
    return json::array({
        channel("setpoint", "analog-value", 1, "real", writable),
        channel("oos", "analog-value", 1, "bool", {{"property", 81}}),
        channel("door", "binary-input", 2, "enumerated"),
        channel("room", 40, 3, "c_str", writable),
        channel("day", "date-value", 11, "date"),
        channel("nothing", "analog-value", 1, "real", {{"property", 28}}),
        // Two channels of one name: the command topic is subscribed for the writable one,
        // and the read-only one refuses what arrives on it.
        channel("twin", "analog-value", 1, "bool", {{"property", 81}, {"read_only", false}}),
        channel("twin", "binary-input", 2, "enumerated"),
        channel("doubled", "integer-value", 6, "sint", {{"on_read", converted("f", "value * 2")}}),
        channel("state", "binary-input", 2, "enumerated",
                {{"on_read", converted("f", "value * 2")}}),
        channel("scaled", "analog-value", 1, "real",
                {{"read_only", false}, {"on_read", converted("f", "value * 2")}}),
        channel("rejected", "octetstring-value", 9, "o_str"),
        channel("aborted", 39, 10, "b_str"),
        channel("silent", "time-value", 13, "time"),
        channel("silent_conv", "time-value", 13, "c_str",
                {{"property", 77}, {"on_read", converted("f", "value")}}),
    });
}

// One gateway run over device 1234, device 5005 behind a router and device 4444 that no
// simulator plays: every kind of poll outcome, writes, converted topics, the Who-Is answer
// and the log lines.
TEST_F(Gateway, PollsPublishesWritesAndLogs) {
    Simulator ahu(*lan_, 'A', ahu_simulator());
    Simulator far(*lan_, 'C', routed_simulator());
    ASSERT_TRUE(ahu.ready() && far.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    const json devices =
        json::array({device_entry("ahu", 1234, "ahu"), device_entry("far", 5005, "far"),
                     device_entry("ghost", 4444, "ghost")});
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        devices, {{"ahu", ahu_channels()},
                  {"far", json::array({channel("level", "analog-value", 1, "real",
                                               {{"read_only", false}})})},
                  {"ghost", json::array({channel("value", "analog-value", 1, "real")})}})));

    {
        SCOPED_TRACE("one pass publishes every kind of value text");
        const std::vector<std::pair<std::string, std::string>> published = {
            {kAhu + "setpoint", "20.000000"},
            {kAhu + "oos", "false"},
            {kAhu + "door", "active"},
            {kAhu + "room", "Привет, мир! Ёжик"},
            {kAhu + "day", R"({"date":{"day":29,"month":2,"wday":4,"year":2024}})"},
            {kAhu + "nothing/meta/error", "[ошибка][property:unknown-property]"},
            {kAhu + "rejected/meta/error", "[отклонение][Unrecognized Service:9]"},
            {kAhu + "aborted/meta/error", "[прерывание][tsm-timeout:10]"},
            {kAhu + "doubled_f", "-246912"},
            {kAhu + "state_f", "[not a number]"},
            {kAhu + "scaled_f", "40"},
            {kAhu + "silent", "[warning][timeout:TSM]"},
            {kAhu + "silent/meta/error", "[there are no values]"},
            // A parameter with converted topics has no value topic: its warning goes to its
            // error topic.
            {kAhu + "silent_conv/meta/error", "[warning][timeout:TSM]"},
            {kFar + "level", "5.500000"},
        };
        for (const auto& [topic, payload] : published) {
            EXPECT_TRUE(wait_mqtt(topic, payload, 20s)) << topic << " " << payload << "\n"
                                                        << diagnostics();
        }
        // No value topic for converted parameters, no publication for the inactive device.
        const auto all = subscriber_->messages();
        for (const auto& m : all) {
            EXPECT_NE(m.topic, kAhu + "doubled") << m.payload;
            EXPECT_NE(m.topic, kAhu + "scaled") << m.payload;
            EXPECT_EQ(m.topic.rfind("/devices/ghost/", 0), std::string::npos)
                << m.topic << " " << m.payload;
        }
        EXPECT_TRUE(ahu.events("readProperty", {{"obj", "2:1"}, {"prop", 28}}).size() >= 1);
        EXPECT_GE(far.events("routed", {{"dir", "toRemote"}, {"dnet", 5}}).size(), 1u)
            << "the routed device is read through the router";
    }

    {
        SCOPED_TRACE("a write goes out as REAL at priority 16 and is read back");
        const std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", "21.5"), 0);
        ASSERT_TRUE(ahu.wait_event("writeProperty", {{"obj", "2:1"}, {"prop", 85}}, 10s))
            << diagnostics();
        const json ev = ahu.events("writeProperty", {{"obj", "2:1"}, {"prop", 85}}).front();
        EXPECT_EQ(ev.value("priority", 0), 16) << ev.dump();
        ASSERT_EQ(ev["value"].size(), 1u) << ev.dump();
        EXPECT_EQ(ev["value"][0]["type"], 4) << ev.dump();  // REAL
        EXPECT_EQ(ev["value"][0]["value"], 21.5) << ev.dump();
        // ...: [3] REAL 21.5 [/3] [4] priority 16, and no array index.
        const std::string raw = ev.value("rawHex", "");
        EXPECT_NE(raw.find("19553e4441ac00003f4910"), std::string::npos) << raw;
        EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "[success][write property]", 10s, mark))
            << diagnostics();
        EXPECT_TRUE(wait_mqtt(kAhu + "setpoint/meta/error", "[there are no values]", 10s, mark));
        EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "21.500000", 10s, mark)) << diagnostics();
        EXPECT_TRUE(wait_mqtt(kAhu + "scaled_f", "43", 10s, mark));
        EXPECT_TRUE(wait_log(line("bacnet", "info", "Запись значения 21.5"), 1, 5s));
    }

    {
        SCOPED_TRACE("a parameter with converted topics gets its success on its error topic");
        const std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "scaled/on", "21.5"), 0);
        EXPECT_TRUE(wait_mqtt(kAhu + "scaled/meta/error", "[success][write property]", 10s, mark))
            << diagnostics();
        EXPECT_TRUE(wait_mqtt(kAhu + "scaled/meta/error", "[there are no values]", 10s, mark));
    }

    {
        SCOPED_TRACE("payloads that cannot be converted are reported and never sent");
        const std::size_t writes = ahu.events("writeProperty").size();
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"abc", "[error][parse value]"},
            {"21.5 degrees", "[error][parse value]"},
            {R"({"foo":1})", "[error][value input]"},
        };
        for (const auto& [payload, text] : cases) {
            const std::size_t mark = subscriber_->count();
            ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", payload), 0);
            EXPECT_TRUE(wait_mqtt(kAhu + "setpoint/meta/error", text, 10s, mark)) << payload << "\n"
                                                                                  << diagnostics();
        }
        // A good write after them: exactly one more request reached the device.
        const std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", "22"), 0);
        EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "[success][write property]", 10s, mark));
        EXPECT_EQ(ahu.events("writeProperty").size(), writes + 1);
        EXPECT_EQ(ahu.events("writeProperty").back()["value"][0]["value"], 22);
        EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "22.000000", 10s, mark));
    }

    {
        SCOPED_TRACE("writes the device refuses publish its error; read-only ones send nothing");
        std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "twin/on", "true"), 0);
        EXPECT_TRUE(wait_mqtt(kAhu + "twin/meta/error", "[ошибка][property:write-access-denied]",
                              10s, mark))
            << diagnostics();
        EXPECT_TRUE(wait_log(line("bacnet", "info",
                                  "Не удалось записать значение в параметр, запись в параметр "
                                  "twin ЗАПРЕЩЕНА!"),
                             1, 5s))
            << diagnostics();
        EXPECT_EQ(ahu.events("writeProperty", {{"obj", "3:2"}}).size(), 0u);
        EXPECT_EQ(ahu.events("writeProperty", {{"obj", "2:1"}, {"prop", 81}}).size(), 1u);

        // The device answers the first write of the room name with an Error PDU.
        ASSERT_TRUE(ahu.command(json{{"cmd", "fault"},
                                     {"rule",
                                      {{"service", "writeProperty"},
                                       {"obj", "CHARACTERSTRING_VALUE:3"},
                                       {"action", "error"},
                                       {"errorClass", "DEVICE"},
                                       {"errorCode", "OTHER"},
                                       {"count", 1}}}}));
        mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "room/on", "Пока"), 0);
        EXPECT_TRUE(wait_mqtt(kAhu + "room/meta/error", "[ошибка][device:other]", 10s, mark))
            << diagnostics();
        mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "room/on", "Пока"), 0);
        EXPECT_TRUE(wait_mqtt(kAhu + "room", "[success][write property]", 10s, mark));
        EXPECT_TRUE(wait_mqtt(kAhu + "room", "Пока", 10s, mark)) << diagnostics();

        // door is read-only and nothing subscribed its command topic: a message there is
        // not even received. The write published after it shows it would have come first.
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "door/on", "door-payload"), 0);
        mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", "22.5"), 0);
        EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "[success][write property]", 10s, mark));
        EXPECT_TRUE(wait_log(line("bacnet", "info", "Запись значения 22.5"), 1, 5s));
        EXPECT_EQ(log().find("door-payload"), std::string::npos);
        EXPECT_EQ(ahu.events("writeProperty", {{"obj", "3:2"}}).size(), 0u);
    }

    {
        SCOPED_TRACE("the device behind the router is written");
        const std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kFar + "level/on", "7.25"), 0);
        EXPECT_TRUE(wait_mqtt(kFar + "level", "[success][write property]", 10s, mark))
            << diagnostics();
        EXPECT_TRUE(wait_mqtt(kFar + "level", "7.250000", 10s, mark)) << diagnostics();
        ASSERT_EQ(far.events("writeProperty").size(), 1u);
        EXPECT_EQ(far.events("writeProperty").front()["value"][0]["value"], 7.25);
    }

    {
        SCOPED_TRACE("a Who-Is from the LAN is answered with the gateway's I-Am");
        // Who-Is without a range, from namespace B to the gateway.
        const auto answers = udp_exchange(lan_->sim('B'), "10.78.0.10",
                                          {0x81, 0x0a, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}, 1500ms);
        bool i_am = false;
        for (const auto& frame : answers) {
            i_am = i_am || frame.find("1000c4023fffff") != std::string::npos;
        }
        EXPECT_TRUE(i_am) << "no I-Am for device 4194303; received:\n" << joined(answers);
        // Who-Is for devices 1..100 only: no answer.
        const auto none = udp_exchange(
            lan_->sim('B'), "10.78.0.10",
            {0x81, 0x0a, 0x00, 0x0c, 0x01, 0x00, 0x10, 0x08, 0x09, 0x01, 0x19, 0x64}, 1000ms);
        for (const auto& frame : none) {
            EXPECT_EQ(frame.find("1000c4023fffff"), std::string::npos) << frame;
        }
    }

    {
        SCOPED_TRACE("the log lines operators look for");
        const std::string text = log();
        for (const std::string& expected : {
                 line("main", "info", "Установка незащищенного соединения по mqtt"),
                 line("main", "info", "Переменная среды BACNET_IFACE установлена в eth0"),
                 line("main", "info", "Добавлено 15 объект(ов)"),
                 line("main", "info", "Добавлено 1 объект(ов)"),
                 line("main", "info", "Общее колическо устройств для опроса 3"),
                 line("main", "info", "Параметров для опроса 15 по устройству 1234"),
                 line("main", "info", "Параметров для опроса 1 по устройству 5005"),
                 line("main", "info", "Параметров для опроса 1 по устройству 4444"),
                 line("main", "info", "Параметр door только для чтения"),
                 line("main", "info", "Параметр twin только для чтения"),
                 line("main", "info", "Параметр value только для чтения"),
                 line("bacnet", "info",
                      "[request][device:1234][property:85][2:analog-value][instance:1]"),
                 line("bacnet", "info",
                      "[request][device:1234][property:85][40:characterstring-value][instance:3]"),
                 line("bacnet", "info",
                      "[request][device:1234][property:28][2:analog-value][instance:1]"),
                 line("bacnet", "info",
                      "[request][device:5005][property:85][2:analog-value][instance:1]"),
                 line("bacnet", "info", "[response][device:1234][property:85][tag:4] 20.000000"),
                 line("bacnet", "info", "[response][device:1234][property:85][tag:9] active"),
                 line("bacnet", "info", "[response][device:1234][property:81][tag:1] false"),
                 line("bacnet", "info", "[response][device:5005][property:85][tag:4] 5.500000"),
                 line("bacnet", "error", "[ошибка][property:unknown-property]"),
             }) {
            EXPECT_NE(text.find(expected), std::string::npos) << expected;
        }
        // The inactive device is walked at start-up but never polled; the writable
        // parameters are not reported as read-only.
        EXPECT_EQ(text.find("[request][device:4444]"), std::string::npos);
        EXPECT_EQ(text.find("Параметр setpoint только для чтения"), std::string::npos);
        EXPECT_EQ(count_of(text, "[main] [info] Добавлено "), 2u);
    }
    EXPECT_TRUE(gateway_->running());
}

// A restarted broker: values flow again, and the command topics work again. Nothing that
// arrives on a command topic stops the write thread.
TEST_F(Gateway, BrokerRestartAndAnyPayloadLeaveTheGatewayWorking) {
    Simulator ahu(*lan_, 'A', ahu_simulator());
    ASSERT_TRUE(ahu.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        json::array({device_entry("ahu", 1234, "ahu")}),
        {{"ahu",
          json::array({channel("setpoint", "analog-value", 1, "real", {{"read_only", false}}),
                       channel("door", "binary-input", 2, "enumerated")})}})));
    ASSERT_TRUE(wait_mqtt(kAhu + "setpoint", "20.000000", 20s)) << diagnostics();

    broker_->stop();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker_->start());
    std::size_t mark = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(kAhu + "door", "active", 20s, mark)) << diagnostics();
    EXPECT_TRUE(wait_log(line("mqtt", "error", "Произошел разрыв соединения"), 1, 5s));
    // The command topic is subscribed again after the reconnection.
    ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", "23"), 0);
    EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "[success][write property]", 10s, mark))
        << diagnostics();
    EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "23.000000", 10s, mark));

    const std::vector<std::pair<std::string, std::string>> junk = {
        {"empty", ""},
        {"100 kB", std::string(100 * 1024, '7')},
        {"binary", std::string("\x00\xff\xfe\x80 21.5", 9)},
        {"not UTF-8", "\xff\xfe\x80\xc3"},
        {"deeply nested JSON", std::string(50000, '[') + std::string(50000, ']')},
        {"unclosed JSON", std::string(100 * 1024, '{')},
        {"JSON with wrong member types",
         R"({"weekly_schedule":{"days_schedule":"x","single_day":7}})"},
        {"a date with strings", R"({"date":{"day":"x","month":[1],"year":{}}})"},
    };
    for (const auto& [what, payload] : junk) {
        mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", payload), 0) << what;
        EXPECT_TRUE(subscriber_->wait_for(
            kAhu + "setpoint/meta/error", [](const std::string&) { return true; }, 10s, mark))
            << what << ": no outcome published\n"
            << diagnostics();
        ASSERT_TRUE(gateway_->running()) << what << "\n" << diagnostics();
    }
    // Messages on topics nobody subscribed change nothing either.
    ASSERT_EQ(mqtt_publish(*lan_, kAhu + "door/on", std::string(1000, '\0')), 0);
    ASSERT_EQ(mqtt_publish(*lan_, "/devices/ahu/controls/setpoint/on/extra", "1"), 0);

    mark = subscriber_->count();
    ASSERT_EQ(mqtt_publish(*lan_, kAhu + "setpoint/on", "24.5"), 0);
    EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "[success][write property]", 10s, mark))
        << diagnostics();
    EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "24.500000", 10s, mark));
    EXPECT_TRUE(gateway_->running());
}

// An edit of the configuration file re-executes the program in place; with "db_update"
// false the cache (and its active devices) is kept, so a device that died since is asked
// for with a Who-Is that nobody answers.
TEST_F(Gateway, EditedConfigurationRestartsInPlace) {
    Simulator ahu(*lan_, 'A', Simulator::load_config("device1234.json"));
    auto gone = std::make_unique<Simulator>(
        *lan_, 'B', json{{"maxRunSeconds", 240}, {"devices", {small_device(2222, 7)}}});
    ASSERT_TRUE(ahu.ready() && gone->ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    const json config = gateway_config(
        json::array({device_entry("ahu", 1234, "ahu"), device_entry("gone", 2222, "gone")}),
        {{"ahu", json::array({channel("setpoint", "analog-value", 1, "real")})},
         {"gone", json::array({channel("value", "analog-value", 1, "real")})}},
        {{"db_update", false}});
    ASSERT_NO_FATAL_FAILURE(start_gateway(config));
    const std::string gone_topic = "/devices/gone/controls/value";
    ASSERT_TRUE(wait_mqtt(kAhu + "setpoint", "21.500000", 20s)) << diagnostics();
    ASSERT_TRUE(wait_mqtt(gone_topic, "7.000000", 20s)) << diagnostics();
    const int pid = gateway_->pid();
    const std::vector<std::string> fresh = descriptor_kinds(pid);

    // Device 2222 dies: it is still bound, so its reads run into the TSM timeout.
    gone.reset();
    std::size_t mark = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(gone_topic, "[warning][timeout:TSM]", 10s, mark)) << diagnostics();
    EXPECT_TRUE(wait_mqtt(gone_topic + "/meta/error", "[there are no values]", 10s, mark));

    const std::string start_line =
        line("main", "info", "Установка незащищенного соединения по mqtt");
    ASSERT_TRUE(wait_log(start_line, 1, 5s));
    const std::string discovered = line("main", "info", "Добавлено 1 объект(ов)");
    const std::size_t discoveries = count_of(log(), discovered);
    EXPECT_EQ(discoveries, 2u) << "the first start discovers (no cache file yet)";
    const std::size_t who_is_before = ahu.events("whoIs").size();

    mark = subscriber_->count();
    const auto edited = std::chrono::steady_clock::now();
    write_config(config);  // the same content, written again
    // The restart comes about 4 s after the edit; the log file lags up to a second.
    EXPECT_TRUE(wait_log(
        line("config", "info", "Перезапуск программы " + fs::canonical(kBinary).string()), 1, 6s))
        << diagnostics();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        edited + 7s - std::chrono::steady_clock::now());
    EXPECT_TRUE(wait_log(start_line, 2, std::max(left, 0ms)))
        << "no second start-up within 7 s of the edit\n"
        << diagnostics();
    ASSERT_TRUE(gateway_->running());
    EXPECT_EQ(gateway_->pid(), pid);
    EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline"),
              kBinary + std::string(1, '\0') + "-c" + std::string(1, '\0') + config_path_ +
                  std::string(1, '\0') + "-l" + std::string(1, '\0') + log_path_ +
                  std::string(1, '\0'));

    // The kept cache still marks 2222 active, but the new image has no binding for it.
    EXPECT_TRUE(wait_mqtt(gone_topic + "/meta/error", "[error][timeout:APDU]", 15s, mark))
        << diagnostics();
    EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "21.500000", 15s, mark)) << diagnostics();
    EXPECT_TRUE(wait_log(line("bacnet", "error", "[error][timeout:APDU]"), 1, 5s));
    const std::string text = log();
    EXPECT_EQ(count_of(text, discovered), discoveries) << "no discovery with the kept cache";
    EXPECT_EQ(count_of(text, line("main", "info", "Общее колическо устройств для опроса 2")), 2u);
    // After the restart no global Who-Is went out, only Who-Is for one device each.
    const auto who_is = ahu.events("whoIs");
    EXPECT_GT(who_is.size(), who_is_before);
    for (std::size_t i = who_is_before; i < who_is.size(); ++i) {
        EXPECT_TRUE(who_is[i].contains("lowLimit")) << who_is[i].dump();
        EXPECT_EQ(who_is[i].value("lowLimit", -1), who_is[i].value("highLimit", -2))
            << who_is[i].dump();
    }

    // The new image holds the same kinds of descriptors as a fresh start: nothing of the old
    // image survived the exec. (Retried: a look can fall on a short-lived descriptor.)
    std::vector<std::string> restarted;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        restarted = descriptor_kinds(pid);
        if (restarted == fresh) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(restarted, fresh) << "fresh start:\n"
                                << joined(fresh) << "restarted:\n"
                                << joined(restarted);
    EXPECT_EQ(std::count(restarted.begin(), restarted.end(), "socket"),
              std::count(fresh.begin(), fresh.end(), "socket"));
}

// A disabled configuration idles: no publication, no BACnet traffic; enabling it in the
// file restarts the program, which then polls.
TEST_F(Gateway, DisabledConfigurationIdlesUntilEnabled) {
    Simulator ahu(*lan_, 'A', Simulator::load_config("device1234.json"));
    ASSERT_TRUE(ahu.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    const json devices = json::array({device_entry("ahu", 1234, "ahu")});
    const std::map<std::string, json> groups = {
        {"ahu", json::array({channel("setpoint", "analog-value", 1, "real")})}};
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(devices, groups, {{"enabled", false}})));
    // Nothing happens for a while.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(gateway_->running());
    EXPECT_TRUE(subscriber_->messages().empty()) << diagnostics();
    EXPECT_TRUE(ahu.events("whoIs").empty());
    EXPECT_TRUE(ahu.events("readProperty").empty());
    EXPECT_EQ(log().find("Установка"), std::string::npos) << diagnostics();

    write_config(gateway_config(devices, groups));
    EXPECT_TRUE(wait_mqtt(kAhu + "setpoint", "21.500000", 20s)) << diagnostics();
    EXPECT_EQ(count_of(log(), "Перезапуск программы "), 1u);
    EXPECT_FALSE(ahu.events("whoIs").empty());
}

// A package upgrade replaces the executable while the gateway runs; the next edit of the
// configuration restarts the process (same pid) into the file now at that path, which then
// works with the new configuration. The "new build" is a wrapper that notes its pid and
// hands over to a copy of the gateway.
TEST_F(Gateway, AnEditAfterAnUpgradeRunsTheNewExecutable) {
    Simulator ahu(*lan_, 'A', Simulator::load_config("device1234.json"));
    ASSERT_TRUE(ahu.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    dir_ = scratch_dir() + "/gateway-upgraded";
    fs::create_directories(dir_ + "/bin");
    const std::string bin = fs::canonical(dir_ + "/bin").string();
    const std::string installed = bin + "/quillon";
    fs::copy_file(kBinary, installed);
    fs::copy_file(kBinary, bin + "/quillon-next");
    config_path_ = dir_ + "/quillon.json";
    log_path_ = dir_ + "/quillon.log";
    const json devices = json::array({device_entry("ahu", 1234, "ahu")});
    write_config(gateway_config(
        devices, {{"ahu", json::array({channel("setpoint", "analog-value", 1, "real")})}}));
    gateway_ = std::make_unique<GatewayProcess>(*lan_, installed, config_path_, log_path_, dir_);
    ASSERT_TRUE(gateway_->running());
    ASSERT_TRUE(wait_mqtt(kAhu + "setpoint", "21.500000", 20s)) << diagnostics();
    const int pid = gateway_->pid();

    // What `install` does: a new file under a temporary name, renamed over the old one.
    const std::string ran = dir_ + "/upgraded-ran";
    {
        std::ofstream(installed + ".tmp")
            << "#!/bin/sh\necho $$ >> '" << ran << "'\nexec '" << bin << "/quillon-next' \"$@\"\n";
    }
    fs::permissions(installed + ".tmp", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
    fs::rename(installed + ".tmp", installed);
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(),
              installed + " (deleted)");

    const std::size_t mark = subscriber_->count();
    write_config(gateway_config(
        devices, {{"ahu", json::array({channel("renamed", "analog-value", 1, "real")})}}));
    EXPECT_TRUE(wait_mqtt(kAhu + "renamed", "21.500000", 20s, mark)) << diagnostics();
    EXPECT_EQ(read_file(ran), std::to_string(pid) + "\n") << "the new file ran, in this process";
    ASSERT_TRUE(gateway_->running());
    EXPECT_EQ(gateway_->pid(), pid);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(),
              bin + "/quillon-next");
    EXPECT_EQ(count_of(log(), line("config", "info", "Перезапуск программы " + installed)), 1u)
        << diagnostics();
    EXPECT_EQ(count_of(log(), "Не удалось перезапустить"), 0u);
}

}  // namespace
