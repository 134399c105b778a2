// Slow, lossy and silent devices among healthy ones, end to end, in each engine mode (options
// off, parallel_devices, read_multiple, both): every text a channel gets comes from its own
// request, healthy devices keep their pace while others time out, a late answer never decides
// another request's outcome, and commands for a dead device never hold up a live one.
//
// All devices run in one simulator in namespace A, each at an address of its own that the test
// adds there (10.78.0.31 ...), with a shared listener for broadcasts. Every object has a
// present-value that names it (analog-value n of device 81dd: dd * 100 + n + 0.25), so a value
// on the wrong channel is seen for what it is.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The engine modes.
struct Mode {
    std::string name;
    json connection;
};
const std::vector<Mode>& all_modes() {
    static const std::vector<Mode> modes = {
        {"options_off", json::object()},
        {"parallel_devices", {{"parallel_devices", 4}}},
        {"read_multiple", {{"read_multiple", true}}},
        {"both", {{"parallel_devices", 4}, {"read_multiple", true}}},
    };
    return modes;
}
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

// Quick timings: a request is given up about 400 ms after it first went out (timeout_tsm, then
// the request timer of `delay` for the first send and three resends); a device that is not
// bound is waited for `timeout`.
json timings(const Mode& mode, unsigned poll_interval = 1000) {
    json c{{"poll_interval", poll_interval}, {"timeout", 800}, {"timeout_tsm", 200}, {"delay", 50}};
    for (const auto& [k, v] : mode.connection.items()) c[k] = v;
    return c;
}

// Answers of the slow device come this long after its request: after the gateway gave it up.
constexpr int kLateMs = 500;

double present_value(unsigned instance, unsigned object) {
    return (instance % 100) * 100 + object + 0.25;
}
std::string text(double v) { return std::to_string(v); }

std::string controls(const std::string& device) { return "/devices/" + device + "/controls/"; }

// Texts a channel may get whatever its request: the time-outs, on the value and on the error topic.
const std::set<std::string> kTimeoutValues = {"[warning][timeout:TSM]"};
const std::set<std::string> kTimeoutErrors = {"[there are no values]", "[error][timeout:APDU]",
                                              "[error][request refused]",
                                              "[error][timeout:transaction]"};
const std::string kUnknownObject = "[ошибка][object:unknown-object]";
const std::string kWriteDenied = "[ошибка][property:write-access-denied]";
const std::string kWritten = "[success][write property]";

// One simulated device: analog-values 1..`values` holding their names' values (analog-value 1
// commandable) and, with `refusing`, analog-input `values` + 1, which takes no writes.
struct Field {
    std::string name;
    unsigned instance;
    std::string address;
    unsigned values;
    bool refusing = false;
};

json sim_device(const Field& f) {
    json objects = json::array();
    for (unsigned n = 1; n <= f.values; ++n) {
        json o{
            {"id", "ANALOG_VALUE:" + std::to_string(n)},
            {"props",
             {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AV" + std::to_string(n)}}},
              {"PRESENT_VALUE", {{"type", "REAL"}, {"value", present_value(f.instance, n)}}}}}};
        if (n == 1) o["commandable"] = true;
        objects.push_back(o);
    }
    if (f.refusing) {
        const unsigned n = f.values + 1;
        objects.push_back(
            {{"id", "ANALOG_INPUT:" + std::to_string(n)},
             {"props",
              {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AI" + std::to_string(n)}}},
               {"PRESENT_VALUE", {{"type", "REAL"}, {"value", present_value(f.instance, n)}}}}}});
    }
    return json{{"instance", f.instance},
                {"name", "sim-" + std::to_string(f.instance)},
                {"interface", f.address},
                {"port", 47808},
                {"broadcastAddress", "10.78.0.255"},
                {"iAm", "broadcast"},
                {"objects", objects}};
}

// What a channel may be sent: on its value topic and on its error topic.
struct Allowed {
    std::set<std::string> values;
    std::set<std::string> errors;
};

