// The gateway on BACnet Secure Connect (BACNET_DATALINK=bsc): it reaches a device only
// through TLS WebSocket hubs. The device is a simulator behind an SC node program in
// namespace A (on that namespace's loopback), the primary hub runs in namespace C
// (10.78.0.13), the failover hub in namespace B (10.78.0.12); certificates are made by the
// test. Values, a write, COV and ReadPropertyMultiple through the hub; a hub whose
// certificate comes from another CA refused; failover and return; a hub restart.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kPrimary = "wss://10.78.0.13:4443";
const std::string kFailover = "wss://10.78.0.12:4443";
const std::string kValue = "/devices/scdev/controls/value";
const std::string kInput2 = "/devices/scdev/controls/input2";
constexpr unsigned kDevice = 7001;

// A node program of tests/sim (hub or SC device) in a namespace, with its event stream.
class Peer {
  public:
    // Runs the node script inside namespace `ns` through ip netns exec, with the whole config as
    // one JSON argument, and blocks for up to 15 s until the program prints a line containing
    // "listening".
    Peer(const Lan& lan, char ns, const std::string& script, const json& config) {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"ip", "netns", "exec", lan.sim(ns), "node",
                                     source_dir() + "/tests/sim/" + script, config.dump()});
        // A peer that never prints that line is still built, with ready_ left false, so each
        // caller has to check ready() itself.
        ready_ = process_->wait_for_line(
            [](const std::string& l) { return l.find("\"listening\"") != std::string::npos; }, 15s);
    }
    bool ready() const { return ready_; }
    // Events with ev == name whose fields include `match`.
    std::vector<json> events(const std::string& name, const json& match = json::object()) const {
        std::vector<json> out;
        for (const auto& l : process_->lines()) {
            // Lines that are not JSON objects, such as plain log text, are parsed without throwing
            // and skipped; an empty `match` keeps every event of that name, and {{"vmac", X}}
            // keeps only events whose vmac field equals X exactly.
            const json e = json::parse(l, nullptr, false);
            if (!e.is_object() || e.value("ev", "") != name) continue;
            bool all = true;
            for (const auto& [k, v] : match.items()) all = all && e.contains(k) && e[k] == v;
            if (all) out.push_back(e);
        }
        return out;
    }
    bool wait_event(const std::string& name, const json& match, std::size_t count,
                    std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        // Each poll re-parses the whole output, every 100 ms, so events from before the call count
        // toward `count`.
        while (events(name, match).size() < count) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    std::string output() const {
        std::string s;
        for (const auto& l : process_->lines()) s += l + "\n";
        // Only the last 4000 characters are kept, so failure messages built from several peers
        // stay bounded.
        return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    }
    void crash() { process_->kill(); }

  private:
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

class SecureConnect : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Stops when the base fixture skipped or failed; otherwise sc-certs.sh writes the test's
        // certificates into the scratch directory, and a nonzero exit fails setup with the
        // script's output.
        if (IsSkipped() || HasFatalFailure()) return;
        certs_ = scratch_dir() + "/sc-certs";
        std::string out;
        ASSERT_EQ(run({"sh", source_dir() + "/tests/sim/sc-certs.sh", certs_}, &out), 0) << out;
    }
    void TearDown() override {
        // The base teardown runs first, then the peers are destroyed, and the environment is
        // restored last, so each variable gets back the value it had before its first set_env.
        GatewayTest::TearDown();
        device_.reset();
        simulator_.reset();
        hubs_.clear();
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    std::string cert(const std::string& name) const { return certs_ + "/" + name; }

    // A hub in namespace `ns` on its address, port 4443; `cert` names its certificate.
    Peer& start_hub(char ns, const std::string& cert_name = "hub",
                    const json& quirks = json::object()) {
        // 'C' gets the primary hub's address; any other namespace letter gets the failover
        // address.
        const std::string host = ns == 'C' ? "10.78.0.13" : "10.78.0.12";
        auto hub = std::make_unique<Peer>(*lan_, ns, "sc-hub.js",
                                          json{{"host", host},
                                               {"port", 4443},
                                               {"cert", cert(cert_name + ".pem")},
                                               {"key", cert(cert_name + ".key")},
                                               {"ca", cert("ca.pem")},
                                               {"quirks", quirks},
                                               {"quiet", true},
                                               {"maxRunSeconds", 280}});
        // EXPECT rather than ASSERT: a hub that never listened is still stored and returned, and
        // the later checks of the test fail on their own.
        EXPECT_TRUE(hub->ready()) << hub->output();
        // Replacing the map entry destroys the earlier Peer of that namespace, such as the crashed
        // primary when a test starts it again.
        hubs_[ns] = std::move(hub);
        return *hubs_[ns];
    }

    // The simulated device on namespace A's loopback and its SC node.
    void start_device(bool failover) {
        json device = small_device(kDevice, 20, 3);
        device["interface"] = "127.0.0.2";
        device["port"] = 47809;
        device["broadcastAddress"] = "127.0.0.3";
        simulator_ = std::make_unique<Simulator>(*lan_, 'A', one_device(device, 280));
        ASSERT_TRUE(simulator_->ready());
        json node{{"primary", kPrimary},
                  {"cert", cert("device.pem")},
                  {"key", cert("device.key")},
                  {"ca", cert("ca.pem")},
                  {"sim", {{"address", "127.0.0.2"}, {"port", 47809}}},
                  {"local", "127.0.0.3"},
                  {"reconnectMinMs", 500},
                  {"reconnectMaxMs", 2000},
                  {"quiet", true},
                  {"maxRunSeconds", 280}};
        // Without failover the node knows only the primary hub's URI.
        if (failover) node["failover"] = kFailover;
        device_ = std::make_unique<Peer>(*lan_, 'A', "sc-device.js", node);
        ASSERT_TRUE(device_->ready()) << device_->output();
    }

    void set_env(const std::string& name, const std::string& value) {
        // Only the first call for a name records the original value; later calls overwrite the
        // variable but keep that first record.
        if (saved_env_.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            // nullopt marks a variable that was absent, so TearDown unsets it instead of setting
            // it to an empty string.
            saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // The environment of a node of the hubs with the site CA as issuer.
    std::map<std::string, std::string> sc_env(bool failover) const {
        // The failover URI is an empty string when no failover hub is asked for.
        return {{"BACNET_DATALINK", "bsc"},
                {"BACNET_SC_PRIMARY_HUB_URI", kPrimary},
                {"BACNET_SC_FAILOVER_HUB_URI", failover ? kFailover : ""},
                {"BACNET_SC_ISSUER_1_CERTIFICATE_FILE", cert("ca.pem")},
                {"BACNET_SC_OPERATIONAL_CERTIFICATE_FILE", cert("gateway.pem")},
                {"BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE", cert("gateway.key")},
                {"BACNET_SC_RECONNECT_S", "2"}};
    }

    // The gateway on BACnet/SC; `connection` adds settings.
    void start_sc_gateway(bool failover, const json& connection = json::object()) {
        // The variables go into this process's environment before start_gateway runs, and
        // saved_env_ remembers what they replaced.
        for (const auto& [name, value] : sc_env(failover)) set_env(name, value);
        json channels =
            json::array({channel("value", "analog-value", 1, "real", {{"read_only", false}})});
        // Adds "input1" to "input3" on analog-inputs 1 to 3 after "value" on analog-value 1, the
        // only channel given read_only false.
        for (int i = 1; i <= 3; ++i)
            channels.push_back(channel("input" + std::to_string(i), "analog-input", i, "real"));
        ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
            json::array({device_entry("scdev", kDevice, "g")}), {{"g", channels}}, connection)));
    }

    // The gateway's diagnostics, then the tail of each hub labelled by its namespace letter, then
    // the SC device node's tail if it was started.
    std::string all_diagnostics() const {
        std::string s = diagnostics();
        for (const auto& [ns, hub] : hubs_)
            s += std::string("\n--- hub ") + ns + "\n" + hub->output();
        if (device_) s += "\n--- SC device\n" + device_->output();
        return s;
    }

    std::string certs_;
    std::map<char, std::unique_ptr<Peer>> hubs_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<Peer> device_;
    std::map<std::string, std::optional<std::string>> saved_env_;
};

