// The gateway and the collector on BACnet/IPv6 (BACNET_DATALINK=bip6) on the IPv6 test LAN:
// a simulated device in namespace A behind a BACnet/IPv6 node (tests/sim/bip6-device.js,
// fd78::11, VMAC 1234) is found, polled, written, watched by change of value and read in
// batches, answers forged by another host are not taken, the collector reads it, the
// gateway's VMAC is kept across a restart, and settings the link cannot use stop the program
// with one line that says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;

constexpr unsigned kDevice = 1234;
constexpr unsigned kDeviceVmac = 1234;  // the node's VMAC, shown as vmac:0004D2
const std::string kTopic = "/devices/six/controls/";
const std::map<std::string, std::string> kBip6 = {{"BACNET_DATALINK", "bip6"}};

// Device 1234 on 127.0.0.2:47809 inside namespace A, for the BACnet/IPv6 node in front of
// it: analog-value 1 (commandable, 20) and analog-inputs 1..4 of 0..3.
json device() {
    json d = small_device(kDevice, 20, 4);
    d["interface"] = "127.0.0.2";
    d["port"] = 47809;
    d["broadcastAddress"] = "127.0.0.3";
    return d;
}

json set_value(double v) {
    return {{"cmd", "set"},
            {"device", kDevice},
            {"obj", "ANALOG_VALUE:1"},
            {"prop", "PRESENT_VALUE"},
            {"value", {{"type", "REAL"}, {"value", v}}}};
}

// The BACnet/IPv6 node that makes the simulated device reachable over IPv6, in namespace A.
class Bip6Node {
  public:
    static std::string script() { return source_dir() + "/tests/sim/bip6-device.js"; }
    // The node at fd78::11:`port`, a member of `group`.
    explicit Bip6Node(const Lan& lan, const std::string& group = "ff05::bac0", int port = 47808) {
        static int counter = 0;
        const std::string path =
            scratch_dir() + "/bip6-node-" + std::to_string(++counter) + ".json";
        const json config = {
            {"address", "fd78::11"}, {"port", port},
            {"iface", "eth0"},       {"group", group},
            {"vmac", kDeviceVmac},   {"sim", {{"address", "127.0.0.2"}, {"port", 47809}}},
            {"local", "127.0.0.3"}};
        std::ofstream(path) << config.dump(2);
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"ip", "netns", "exec", lan.sim('A'), "node", script(), path});
        ready_ = process_->wait_for_line(
            [](const std::string& l) { return l.find("\"listening\"") != std::string::npos; }, 15s);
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