class SlowDevices : public GatewayTest, public ::testing::WithParamInterface<Mode> {
  protected:
    void TearDown() override {
        GatewayTest::TearDown();
        sim_.reset();
    }

    // The devices, the broker and the gateway with `groups` (device name -> channels); returns
    // once every device has published the value of its analog-value 1.
    void start_field(const std::vector<Field>& fields, const json& connection,
                     const std::map<std::string, json>& channels) {
        json devices = json::array(), sims = json::array();
        std::map<std::string, json> groups;
        for (const Field& f : fields) {
            std::string out;
            ASSERT_EQ(run({"ip", "-n", lan_->sim('A'), "addr", "replace", f.address + "/24", "brd",
                           "+", "dev", "eth0"},
                          &out),
                      0)
                << out;
            sims.push_back(sim_device(f));
            devices.push_back(device_entry(f.name, f.instance, f.name));
            groups[f.name] = channels.at(f.name);
        }
        sim_ = std::make_unique<Simulator>(*lan_, 'A',
                                           json{{"maxRunSeconds", 150},
                                                {"seed", 20261213},
                                                {"broadcastListener", "10.78.0.255"},
                                                {"devices", sims}});
        ASSERT_TRUE(sim_->ready());
        ASSERT_NO_FATAL_FAILURE(start_mqtt());
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(devices, groups, connection)));
        for (const Field& f : fields) {
            ASSERT_TRUE(wait_mqtt(controls(f.name) + "v1", text(present_value(f.instance, 1)), 20s))
                << f.name << "\n"
                << diagnostics();
        }
    }

    bool command(const json& c) { return sim_->command(c); }

    // Messages from number `from` on that no request of their channel could have given, one
    // a line ("topic payload"), the first 20 of them; their number in `count`.
    std::string foreign(const std::map<std::string, Allowed>& allowed, std::size_t from,
                        std::size_t* count = nullptr) const {
        const auto all = subscriber_->messages();
        std::string s;
        std::size_t n = 0;
        for (std::size_t i = from; i < all.size(); ++i) {
            const MqttMessage& m = all[i];
            for (const auto& [base, ok] : allowed) {
                const bool value = m.topic == base;
                const bool error = m.topic == base + "/meta/error";
                if ((value && ok.values.count(m.payload) == 0) ||
                    (error && ok.errors.count(m.payload) == 0)) {
                    if (++n <= 20) s += "  " + m.topic + " " + m.payload + "\n";
                }
            }
        }
        if (count) *count = n;
        return s;
    }

    // Messages on `topic` with `payload` among message numbers [from, to).
    std::size_t count_of_message(const std::string& topic, const std::string& payload,
                                 std::size_t from, std::size_t to = SIZE_MAX) const {
        const auto all = subscriber_->messages();
        std::size_t n = 0;
        for (std::size_t i = from; i < std::min(to, all.size()); ++i)
            n += all[i].topic == topic && all[i].payload == payload;
        return n;
    }

    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Publishes every line of `payloads` on `topic` with one mosquitto_pub.
    int publish_lines(const std::string& topic, const std::vector<std::string>& payloads) {
        const std::string file = scratch_dir() + "/commands.txt";
        {
            std::ofstream out(file);
            for (const auto& p : payloads) out << p << "\n";
        }
        return run({"ip", "netns", "exec", lan_->client(), "sh", "-c",
                    "mosquitto_pub -h 127.0.0.1 -p 1883 -t '" + topic + "' -l < " + file},
                   nullptr, 30s);
    }

    std::unique_ptr<Simulator> sim_;
};

// Channels v1..vN on analog-values 1..N, writable ones when asked, and "ghost", an object
// the device does not have.
json value_channels(unsigned n, bool writable = false) {
    json channels = json::array();
    for (unsigned i = 1; i <= n; ++i) {
        channels.push_back(channel("v" + std::to_string(i), "analog-value", i, "real",
                                   {{"read_only", !(writable && i == 1)}}));
    }
    channels.push_back(channel("ghost", "analog-value", 99, "real"));
    return channels;
}