// A simulator command that changes analog-value 1's present value at the device itself, so a new
// value seen on MQTT must have crossed the hub.
json set_value(double v) {
    return {{"cmd", "set"},
            {"device", kDevice},
            {"obj", "ANALOG_VALUE:1"},
            {"prop", "PRESENT_VALUE"},
            {"value", {{"type", "REAL"}, {"value", v}}}};
}

TEST_F(SecureConnect, ValuesWriteAndCovGoThroughTheHub) {
    start_hub('C');
    ASSERT_NO_FATAL_FAILURE(start_device(false));
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    // start_mqtt may skip the test, and then nothing further runs.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_sc_gateway(false, {{"cov", true}}));

    ASSERT_TRUE(wait_mqtt(kValue, "20.000000", 30s)) << all_diagnostics();
    EXPECT_TRUE(wait_mqtt(kInput2, "1.000000", 10s)) << all_diagnostics();
    EXPECT_TRUE(wait_console("BACnet/SC: connected to primary hub " + kPrimary, 1, 5s));

    {
        SCOPED_TRACE("the node keeps its VMAC in the cache directory, and the hub saw it");
        // The VMAC file must hold 13 characters; its first 12 must equal the vmac of exactly one
        // "connected" event at the hub, which singles out the gateway among the hub's connections.
        const std::string vmac = read_file(dir_ + "/db/bacnet-sc-vmac");
        ASSERT_EQ(vmac.size(), 13u) << vmac;
        EXPECT_EQ(hubs_['C']->events("connected", {{"vmac", vmac.substr(0, 12)}}).size(), 1u)
            << all_diagnostics();
        EXPECT_EQ(read_file(dir_ + "/db/bacnet-sc-uuid").size(), 33u);
    }
    {
        SCOPED_TRACE("the gateway's descriptors are close-on-exec, its hub connection included");
        const std::string proc = "/proc/" + std::to_string(gateway_->pid());
        // The MQTT library's broker connection and socket pair are its own business: left out.
        std::string theirs = read_file(proc + "/net/unix");
        std::string hub_sockets;
        std::istringstream tcp(read_file(proc + "/net/tcp"));
        for (std::string row; std::getline(tcp, row);) {
            std::istringstream fields(row);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Reads the columns of a /proc/net/tcp row in order; the header row matches neither
            // port below and is ignored.
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // The remote address ends in the port in hexadecimal; ":075B" is the broker's port.
            if (remote.size() > 5 && remote.substr(remote.size() - 5) == ":075B")
                theirs += " " + inode;
            // ":115B" is 4443, the hubs' port; it is stored as "socket:[inode]" so it can be
            // compared with descriptor link targets directly.
            if (remote.size() > 5 && remote.substr(remote.size() - 5) == ":115B")
                hub_sockets += " socket:[" + inode + "]";
        }
        std::size_t checked = 0, hub = 0;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fdinfo")) {
            const int fd = std::stoi(entry.path().filename().string());
            // Standard input, output and error are not checked.
            if (fd <= 2) continue;
            std::error_code ec;
            // With an error_code, a descriptor that closed in the meantime yields an empty target
            // instead of throwing.
            const std::string target =
                std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec).string();
            if (target.rfind("socket:[", 0) == 0) {
                // Strips "socket:[" and the closing bracket; for example "socket:[12345]" gives
                // "12345".
                const std::string inode = target.substr(8, target.size() - 9);
                // Broker and Unix sockets are neither counted nor checked for the flag.
                if (theirs.find(" " + inode) != std::string::npos) continue;
                if (hub_sockets.find(target) != std::string::npos) ++hub;
            }
            const std::string info = read_file(entry.path().string());
            const auto at = info.find("flags:");
            ASSERT_NE(at, std::string::npos) << info;
            // fdinfo prints flags in octal; 02000000 is the Linux O_CLOEXEC bit.
            const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
            EXPECT_NE(flags & 02000000, 0u) << "descriptor " << fd << " " << target;
            ++checked;
        }
        // Exactly one descriptor may lead to the hub port, and more than three descriptors must
        // have been checked.
        EXPECT_EQ(hub, 1u) << hub_sockets;
        EXPECT_GT(checked, 3u);
    }
    {
        SCOPED_TRACE("a change reaches MQTT by COV");
        // The value is changed only after the gateway has subscribed, so the change can reach MQTT
        // by notification.
        ASSERT_TRUE(simulator_->wait_event("covSubscribed", {{"device", kDevice}}, 10s))
            << all_diagnostics();
        // Messages counted before `mark` are ignored by wait_mqtt below, so the earlier 20.000000
        // cannot satisfy it.
        const std::size_t mark = subscriber_->count();
        ASSERT_TRUE(simulator_->command(set_value(33.5)));
        EXPECT_TRUE(wait_mqtt(kValue, "33.500000", 5s, mark)) << all_diagnostics();
    }
    {
        SCOPED_TRACE("a write reaches the device");
        const std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kValue + "/on", "21.5"), 0);
        // "2:1" and 85 are BACnet's numbering for analog-value 1 and present-value, which is what
        // the "/on" publish asks to write.
        ASSERT_TRUE(simulator_->wait_event("writeProperty", {{"obj", "2:1"}, {"prop", 85}}, 10s))
            << all_diagnostics();
        EXPECT_TRUE(wait_mqtt(kValue, "[success][write property]", 10s, mark));
        EXPECT_TRUE(wait_mqtt(kValue, "21.500000", 10s, mark)) << all_diagnostics();
    }
}

