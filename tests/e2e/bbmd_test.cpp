// Devices on another subnet, reached through a BBMD as a foreign device: the test LAN gains
// a router and a second subnet (tests/sim/netns-remote-up.sh) with a BBMD
// (tests/sim/bbmd.js) and a simulated device on it. Broadcasts do not cross the router, so
// the client finds the remote device only through the BBMD. The real binary runs in the
// client namespace: the data collector, and the gateway with a broker beside it.
#include <gtest/gtest.h>
#include <stdlib.h>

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

// Path of the binary under test; it is argv[0] both for the collector runs and for the gateway.
const std::string kBinary = QUILLON_BINARY;
// The client's address on its own subnet and the standard BACnet/IP port 47808. BBMD events are
// filtered on this "from" value so that only the client's own messages are counted.
const std::string kClient = "10.78.0.10:47808";
// Prefix of the console line printed when a registration succeeds. Tests either append " (time to
// live N s)" or count the bare prefix to get the number of announced registrations.
const std::string kRegistered =
    "BACnet/IP: registered as a foreign device with BBMD 10.79.0.2:47808";

// Each line gets a trailing newline, so an empty vector gives an empty string. Used to build
// readable failure messages and to search console output.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Device 4321 on the remote subnet: one commandable analog-value 1.
json remote_device() {
    return json{
        {"maxRunSeconds", 280},
        {"devices",
         json::array({json{
             {"instance", 4321},
             {"name", "remote-4321"},
             {"interface", "0.0.0.0"},
             {"port", 47808},
             {"broadcastAddress", "10.79.0.255"},
             {"iAm", "broadcast"},
             {"objects",
              json::array({json{{"id", "ANALOG_VALUE:1"},
                                {"commandable", true},
                                {"props",
                                 {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AV1"}}},
                                  {"PRESENT_VALUE", {{"type", "REAL"}, {"value", 5.5}}}}}}})}}})}};
}