// What each channel of `fields` (as value_channels made them) may get.
std::map<std::string, Allowed> allowed_texts(const std::vector<Field>& fields) {
    std::map<std::string, Allowed> allowed;
    for (const Field& f : fields) {
        for (unsigned n = 1; n <= f.values; ++n) {
            Allowed& a = allowed[controls(f.name) + "v" + std::to_string(n)];
            a.values = kTimeoutValues;
            a.values.insert(text(present_value(f.instance, n)));
            a.errors = kTimeoutErrors;
        }
        Allowed& ghost = allowed[controls(f.name) + "ghost"];
        ghost.values = kTimeoutValues;
        ghost.errors = kTimeoutErrors;
        ghost.errors.insert(kUnknownObject);
    }
    return allowed;
}

// --- a. healthy devices among a silent, a slow and a lossy one ------------------------------

// Two healthy devices, one that goes silent, one whose answers come after the gateway gave up
// (500 ms against about 400 ms) and one that loses 30 % of the requests and of the answers.
// Over 15 s, each channel of a healthy device gets its own value at least once every 2.5 s on
// average (1 s poll interval), and no channel ever gets a text its own request could not have
// given.
TEST_P(SlowDevices, HealthyDevicesKeepTheirPaceAndNoTextStrays) {
    const std::vector<Field> fields = {
        {"healthy1", 8101, "10.78.0.31", 4}, {"healthy2", 8102, "10.78.0.32", 4},
        {"silent", 8103, "10.78.0.33", 4},   {"slow", 8104, "10.78.0.34", 4},
        {"lossy", 8105, "10.78.0.35", 4},
    };
    std::map<std::string, json> channels;
    for (const Field& f : fields) channels[f.name] = value_channels(f.values);
    // A long binding wait: it is no part of a transaction with a bound device, so it must not
    // show in anybody's pace (nothing waits for the I-Am of a device that timed out).
    json connection = timings(GetParam());
    connection["timeout"] = 3000;
    ASSERT_NO_FATAL_FAILURE(start_field(fields, connection, channels));
    if (IsSkipped()) return;

    ASSERT_TRUE(command({{"cmd", "silent"}, {"device", 8103}, {"on", true}}));
    ASSERT_TRUE(command({{"cmd", "setDelay"}, {"device", 8104}, {"ms", kLateMs}}));
    ASSERT_TRUE(command({{"cmd", "loss"}, {"device", 8105}, {"percent", 30}}));
    std::this_thread::sleep_for(1500ms);  // the faults have met the gateway

    constexpr auto kWindow = 15s;
    const std::size_t from = subscriber_->count();
    const std::size_t sim_from = sim_->events().size();
    std::this_thread::sleep_for(kWindow);
    const std::size_t to = subscriber_->count();

    // The faults were there: the silent device was asked, the slow one answered late, the lossy
    // one lost some and answered some.
    const auto events = sim_->events();
    std::size_t ignored = 0, lost = 0, slow_asked = 0;
    for (std::size_t i = sim_from; i < events.size(); ++i) {
        const json& e = events[i];
        const std::string ev = e.value("ev", "");
        const unsigned device = e.value("device", 0u);
        ignored += ev == "ignored" && device == 8103;
        lost += ev == "lost" && device == 8105;
        slow_asked += device == 8104 && (ev == "readProperty" || ev == "readPropertyMultiple");
    }
    EXPECT_GT(ignored, 0u) << "the silent device was not asked";
    EXPECT_GT(lost, 0u) << "the lossy device lost nothing";
    EXPECT_GT(slow_asked, 0u) << "the slow device was not asked";

    std::size_t strays = 0;
    const std::string stray = foreign(allowed_texts(fields), 0, &strays);
    EXPECT_EQ(strays, 0u) << "texts on channels their own requests could not have given:\n"
                          << stray;

    // With the options off a pass is the plain sequence: every device's transactions one after
    // the other, the silent, slow and lossy devices' time-outs included (some 12 of about
    // 400 ms, 5 s), and nothing more. With either option the healthy devices keep their pace.
    const bool sequential = GetParam().connection.empty();
    const double kMaxAverageGap = sequential ? 7.5 : 2.5;  // seconds
    const auto least =
        static_cast<std::size_t>(std::chrono::duration<double>(kWindow).count() / kMaxAverageGap);
    std::string slow_channels;
    std::size_t fewest = SIZE_MAX;
    for (const Field& f : fields) {
        if (f.name != "healthy1" && f.name != "healthy2") continue;
        for (unsigned n = 1; n <= f.values; ++n) {
            const std::string topic = controls(f.name) + "v" + std::to_string(n);
            const std::size_t got =
                count_of_message(topic, text(present_value(f.instance, n)), from, to);
            fewest = std::min(fewest, got);
            if (got < least) slow_channels += "  " + topic + ": " + std::to_string(got) + "\n";
        }
        EXPECT_GE(count_of_message(controls(f.name) + "ghost/meta/error", kUnknownObject, from, to),
                  1u)
            << f.name;
    }
    RecordProperty("fewest_values_of_a_healthy_channel", std::to_string(fewest));
    EXPECT_TRUE(slow_channels.empty())
        << "healthy channels with fewer than " << least << " values in "
        << std::chrono::duration<double>(kWindow).count() << " s:\n"
        << slow_channels << diagnostics();
    // The lossy device still gets through most of the time.
    std::size_t lossy_values = 0;
    for (unsigned n = 1; n <= 4; ++n) {
        lossy_values += count_of_message(controls("lossy") + "v" + std::to_string(n),
                                         text(present_value(8105, n)), from, to);
    }
    RecordProperty("lossy_values", std::to_string(lossy_values));
    EXPECT_GE(lossy_values, 4u) << diagnostics();
}