TEST_F(SecureConnect, HubWithAForeignCertificateIsRefused) {
    // The hub presents a certificate the gateway cannot verify against ca.pem, its only issuer.
    start_hub('C', "foreign-hub");
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_sc_gateway(false));
    EXPECT_TRUE(wait_console(
        "BACnet/SC: cannot connect to primary hub " + kPrimary + ": its certificate was refused: ",
        1, 20s))
        << all_diagnostics();
    // The pause leaves time for retries after the first refusal, so the count of refusal lines
    // below covers more than one attempt.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(subscriber_->messages().empty()) << all_diagnostics();
    EXPECT_TRUE(hubs_['C']->events("connected").empty());
    // A refused hub must not stop the gateway process.
    EXPECT_TRUE(gateway_->running());
    // Told once for the whole outage, however often it is tried.
    EXPECT_EQ(count_of(console(), "its certificate was refused"), 1u) << console();
}

TEST_F(SecureConnect, FailoverHubWhilePrimaryIsDownThenBackToPrimary) {
    start_hub('C');
    // The failover hub runs with the quirks given here, while the primary runs without any.
    start_hub('B', "hub", {{"swappedSizes", true}, {"swappedResultCodes", true}});
    ASSERT_NO_FATAL_FAILURE(start_device(true));
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_sc_gateway(true));
    ASSERT_TRUE(wait_mqtt(kValue, "20.000000", 30s)) << all_diagnostics();

    hubs_['C']->crash();
    // Killing the primary must move the gateway to the failover hub within 30 s.
    ASSERT_TRUE(wait_console("BACnet/SC: connected to failover hub " + kFailover, 1, 30s))
        << all_diagnostics();
    std::size_t mark = subscriber_->count();
    // A value changed while only the failover hub is up has to arrive through it.
    ASSERT_TRUE(simulator_->command(set_value(41.5)));
    EXPECT_TRUE(wait_mqtt(kValue, "41.500000", 20s, mark)) << all_diagnostics();

    start_hub('C');
    // Count 2, because the first "connected to primary hub" line, from start-up, is still in the
    // console.
    ASSERT_TRUE(wait_console("BACnet/SC: connected to primary hub " + kPrimary, 2, 30s))
        << all_diagnostics();
    // By the time the second primary connection is logged, leaving the failover hub should already
    // be logged too, so 1 s is enough.
    EXPECT_TRUE(wait_console("leaving failover hub " + kFailover, 1, 1s));
    mark = subscriber_->count();
    ASSERT_TRUE(simulator_->command(set_value(42.5)));
    EXPECT_TRUE(wait_mqtt(kValue, "42.500000", 20s, mark)) << all_diagnostics();
}