// A UDP socket on fd78::12:47808 in namespace B that sends hand-made BACnet/IPv6 frames.
class Forger {
  public:
    explicit Forger(const Lan& lan) {
        InNamespace in(lan.sim('B'));
        if (!in.ok()) return;
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(47808);
        ::inet_pton(AF_INET6, "fd78::12", &local.sin6_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~Forger() {
        if (fd_ >= 0) ::close(fd_);
    }
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;
    bool bound() const { return bound_; }

    // An Original-Unicast-NPDU from `source` to `destination` at fd78::10 carrying a
    // ReadProperty-ACK of analog-value 1's present-value = 666 with `invoke_id`.
    bool forge_answer(std::uint32_t source, std::uint32_t destination, std::uint8_t invoke_id) {
        const std::vector<std::uint8_t> npdu = {
            0x01, 0x00,                                      // NPCI: no addresses
            0x30, invoke_id, 0x0C,                           // ComplexACK ReadProperty
            0x0C, 0x00,      0x80, 0x00, 0x01,               // analog-value 1
            0x19, 0x55,                                      // present-value
            0x3E, 0x44,      0x44, 0x26, 0x80, 0x00, 0x3F};  // REAL 666
        std::vector<std::uint8_t> frame = {0x82, 0x01, 0x00, 0x00};
        for (const std::uint32_t vmac : {source, destination}) {
            frame.push_back(static_cast<std::uint8_t>(vmac >> 16));
            frame.push_back(static_cast<std::uint8_t>(vmac >> 8));
            frame.push_back(static_cast<std::uint8_t>(vmac));
        }
        frame.insert(frame.end(), npdu.begin(), npdu.end());
        frame[3] = static_cast<std::uint8_t>(frame.size());
        return send(frame, "fd78::10");
    }

    // An Original-Broadcast-NPDU from `source` to the group ff05::bac0 carrying a Who-Is for
    // an instance nobody has.
    bool broadcast_who_is(std::uint32_t source) {
        std::vector<std::uint8_t> frame = {0x82,
                                           0x02,
                                           0x00,
                                           0x00,
                                           static_cast<std::uint8_t>(source >> 16),
                                           static_cast<std::uint8_t>(source >> 8),
                                           static_cast<std::uint8_t>(source),
                                           0x01,
                                           0x00,
                                           0x10,
                                           0x08,
                                           0x0A,
                                           0x0F,
                                           0xA0,
                                           0x1A,
                                           0x0F,
                                           0xA0};
        frame[3] = static_cast<std::uint8_t>(frame.size());
        return send(frame, "ff05::bac0");
    }

  private:
    bool send(const std::vector<std::uint8_t>& frame, const char* to) {
        sockaddr_in6 dest{};
        dest.sin6_family = AF_INET6;
        dest.sin6_port = htons(47808);
        ::inet_pton(AF_INET6, to, &dest.sin6_addr);
        return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                        sizeof dest) == static_cast<ssize_t>(frame.size());
    }

    int fd_ = -1;
    bool bound_ = false;
};

class Ipv6 : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(Bip6Node::script()))
            GTEST_SKIP() << "needs the BACnet/IPv6 test node " << Bip6Node::script();
    }
    void TearDown() override {
        GatewayTest::TearDown();
        node_.reset();
        device_.reset();
    }

    // The device behind its node, the broker, and the gateway on BACnet/IPv6 with a writable
    // channel on analog-value 1 and the analog-inputs; `connection` adds to the port's
    // settings, `entry` to the device's entry.
    void start_all(const json& connection, const json& entry = json::object()) {
        device_ = std::make_unique<Simulator>(*lan_, 'A', one_device(device()));
        ASSERT_TRUE(device_->ready());
        node_ = std::make_unique<Bip6Node>(*lan_);
        ASSERT_TRUE(node_->ready()) << node_->output();
        ASSERT_NO_FATAL_FAILURE(start_mqtt());
        if (IsSkipped()) return;
        json channels =
            json::array({channel("value", "analog-value", 1, "real", {{"read_only", false}})});
        for (unsigned i = 1; i <= 4; ++i)
            channels.push_back(channel("in" + std::to_string(i), "analog-input", i, "real"));
        GatewayOptions options;
        options.env = kBip6;
        json six = device_entry("six", kDevice, "g");
        for (const auto& [k, v] : entry.items()) six[k] = v;
        ASSERT_NO_FATAL_FAILURE(start_gateway(
            gateway_config(json::array({six}), {{"g", channels}}, connection), options));
        ASSERT_TRUE(wait_mqtt(kTopic + "value", "20.000000", 30s)) << diagnostics();
    }

    std::string vmac_file() const { return dir_ + "/db/bip6_vmac"; }

    std::unique_ptr<Simulator> device_;
    std::unique_ptr<Bip6Node> node_;
};