// --- b. writes whose answers come late -------------------------------------------------------

// Transactions of one device as its simulator saw them: the arrivals of one invoke id in a row
// (a request and its resends).
struct Seen {
    int invoke_id;
    std::string service;
    std::vector<long long> at;  // ms since the epoch
};
std::vector<Seen> transactions(const std::vector<json>& events, unsigned device, std::size_t from) {
    std::vector<Seen> out;
    std::map<int, std::size_t> open;  // invoke id -> its latest transaction
    for (std::size_t i = from; i < events.size(); ++i) {
        const json& e = events[i];
        const std::string ev = e.value("ev", "");
        if (e.value("device", 0u) != device ||
            (ev != "readProperty" && ev != "readPropertyMultiple" && ev != "writeProperty"))
            continue;
        const int id = e.value("invokeId", -1);
        const long long at = e.value("at", 0LL);
        const auto it = open.find(id);
        // A resend comes within a second of the first send; later, the id has been used again.
        if (it != open.end() && out[it->second].service == ev &&
            at - out[it->second].at.front() < 1000) {
            out[it->second].at.push_back(at);
            continue;
        }
        open[id] = out.size();
        out.push_back({id, ev, {at}});
    }
    return out;
}

// Commands alternate between analog-value 1 of the slow device (accepted) and its
// analog-input 2 (refused: write-access-denied), while the device answers 2 s late and two
// fast devices of 20 channels, polled every 200 ms, keep the invoke ids turning. A late
// Simple-ACK or Error may meet a later request of the same device with the same invoke id; it
// must never decide that request's outcome: a refused write is never "[success][write
// property]", an accepted one never write-access-denied. Once the device answers in time both
// outcomes come through.
TEST_P(SlowDevices, ALateAnswerNeverDecidesAnotherWrite) {
    constexpr int kSlowMs = 2000;
    const std::vector<Field> fields = {
        {"slow", 8201, "10.78.0.31", 1, true},
        {"fast1", 8202, "10.78.0.32", 20},
        {"fast2", 8203, "10.78.0.33", 20},
    };
    std::map<std::string, json> channels;
    for (const Field& f : fields) channels[f.name] = value_channels(f.values, f.refusing);
    channels["slow"].push_back(channel("input", "analog-input", 2, "real", {{"read_only", false}}));
    ASSERT_NO_FATAL_FAILURE(start_field(fields, timings(GetParam(), 200), channels));
    if (IsSkipped()) return;

    const std::string setpoint = controls("slow") + "v1";
    const std::string input = controls("slow") + "input";
    ASSERT_TRUE(wait_mqtt(input, text(present_value(8201, 2)), 10s)) << diagnostics();
    ASSERT_TRUE(command({{"cmd", "setDelay"}, {"device", 8201}, {"ms", kSlowMs}}));
    const std::size_t sim_from = sim_->events().size();

    std::map<std::string, Allowed> allowed = allowed_texts(fields);
    allowed[setpoint].values.insert(kWritten);
    Allowed& in = allowed[input];
    in.values = kTimeoutValues;
    in.values.insert(text(present_value(8201, 2)));
    in.errors = kTimeoutErrors;
    in.errors.insert(kWriteDenied);

    constexpr int kCommands = 20;
    for (int k = 0; k < kCommands; ++k) {
        if (k % 2 == 0) {
            const double v = 9000 + k + 0.5;
            allowed[setpoint].values.insert(text(v));
            ASSERT_EQ(mqtt_publish(*lan_, setpoint + "/on", text(v)), 0);
        } else {
            ASSERT_EQ(mqtt_publish(*lan_, input + "/on", text(k + 0.5)), 0);
        }
        std::this_thread::sleep_for(400ms);
    }
    // The last late answers come in.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs + 1500));

    // How often a late answer of the device could meet a later request with its invoke id:
    // the answer to an arrival at `a` leaves at a + kSlowMs; a request waits about 400 ms.
    const auto seen = transactions(sim_->events(), 8201, sim_from);
    std::size_t met = 0;
    for (std::size_t j = 0; j < seen.size(); ++j) {
        for (std::size_t k = 0; k < j; ++k) {
            if (seen[k].invoke_id != seen[j].invoke_id) continue;
            met += std::any_of(seen[k].at.begin(), seen[k].at.end(), [&](long long a) {
                return a + kSlowMs >= seen[j].at.front() && a + kSlowMs <= seen[j].at.back() + 300;
            });
        }
    }
    RecordProperty("slow_transactions", std::to_string(seen.size()));
    RecordProperty("late_answers_meeting_a_request_of_their_id", std::to_string(met));
    std::size_t writes = 0;
    for (const Seen& t : seen) writes += t.service == "writeProperty";
    EXPECT_GE(writes, 4u) << "the commands did not reach the slow device\n" << diagnostics();

    EXPECT_EQ(count_of_message(input, kWritten, 0), 0u) << "a refused write reported written\n"
                                                        << diagnostics();
    EXPECT_EQ(count_of_message(setpoint + "/meta/error", kWriteDenied, 0), 0u)
        << "an accepted write reported refused\n"
        << diagnostics();
    std::size_t strays = 0;
    const std::string stray = foreign(allowed, 0, &strays);
    EXPECT_EQ(strays, 0u) << "texts on channels their own requests could not have given:\n"
                          << stray;

    // Answered in time, both outcomes reach their own channels.
    ASSERT_TRUE(command({{"cmd", "setDelay"}, {"device", 8201}, {"ms", 0}}));
    const std::size_t mark = subscriber_->count();
    ASSERT_EQ(mqtt_publish(*lan_, setpoint + "/on", "8888.5"), 0);
    EXPECT_TRUE(wait_mqtt(setpoint, kWritten, 15s, mark)) << diagnostics();
    ASSERT_EQ(mqtt_publish(*lan_, input + "/on", "1"), 0);
    EXPECT_TRUE(wait_mqtt(input + "/meta/error", kWriteDenied, 15s, mark)) << diagnostics();
}