// The device's channels are read in ReadPropertyMultiple batches, before and after.
TEST_F(SecureConnect, HubRestartReconnectsAndBatchesFlowAgain) {
    start_hub('C');
    ASSERT_NO_FATAL_FAILURE(start_device(false));
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_sc_gateway(false, {{"read_multiple", true}}));
    ASSERT_TRUE(wait_mqtt(kValue, "20.000000", 30s)) << all_diagnostics();
    EXPECT_TRUE(wait_mqtt(kInput2, "1.000000", 10s)) << all_diagnostics();
    // Confirms that batches reached the device before the outage, so the check at the end compares
    // like with like.
    EXPECT_TRUE(simulator_->wait_event("readPropertyMultiple", {{"device", kDevice}}, 10s))
        << all_diagnostics();

    hubs_['C']->crash();
    // Waits until the loss is noticed before restarting, so the reconnect below starts from a
    // known state.
    ASSERT_TRUE(wait_console("BACnet/SC: lost the connection to primary hub " + kPrimary, 1, 20s))
        << all_diagnostics();
    std::this_thread::sleep_for(1s);
    start_hub('C');
    // Timing starts once the new hub is ready, since start_hub waited for its "listening" line.
    const auto restarted = Clock::now();
    ASSERT_TRUE(wait_console("BACnet/SC: connected to primary hub " + kPrimary, 2, 60s))
        << all_diagnostics();
    const auto reconnect =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted);
    RecordProperty("reconnect_ms", static_cast<int>(reconnect.count()));
    std::printf("reconnected %lld ms after the hub listened again\n",
                static_cast<long long>(reconnect.count()));
    // The number of batches so far is the baseline; only batches after the reconnect count at the
    // end.
    const std::size_t batches = simulator_->events("readPropertyMultiple").size();
    const std::size_t mark = subscriber_->count();
    ASSERT_TRUE(simulator_->command(set_value(55.5)));
    EXPECT_TRUE(wait_mqtt(kValue, "55.500000", 30s, mark)) << all_diagnostics();
    // The first value after the gap may come from a single read: the batches that went
    // unanswered while the hub was away make the engine try one channel on its own first.
    // The batches follow in the next passes.
    const auto until = Clock::now() + 20s;
    // Polls every 100 ms for up to 20 s for at least one batch beyond the baseline.
    while (simulator_->events("readPropertyMultiple").size() <= batches && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(simulator_->events("readPropertyMultiple").size(), batches) << all_diagnostics();
}