// Found by a Who-Is to the group (its fixed BACnet/IP address ignored), polled, written from
// MQTT, and after a restart the gateway speaks with the VMAC it kept.
TEST_F(Ipv6, GatewayPollsWritesAndKeepsItsVmac) {
    ASSERT_NO_FATAL_FAILURE(start_all(json::object(), {{"address", "10.78.0.11"}}));
    if (IsSkipped()) return;
    EXPECT_TRUE(wait_log(line("bacnet", "warning",
                              "[device:1234] the fixed address is for BACnet/IP and is ignored "
                              "on BACnet/IPv6: the device is bound from its I-Am"),
                         1, 5s))
        << log();
    for (unsigned i = 1; i <= 4; ++i) {
        const std::string value = std::to_string(i - 1) + ".000000";
        EXPECT_TRUE(wait_mqtt(kTopic + "in" + std::to_string(i), value, 10s)) << diagnostics();
    }
    EXPECT_FALSE(device_->events("readProperty", {{"obj", "2:1"}, {"prop", 85}}).empty());

    const std::size_t mark = subscriber_->count();
    ASSERT_EQ(mqtt_publish(*lan_, kTopic + "value/on", "21.5"), 0);
    ASSERT_TRUE(device_->wait_event("writeProperty", {{"obj", "2:1"}, {"prop", 85}}, 10s))
        << diagnostics();
    EXPECT_TRUE(wait_mqtt(kTopic + "value", "[success][write property]", 10s, mark));
    EXPECT_TRUE(wait_mqtt(kTopic + "value", "21.500000", 10s, mark)) << diagnostics();

    // The VMAC is random (never the instance 4194303 every tool without a device object
    // takes) and kept beside the cache, readable by the owner and the group only.
    const std::string kept = read_file(vmac_file());
    ASSERT_EQ(kept.size(), 7u) << kept;
    EXPECT_GE(kept, "400000\n");
    EXPECT_LE(kept, "7FFFFF\n");
    struct stat st {};
    ASSERT_EQ(::stat(vmac_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    gateway_.reset();
    const std::size_t again = subscriber_->count();
    GatewayOptions options;
    options.env = kBip6;
    ASSERT_NO_FATAL_FAILURE(start_gateway(nlohmann::json(), options));
    EXPECT_TRUE(wait_mqtt(kTopic + "value", "21.500000", 30s, again)) << diagnostics();
    EXPECT_EQ(read_file(vmac_file()), kept);
    // Nothing for the link to say: no collision, nothing dropped, nothing not believed.
    for (const std::string& l : gateway_->console()) EXPECT_NE(l.rfind("BACnet/IPv6:", 0), 0u) << l;
}

// With change of value and a minute's poll a change on the device reaches MQTT at once.
TEST_F(Ipv6, ChangeOfValueDeliversAChange) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"poll_interval", 60000}, {"cov", true}}));
    if (IsSkipped()) return;
    ASSERT_TRUE(device_->wait_event("covSubscribed", {{"device", kDevice}}, 10s)) << diagnostics();
    for (const double v : {33.5, 34.5}) {
        const std::size_t mark = subscriber_->count();
        ASSERT_TRUE(device_->command(set_value(v)));
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", v);
        EXPECT_TRUE(wait_mqtt(kTopic + "value", text, 3s, mark)) << diagnostics();
    }
}

// With read_multiple the device's values come in ReadPropertyMultiple batches.
TEST_F(Ipv6, ReadPropertyMultipleBatches) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"read_multiple", true}}));
    if (IsSkipped()) return;
    for (unsigned i = 1; i <= 4; ++i) {
        const std::string value = std::to_string(i - 1) + ".000000";
        EXPECT_TRUE(wait_mqtt(kTopic + "in" + std::to_string(i), value, 10s)) << diagnostics();
    }
    EXPECT_FALSE(device_->events("readPropertyMultiple").empty()) << diagnostics();
    EXPECT_TRUE(device_->events("readProperty", {{"obj", "0:1"}, {"prop", 85}}).empty());
}

// Answers forged by another host, in the device's VMAC or its own, for every invoke id while
// the gateway polls: none is taken, and the device's own values still are.
TEST_F(Ipv6, ForgedAnswersAreNotTaken) {
    ASSERT_NO_FATAL_FAILURE(start_all({{"poll_interval", 200}}));
    if (IsSkipped()) return;
    const std::string kept = read_file(vmac_file());
    ASSERT_EQ(kept.size(), 7u) << kept;
    const auto gateway_vmac = static_cast<std::uint32_t>(std::strtoul(kept.c_str(), nullptr, 16));
    Forger forger(*lan_);
    ASSERT_TRUE(forger.bound());
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        for (const std::uint32_t source : {kDeviceVmac, 0x000999u}) {
            for (unsigned id = 0; id < 256; ++id)
                ASSERT_TRUE(
                    forger.forge_answer(source, gateway_vmac, static_cast<std::uint8_t>(id)));
        }
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t mark = subscriber_->count();
    ASSERT_TRUE(device_->command(set_value(22.5)));
    EXPECT_TRUE(wait_mqtt(kTopic + "value", "22.500000", 5s, mark)) << diagnostics();
    const std::vector<std::string> values = subscriber_->payloads(kTopic + "value");
    EXPECT_EQ(std::count(values.begin(), values.end(), "666.000000"), 0) << diagnostics();
    // Told once, on standard error, that a message named the device's VMAC from elsewhere.
    EXPECT_EQ(count_of(console(), "names a VMAC known at another address; not believed"), 1u)
        << console();
}