// --- c. commands for a dead device --------------------------------------------------------------

// 200 commands for a device that went silent, then one for a live device: the live device is
// written within a few seconds, and the dead device's commands beyond what a device may keep
// waiting are refused at once, each with "[error][request refused]" on the dead channel's own
// error topic and none on the live one's.
TEST_P(SlowDevices, CommandsForADeadDeviceHoldUpNoLiveOne) {
    const std::vector<Field> fields = {
        {"live", 8301, "10.78.0.31", 2},
        {"dead", 8302, "10.78.0.32", 2},
    };
    std::map<std::string, json> channels;
    for (const Field& f : fields) channels[f.name] = value_channels(f.values, true);
    ASSERT_NO_FATAL_FAILURE(start_field(fields, timings(GetParam()), channels));
    if (IsSkipped()) return;

    const std::string dead = controls("dead") + "v1";
    const std::string live = controls("live") + "v1";
    ASSERT_TRUE(command({{"cmd", "silent"}, {"device", 8302}, {"on", true}}));
    ASSERT_TRUE(wait_mqtt(dead, "[warning][timeout:TSM]", 15s)) << diagnostics();

    constexpr int kDeadCommands = 200;
    constexpr std::size_t kMostWaiting = 64;  // per device, see README "Field speed"
    const std::size_t mark = subscriber_->count();
    std::vector<std::string> payloads;
    for (int k = 1; k <= kDeadCommands; ++k) payloads.push_back(std::to_string(k));
    ASSERT_EQ(publish_lines(dead + "/on", payloads), 0);
    const auto start = Clock::now();
    ASSERT_EQ(mqtt_publish(*lan_, live + "/on", "4242.5"), 0);
    const bool written = wait_until(
        [&] {
            for (const json& e : sim_->events("writeProperty", {{"device", 8301}})) {
                if (e.dump().find("4242.5") != std::string::npos) return true;
            }
            return false;
        },
        8s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    RecordProperty("live_write_after_ms", written ? std::to_string(took) : "none within 8 s");
    EXPECT_TRUE(written) << "the live device was not written within 8 s\n" << diagnostics();
    if (written) {
        EXPECT_LE(took, 5000) << "the live write waited for the dead device's commands\n"
                              << diagnostics();
        EXPECT_TRUE(wait_mqtt(live, kWritten, 5s, mark)) << diagnostics();
    }

    // The refusals come at once, on the dead channel's error topic. MQTT keeps only the newest
    // of the publications on one topic that still wait to be sent, so a burst of them may reach
    // the broker as a few messages: the log lists each one handed to the client.
    const std::string refused = "[error][request refused]";
    const auto handed = [](const std::string& topic, const std::string& payload) {
        return "По топику [" + topic + "] отправляется сообщение... [" + payload + "]";
    };
    EXPECT_TRUE(wait_mqtt(dead + "/meta/error", refused, 3s, mark)) << diagnostics();
    const std::size_t least = kDeadCommands - kMostWaiting - 4;  // a few in flight or taken
    wait_until([&] { return count_of(log(), handed(dead + "/meta/error", refused)) >= least; }, 5s);
    const std::size_t got = count_of(log(), handed(dead + "/meta/error", refused));
    RecordProperty("dead_commands_refused", std::to_string(got));
    EXPECT_GE(got, least) << "the dead device heard "
                          << sim_->events("writeProperty", {{"device", 8302}}).size() << " writes\n"
                          << diagnostics();
    EXPECT_LE(got, static_cast<std::size_t>(kDeadCommands));
    EXPECT_EQ(count_of(log(), handed(live + "/meta/error", refused)), 0u);
    EXPECT_EQ(count_of_message(live + "/meta/error", refused, 0), 0u) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Modes, SlowDevices, ::testing::ValuesIn(all_modes()),
                         [](const ::testing::TestParamInfo<Mode>& p) { return p.param.name; });

}  // namespace