// The collector on the same link: a read through the hub; and a setup it cannot use refused
// with one line naming the cause and exit status 1, before anything is sent.
TEST_F(SecureConnect, CollectorReadsThroughTheHubAndRefusesAnUnusableSetup) {
    start_hub('C');
    ASSERT_NO_FATAL_FAILURE(start_device(false));
    const std::string dir = scratch_dir() + "/sc-collector";
    // The collector's working directory; its report is read from the quillon subdirectory below.
    std::filesystem::create_directories(dir);
    auto env = sc_env(false);
    // The report file name is built from this interface name, eth0.
    env["BACNET_IFACE"] = "eth0";
    std::string output;
    const std::vector<std::string> read{binary_, "-id", "7001", "-i",       "1",   "-t",
                                        "2",     "-p",  "85",   "-timeout", "2000"};
    // Reads present-value (85) of object 1 of type 2, analog-value, on device 7001 through the
    // hub.
    ASSERT_EQ(run_in_client(*lan_, read, dir, env, &output, 60s), 0) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    const std::string report = read_file(dir + "/quillon/quillon_debug_eth0.log");
    EXPECT_NE(report.find("20.000000"), std::string::npos) << report << all_diagnostics();
    // Two connections: the SC device node's and the collector's run.
    EXPECT_EQ(hubs_['C']->events("connected").size(), 2u) << all_diagnostics();

    struct Case {
        const char* name;
        std::map<std::string, std::string> change;
        std::string line;
    };
    // Each case changes one or two variables of the working setup and names the single line
    // expected in the output.
    const Case cases[] = {
        {"no primary hub",
         {{"BACNET_SC_PRIMARY_HUB_URI", ""}},
         "BACnet/SC: BACNET_SC_PRIMARY_HUB_URI is not set"},
        {"not wss",
         {{"BACNET_SC_PRIMARY_HUB_URI", "ws://10.78.0.13:4443"}},
         "BACnet/SC: BACNET_SC_PRIMARY_HUB_URI \"ws://10.78.0.13:4443\": not a wss:// URI"},
        {"no issuer",
         {{"BACNET_SC_ISSUER_1_CERTIFICATE_FILE", ""}},
         "BACnet/SC: BACNET_SC_ISSUER_1_CERTIFICATE_FILE is not set"},
        {"missing certificate",
         {{"BACNET_SC_OPERATIONAL_CERTIFICATE_FILE", "/nonexistent.pem"}},
         "BACnet/SC: cannot read the operational certificate /nonexistent.pem: No such file or "
         "directory"},
        {"a certificate for a key",
         {{"BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE", cert("ca.pem")}},
         "BACnet/SC: no usable PEM private key in " + cert("ca.pem")},
        {"someone else's key",
         {{"BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE", cert("device.key")}},
         "BACnet/SC: the private key " + cert("device.key") +
             " does not go with the operational certificate"},
        {"bad reconnect",
         {{"BACNET_SC_RECONNECT_S", "1"}},
         "BACnet/SC: BACNET_SC_RECONNECT_S=\"1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = env;
        // A fresh copy of the working environment for each case, so cases do not add up.
        for (const auto& [k, v] : c.change) changed[k] = v;
        output.clear();
        EXPECT_EQ(run_in_client(*lan_, read, dir, changed, &output, 60s), 1) << output;
        // Exactly one line starting with "BACnet/SC:" must appear, the one that names the cause.
        EXPECT_EQ(count_of(output, "BACnet/SC:"), 1u) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
    }
    // The count at the hub is still 2, so none of the refused runs reached it.
    EXPECT_EQ(hubs_['C']->events("connected").size(), 2u) << all_diagnostics();
}

}  // namespace