// The collector reads the device's object list over BACnet/IPv6, with the group of each scope
// and on another port.
TEST_F(Ipv6, CollectorReadsADevice) {
    struct Case {
        const char* name;
        std::string group;  // the node's
        int port;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"defaults", "ff05::bac0", 47808, {}},
        {"link-local group", "ff02::bac0", 47808, {{"BACNET_BIP6_BROADCAST", "FF02::BAC0"}}},
        {"another port", "ff05::bac0", 47809, {{"BACNET_BIP6_PORT", "0xBAC1"}}},
    };
    device_ = std::make_unique<Simulator>(*lan_, 'A', one_device(device()));
    ASSERT_TRUE(device_->ready());
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node_.reset();  // its addresses are the next one's
        node_ = std::make_unique<Bip6Node>(*lan_, c.group, c.port);
        ASSERT_TRUE(node_->ready()) << node_->output();
        const std::string dir = scratch_dir() + "/collector-ipv6-" + std::to_string(++run);
        std::filesystem::create_directories(dir);
        std::map<std::string, std::string> env = kBip6;
        env["BACNET_IFACE"] = "eth0";
        for (const auto& [k, v] : c.env) env[k] = v;
        const std::size_t reads = device_->events("readProperty").size();
        std::string output;
        const int status = run_in_client(
            *lan_,
            {QUILLON_BINARY, "-id", "1234", "-i", "-1", "-t", "8", "-p", "76", "-timeout", "3000"},
            dir, env, &output, 60s);
        EXPECT_EQ(status, 0) << output;
        const std::string report = read_file(dir + "/quillon/quillon_debug_eth0.log");
        EXPECT_NE(report.find("[1234  ][Свойство:  76][TAG: 12]\n"
                              "  1 |  8 device                 1234\n"
                              "  2 |  2 analog-value           1\n"),
                  std::string::npos)
            << report << output << node_->output();
        EXPECT_GT(device_->events("readProperty").size(), reads);
    }
}

// Another node that uses our VMAC: the gateway says so, takes a new random VMAC, keeps it in
// its file and goes on polling.
TEST_F(Ipv6, AVmacCollisionTakesANewOneAndKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(start_all(json::object()));
    if (IsSkipped()) return;
    const std::string before = read_file(vmac_file());
    ASSERT_EQ(before.size(), 7u) << before;
    const auto vmac = static_cast<std::uint32_t>(std::strtoul(before.c_str(), nullptr, 16));
    Forger other(*lan_);
    ASSERT_TRUE(other.bound());
    ASSERT_TRUE(other.broadcast_who_is(vmac));
    ASSERT_TRUE(wait_console("also used by [fd78::12]:47808; now using ", 1, 5s)) << console();
    std::string after;
    for (int i = 0; i < 50 && (after = read_file(vmac_file())) == before; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(after.size(), 7u) << after;
    EXPECT_NE(after, before);
    EXPECT_NE(console().find("now using " + after.substr(0, 6)), std::string::npos) << console();
    const std::size_t mark = subscriber_->count();
    ASSERT_TRUE(device_->command(set_value(23.5)));
    EXPECT_TRUE(wait_mqtt(kTopic + "value", "23.500000", 10s, mark)) << diagnostics();
}

// Settings the link cannot use end the collector with status 1 and one line saying why.
TEST_F(Ipv6, UnusableSettingsAreRefusedWithOneLine) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* line;
    };
    const Case cases[] = {
        {"a group of another scope",
         {{"BACNET_IFACE", "eth0"}, {"BACNET_BIP6_BROADCAST", "ff0e::bac0"}},
         "BACNET_BIP6_BROADCAST=\"ff0e::bac0\" is refused: the BACnet/IPv6 group is FF05::BAC0 "
         "(site scope) or FF02::BAC0 (link-local scope)"},
        {"a port out of range",
         {{"BACNET_IFACE", "eth0"}, {"BACNET_BIP6_PORT", "70000"}},
         "BACNET_BIP6_PORT=\"70000\" is refused: out of range 1 to 65535"},
        {"an interface without IPv6",
         {{"BACNET_IFACE", "lo"}},
         "BACnet/IPv6: cannot open the data link on interface lo: no usable IPv6 address"},
        {"no such interface",
         {{"BACNET_IFACE", "nosuch0"}},
         "BACnet/IPv6: cannot open the data link on interface nosuch0: no IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratch_dir() + "/collector-ipv6-refused";
        std::filesystem::create_directories(dir);
        std::map<std::string, std::string> env = kBip6;
        for (const auto& [k, v] : c.env) env[k] = v;
        std::string output;
        const int status =
            run_in_client(*lan_, {QUILLON_BINARY, "-id", "1234", "-i", "1", "-t", "8", "-p", "76"},
                          dir, env, &output, 30s);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
    }
}

}  // namespace