// tests/sim/bbmd.js in the BBMD namespace, with its event stream.
class Bbmd {
  public:
    // Defaults come first, then each key of options overwrites or adds one, e.g. {"refuse": true}
    // or {"grace": 0}. The script runs under node in the namespace returned by lan.sim('M').
    Bbmd(const Lan& lan, const json& options) {
        json o{{"address", "10.79.0.2"},
               {"port", 47808},
               {"broadcastAddress", "10.79.0.255"},
               {"maxRunSeconds", 280}};
        for (const auto& [k, v] : options.items()) o[k] = v;
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"ip", "netns", "exec", lan.sim('M'), "node",
                                     source_dir() + "/tests/sim/bbmd.js", o.dump()});
        // The constructor never fails by itself. ready_ is true only if a "listening" event line
        // appears within 20 s, so tests must assert ready().
        ready_ = process_->wait_for_line(
            [](const std::string& l) {
                return l.find("\"ev\":\"listening\"") != std::string::npos;
            },
            20s);
    }
    // Stopping in the destructor ends the script even when a test aborts early. stop() is harmless
    // after an explicit stop, because it checks running().
    ~Bbmd() { stop(); }
    bool ready() const { return ready_; }
    // Sends the script's quit command and waits up to 5 s. It does nothing if the process has
    // already exited.
    void stop() {
        if (process_ && process_->running()) {
            process_->write_line(R"({"cmd":"quit"})");
            process_->wait(5s);
        }
    }
    // Re-parses the whole output on every call, so counts are cumulative from the BBMD's start.
    // Parsing without exceptions turns non-JSON lines into a discarded value, which is_object()
    // rejects. Each key of match must exist and compare equal; an empty match keeps every event of
    // that name.
    std::vector<json> events(const std::string& name, const json& match = {}) const {
        std::vector<json> out;
        for (const auto& line : process_->lines()) {
            const json ev = json::parse(line, nullptr, false);
            if (!ev.is_object() || ev.value("ev", "") != name) continue;
            bool all = true;
            for (const auto& [k, v] : match.items()) all = all && ev.contains(k) && ev[k] == v;
            if (all) out.push_back(ev);
        }
        return out;
    }
    // Polls every 50 ms until at least count matching events exist, and returns false at the
    // deadline. Because events() is cumulative, count includes events that arrived before the
    // call.
    bool wait_events(const std::string& name, const json& match, std::size_t count,
                     std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (events(name, match).size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // The script's full output, attached to failure messages.
    std::string log() const { return joined(process_->lines()); }

  private:
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

class RemoteSubnet : public LanTest {
  protected:
    // Runs once for the whole suite. If the base LAN is missing or not ok, the remote subnet is
    // not added. A script failure is stored with its output rather than asserted, and every test
    // then fails in SetUp showing that text.
    static void SetUpTestSuite() {
        LanTest::SetUpTestSuite();
        if (!lan_ || !lan_->ok()) return;
        std::string out;
        if (run({"bash", source_dir() + "/tests/sim/netns-remote-up.sh", lan_->prefix()}, &out,
                60s) != 0)
            remote_error_ = "netns-remote-up.sh failed: " + out;
    }
    // Returns early when LanTest::SetUp has skipped the test; otherwise any recorded script
    // failure fails the test here.
    void SetUp() override {
        LanTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(remote_error_, "");
    }

    struct CollectorRun {
        int status = -1;
        std::string output;  // standard output and error
        std::string report;  // the debug log
    };
    // A per-call counter gives each run a fresh directory, so a stale report from an earlier run
    // is never read. BACNET_IFACE is placed first and map::insert does not overwrite, so a
    // caller's BACNET_IFACE is ignored. The report name ends in _eth0 to match that interface.
    static CollectorRun collect(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
        static int counter = 0;
        const std::string dir = scratch_dir() + "/bbmd-collector-" + std::to_string(++counter);
        std::vector<std::string> argv{kBinary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> all{{"BACNET_IFACE", "eth0"}};
        all.insert(env.begin(), env.end());
        CollectorRun r;
        r.status = run_in_client(*lan_, argv, dir, all, &r.output, 120s);
        r.report = read_file(dir + "/quillon/quillon_debug_eth0.log");
        return r;
    }

    // Shared by every test of the suite; it stays empty when setup succeeded.
    static inline std::string remote_error_;
};

TEST_F(RemoteSubnet, CollectorFindsAndScansARemoteDeviceOnlyThroughTheBbmd) {
    Simulator device(*lan_, 'D', remote_device());
    Bbmd bbmd(*lan_, {});
    ASSERT_TRUE(device.ready() && bbmd.ready());
    // No -id, so discovery relies on a broadcast Who-Is.
    const std::vector<std::string> scan_all{"-dcollector", "-timeout", "2000"};
    const std::string scanned = "[device:4321][device:8][instance:4321][data device]";

    {
        // This block must run first. Simulator and BBMD events accumulate for their whole
        // lifetime, so "empty" here means nothing reached the remote subnet or the BBMD.
        SCOPED_TRACE("without a BBMD the broadcast stays on the local subnet");
        const CollectorRun r = collect(scan_all, {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.report.find("4321"), std::string::npos) << r.report;
        EXPECT_TRUE(device.events("whoIs").empty());
        EXPECT_TRUE(bbmd.events("register").empty());
        EXPECT_EQ(r.output.find("BBMD"), std::string::npos) << r.output;
    }
    {
        SCOPED_TRACE("registered with the BBMD, Who-Is goes through it");
        // Only the address is given; the default port 47808 and a 60 s time to live appear in the
        // checks below.
        const CollectorRun r = collect(scan_all, {{"BACNET_BBMD_ADDRESS", "10.79.0.2"}});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.report.find(scanned), std::string::npos) << r.report << r.output;
        EXPECT_NE(r.report.find("[device:4321][analog-value:2][instance:1][data object]"),
                  std::string::npos);
        // Property 85 is present-value and tag 4 is the REAL application tag; 5.500000 is the
        // device's 5.5 printed with six decimals.
        EXPECT_NE(r.report.find("[4321  ][Свойство:  85][TAG:  4] 5.500000"), std::string::npos)
            << r.report;
        // Exactly one announcement per run, so no second registration is made during a scan.
        EXPECT_EQ(count_of(r.output, kRegistered + " (time to live 60 s)"), 1u) << r.output;
        const auto registrations = bbmd.events("register", {{"from", kClient}});
        ASSERT_FALSE(registrations.empty()) << bbmd.log();
        EXPECT_EQ(registrations.front().value("ttl", 0), 60);
        EXPECT_FALSE(bbmd.events("distribute", {{"from", kClient}}).empty()) << bbmd.log();
        // The device saw the Who-Is forwarded by the BBMD, and was read directly.
        const auto who_is = device.events("whoIs");
        ASSERT_FALSE(who_is.empty());
        // The Who-Is reached the device from the BBMD's address, which shows the BBMD forwarded
        // it.
        EXPECT_EQ(who_is.front().value("from", ""), "10.79.0.2") << who_is.front().dump();
        const auto reads = device.events("readProperty");
        ASSERT_FALSE(reads.empty());
        // Reads come straight from the client's address, not through the BBMD.
        EXPECT_EQ(reads.front().value("from", ""), "10.78.0.10") << reads.front().dump();
    }
    {
        SCOPED_TRACE("one device, with the port and the time to live given");
        // Registrations from the previous run are still counted, so this run is judged against the
        // count taken before it.
        const std::size_t before = bbmd.events("register", {{"from", kClient}}).size();
        // "0xBAC0" is 11·4096 + 10·256 + 12·16 = 47808, so the port given in hex names the same
        // BBMD port.
        const CollectorRun r = collect({"-dcollector", "-id", "4321", "-timeout", "2000"},
                                       {{"BACNET_BBMD_ADDRESS", "10.79.0.2"},
                                        {"BACNET_BBMD_PORT", "0xBAC0"},
                                        {"BACNET_BBMD_TIMETOLIVE", "300"}});
        EXPECT_NE(r.report.find(scanned), std::string::npos) << r.output;
        const auto registrations = bbmd.events("register", {{"from", kClient}});
        ASSERT_GT(registrations.size(), before);
        // back() is the newest registration, the one this run made.
        EXPECT_EQ(registrations.back().value("ttl", 0), 300);
    }
}

TEST_F(RemoteSubnet, RefusedRegistrationIsLoggedAndNothingIsFound) {
    Simulator device(*lan_, 'D', remote_device());
    // With refuse set, the BBMD answers the registration negatively.
    Bbmd bbmd(*lan_, {{"refuse", true}});
    ASSERT_TRUE(device.ready() && bbmd.ready());
    const CollectorRun r =
        collect({"-dcollector", "-timeout", "1500"}, {{"BACNET_BBMD_ADDRESS", "10.79.0.2"}});
    // A refused registration does not change the exit status; only the console messages report it.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("BACnet/IP: BBMD 10.79.0.2:47808 refused the foreign-device "
                            "registration (BVLC-Result 0x0030, Register-Foreign-Device NAK)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("BACnet/IP: BBMD 10.79.0.2:47808 did not distribute our broadcast "
                            "(BVLC-Result 0x0060"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find(kRegistered), std::string::npos);
    EXPECT_EQ(r.report.find("4321"), std::string::npos) << r.report;
    EXPECT_TRUE(device.events("whoIs").empty());
}

// Octet 300 is above 255, so the address is rejected before any traffic; no simulator is needed.
TEST_F(RemoteSubnet, UnknownBbmdHostStopsTheStartWithAMessage) {
    const CollectorRun r =
        collect({"-dcollector", "-timeout", "500"}, {{"BACNET_BBMD_ADDRESS", "10.79.0.300"}});
    EXPECT_NE(r.output.find("BACnet/IP: cannot use BACNET_BBMD_ADDRESS=\"10.79.0.300\": not an "
                            "IPv4 address"),
              std::string::npos)
        << r.output;
}

// --- the gateway ----------------------------------------------------------------------------

json gateway_config() {
    const json conn{{"type", "bacnet"},   {"enabled", true},       {"bacnet_iface", "eth0"},
                    {"db_update", true},  {"poll_interval", 1000}, {"timeout", 1000},
                    {"timeout_tsm", 300}, {"delay", 100}};
    // object_number 1 with analog-value matches ANALOG_VALUE:1 on device 4321. read_only false
    // lets writes arrive through the topic's /on suffix.
    const json channel{{"name", "level"}, {"object_number", 1},
                       {"scale", 1},      {"value_type", "analog-value"},
                       {"tag", "real"},   {"read_only", false}};
    const json parameters =
        json::array({json{{"cname", "far"}, {"config", {{"channels", json::array({channel})}}}}});
    // cname "far" links this device, instance 4321, to the parameter group of the same cname.
    const json devices = json::array({json{{"name", "far"}, {"sid", 4321}, {"cname", "far"}}});
    return json{
        {"log", {{"is_debug", false}}},
        {"mqtt", {{"url", "127.0.0.1"}, {"port", 1883}}},
        {"ports", json::array({json{
                      {"connection", conn}, {"devices", devices}, {"parameters", parameters}}})}};
}

TEST_F(RemoteSubnet, GatewayPollsAndWritesARemoteDeviceAndKeepsItsRegistration) {
    Simulator device(*lan_, 'D', remote_device());
    // Held by pointer so the BBMD can be stopped and replaced later. grace 0 makes a late renewal
    // show up as an expired entry.
    auto bbmd = std::make_unique<Bbmd>(*lan_, json{{"grace", 0}});
    ASSERT_TRUE(device.ready() && bbmd->ready());
    Broker broker(*lan_);
    ASSERT_TRUE(broker.ready()) << "mosquitto did not start";
    MqttSubscriber subscriber(*lan_);
    ASSERT_TRUE(subscriber.ready());

    const std::string dir = scratch_dir() + "/bbmd-gateway";
    fs::create_directories(dir);
    std::ofstream(dir + "/quillon.json") << gateway_config().dump(2);
    // The gateway takes the data link's settings from its environment, as under systemd.
    ::setenv("BACNET_BBMD_ADDRESS", "10.79.0.2", 1);
    ::setenv("BACNET_BBMD_TIMETOLIVE", "3", 1);
    // The variables are set only while the gateway starts, then removed so they do not stay in
    // this test process's environment.
    GatewayProcess gateway(*lan_, kBinary, dir + "/quillon.json", dir + "/quillon.log", dir);
    ::unsetenv("BACNET_BBMD_ADDRESS");
    ::unsetenv("BACNET_BBMD_TIMETOLIVE");
    ASSERT_TRUE(gateway.running());
    const auto console = [&] { return joined(gateway.console()); };
    const std::string topic = "/devices/far/controls/level";

    {
        SCOPED_TRACE("polled through a Who-Is distributed by the BBMD");
        EXPECT_TRUE(subscriber.wait_for(topic, "5.500000", 30s))
            << console() << read_file(dir + "/quillon.log") << bbmd->log();
        const auto who_is = device.events("whoIs");
        EXPECT_FALSE(who_is.empty());
        for (const auto& ev : who_is) EXPECT_EQ(ev.value("from", ""), "10.79.0.2") << ev.dump();
        EXPECT_FALSE(bbmd->events("distribute", {{"from", kClient}}).empty());
    }
    {
        SCOPED_TRACE("written");
        // Only messages after mark count, so an earlier 5.5 or 7.25 cannot satisfy the waits
        // below.
        const std::size_t mark = subscriber.count();
        ASSERT_EQ(mqtt_publish(*lan_, topic + "/on", "7.25"), 0);
        // obj "2:1" is analog-value 1 and prop 85 is present-value, i.e. the write reached the
        // point.
        ASSERT_TRUE(device.wait_event("writeProperty", {{"obj", "2:1"}, {"prop", 85}}, 15s))
            << console();
        EXPECT_TRUE(subscriber.wait_for(topic, "[success][write property]", 15s, mark));
        EXPECT_TRUE(subscriber.wait_for(topic, "7.250000", 15s, mark));
    }
    {
        SCOPED_TRACE("renewed within each time to live for several periods");
        const std::size_t before = bbmd->events("register", {{"from", kClient}}).size();
        // Three time-to-live periods of 3 s: a renewal about every 1.5 s; the BBMD grants no
        // grace, so a late renewal would show as an expired entry.
        std::this_thread::sleep_for(9s);
        const auto registrations = bbmd->events("register", {{"from", kClient}});
        // Renewing about every 1.5 s gives roughly 6 registrations in 9 s; at least 4 leaves room
        // for timing. The subtraction cannot wrap, because the count only grows.
        EXPECT_GE(registrations.size() - before, 4u) << bbmd->log();
        for (const auto& r : registrations) EXPECT_EQ(r.value("ttl", 0), 3);
        EXPECT_TRUE(bbmd->events("expired").empty()) << bbmd->log();
        // Renewals are not announced again: one line for the whole gateway run so far.
        EXPECT_EQ(count_of(console(), kRegistered + " (time to live 3 s)"), 1u) << console();
        const std::size_t mark = subscriber.count();
        EXPECT_TRUE(subscriber.wait_for(topic, "7.250000", 10s, mark));
    }
    {
        SCOPED_TRACE("the BBMD goes away: the gateway says so and keeps trying");
        bbmd->stop();
        // Polls the console for up to 20 s. The full message, with its 5 s retry period, is
        // checked afterwards.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (console().find("no answer from BBMD 10.79.0.2:47808") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_NE(console().find("BACnet/IP: no answer from BBMD 10.79.0.2:47808 to "
                                 "Register-Foreign-Device; trying again every 5 s"),
                  std::string::npos)
            << console();
        // Polling the bound device goes on: its requests do not pass the BBMD.
        const std::size_t mark = subscriber.count();
        EXPECT_TRUE(subscriber.wait_for(topic, "7.250000", 10s, mark));
    }
    {
        SCOPED_TRACE("the BBMD comes back with an empty table: registered again");
        // The new BBMD is built before the old object is destroyed. The old one was already
        // stopped, so its destructor does nothing.
        bbmd = std::make_unique<Bbmd>(*lan_, json{{"grace", 0}});
        ASSERT_TRUE(bbmd->ready());
        EXPECT_TRUE(bbmd->wait_events("register", {{"from", kClient}}, 1, 15s)) << bbmd->log();
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // A second announcement counted over the gateway's whole console means it registered anew
        // with the fresh table.
        while (count_of(console(), kRegistered) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(count_of(console(), kRegistered), 2u) << console();
        // Three registrations show that the renewals resumed after the re-registration.
        EXPECT_TRUE(bbmd->wait_events("register", {{"from", kClient}}, 3, 15s)) << bbmd->log();
        EXPECT_TRUE(bbmd->events("expired").empty()) << bbmd->log();
        const std::size_t mark = subscriber.count();
        ASSERT_EQ(mqtt_publish(*lan_, topic + "/on", "8.5"), 0);
        EXPECT_TRUE(subscriber.wait_for(topic, "8.500000", 15s, mark)) << console();
    }
    // The gateway is ended explicitly, since the test leaves it running until here.
    gateway.kill();
}

}  // namespace
