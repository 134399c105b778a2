// The gateway's field-speed options end to end: "read_multiple" (a device's parameters
// grouped into ReadPropertyMultiple requests) and "parallel_devices" (several devices polled
// at once, one transaction in flight per device). Whatever the options, an operator sees the
// same topics, payloads and log lines per parameter as with single reads; what the options
// change is how the requests go out, which the simulators' event logs show.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;

const std::string kFallbackLine = "[read multiple][fallback to single reads]";
const std::string kHalvedLine = "[read multiple][batch halved:";

// The value text of a REAL as the gateway publishes it.
std::string real(double v) { return std::to_string(v); }

std::string controls(const std::string& device) { return "/devices/" + device + "/controls/"; }

// A device of analog-values 1..n whose present-values are `values`, listening on `interface`.
json analog_device(unsigned instance, const std::vector<double>& values,
                   const std::string& interface = "0.0.0.0") {
    json objects = json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        objects.push_back({{"id", "ANALOG_VALUE:" + n},
                           {"props",
                            {{"OBJECT_NAME", {{"type", "CHARACTER_STRING"}, {"value", "AV" + n}}},
                             {"PRESENT_VALUE", {{"type", "REAL"}, {"value", values[i]}}}}}});
    }
    return json{{"instance", instance},
                {"name", "sim-" + std::to_string(instance)},
                {"interface", interface},
                {"port", 47808},
                {"broadcastAddress", "10.78.0.255"},
                {"iAm", "broadcast"},
                {"objects", objects}};
}

// Channels "a1".."an" on the present-values of objects 1..n of `type`.
json numbered_channels(const std::string& type, unsigned n) {
    json channels = json::array();
    for (unsigned i = 1; i <= n; ++i)
        channels.push_back(channel("a" + std::to_string(i), type, i, "real"));
    return channels;
}

json with(json connection, const json& more) {
    for (const auto& [k, v] : more.items()) connection[k] = v;
    return connection;
}

// The four ways to poll the same devices.
struct Mode {
    std::string name;
    json connection;
    bool read_multiple;
};
const std::vector<Mode>& all_modes() {
    static const std::vector<Mode> modes = {
        {"options off", json::object(), false},
        {"read_multiple", {{"read_multiple", true}}, true},
        {"parallel_devices 3", {{"parallel_devices", 3}}, false},
        {"read_multiple and parallel_devices 3",
         {{"read_multiple", true}, {"parallel_devices", 3}},
         true},
    };
    return modes;
}

// What is in `a` and not in `b` (multisets), one item a line.
std::string missing_from(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> d;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
    std::string s;
    for (const auto& x : d) s += "  " + x + "\n";
    return s;
}

// The number after "[device:<device>][read multiple][batch halved:" on every such line of
// `text`, in order.
std::vector<int> halved_sizes(const std::string& text, unsigned device) {
    const std::string what = "[device:" + std::to_string(device) + "]" + kHalvedLine;
    std::vector<int> sizes;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        sizes.push_back(std::atoi(text.c_str() + at + what.size()));
    return sizes;
}

class FieldSpeed : public GatewayTest {
  protected:
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::vector<MqttMessage> messages_since(std::size_t from) const {
        auto all = subscriber_->messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    // Messages on any of `topics` among message numbers [from, to).
    std::size_t count_on(const std::set<std::string>& topics, std::size_t from,
                         std::size_t to) const {
        const auto all = subscriber_->messages();
        std::size_t n = 0;
        for (std::size_t i = from; i < std::min(to, all.size()); ++i)
            n += topics.count(all[i].topic);
        return n;
    }

    // Every topic in `topics` has had a message from message number `from` on.
    bool wait_all(const std::vector<std::string>& topics, std::size_t from,
                  std::chrono::milliseconds limit) const {
        return wait_until(
            [&] {
                std::set<std::string> seen;
                for (const auto& m : messages_since(from)) seen.insert(m.topic);
                return std::all_of(topics.begin(), topics.end(),
                                   [&](const std::string& t) { return seen.count(t) > 0; });
            },
            limit);
    }

    // The first payload on `topic` from message number `from` on ("" when none).
    std::string first_on(const std::string& topic, std::size_t from) const {
        const auto p = subscriber_->payloads(topic, from);
        return p.empty() ? std::string() : p.front();
    }

    // The lines of the "bacnet" logger, time stamps cut, the read-multiple notices left out:
    // what an operator reads about each parameter.
    std::vector<std::string> parameter_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) {
            const auto at = l.find("] [bacnet] [");
            if (at == std::string::npos || l.find("[read multiple]") != std::string::npos) continue;
            lines.push_back(l.substr(at + 2));
        }
        return lines;
    }

    // Waits until `sim` has logged at least `n` events `name` of `device`.
    static bool wait_events(const Simulator& sim, const std::string& name, unsigned device,
                            std::size_t n, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                return sim.events(name, {{"device", device}}).size() >= n;
            },
            limit);
    }
};

// --- one pass, four ways ---------------------------------------------------------------------

// The same three devices polled once with each option set: the same (topic, payload) pairs and
// the same per-parameter log lines, among them per-property errors (an unknown property and an
// unknown object among good values), a property other than present-value, an array and a
// converted topic. poll_interval is long enough that the test sees exactly one pass.
TEST_F(FieldSpeed, OnePassPublishesAndLogsTheSameWhateverTheOptions) {
    Simulator a(*lan_, 'A', one_device(small_device(3001, 21.5, 5)));
    Simulator b(*lan_, 'B', one_device(small_device(3002, 7.25, 3)));
    Simulator c(*lan_, 'C', one_device(small_device(3003, -4, 2)));
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;

    json first = numbered_channels("analog-input", 5);
    for (const json& extra : {
             channel("setpoint", "analog-value", 1, "real"),
             channel("name", "analog-value", 1, "c_str", {{"property", 77}}),
             channel("ai_name", "analog-input", 2, "c_str", {{"property", 77}}),
             channel("description", "analog-value", 1, "c_str", {{"property", 28}}),
             channel("ghost", "analog-value", 99, "real"),
             channel("priorities", "analog-value", 1, "real", {{"property", 87}}),
             channel("doubled", "analog-input", 4, "real",
                     {{"on_read",
                       json::array({json{{"topic", "f"}, {"converter_read", "value * 2"}}})}}),
         })
        first.push_back(extra);
    json second = numbered_channels("analog-input", 3);
    second.push_back(channel("setpoint", "analog-value", 1, "real"));
    second.push_back(channel("ghost", "analog-input", 42, "real"));
    json third = numbered_channels("analog-input", 2);
    third.push_back(channel("setpoint", "analog-value", 1, "real"));
    const json devices =
        json::array({device_entry("first", 3001, "first"), device_entry("second", 3002, "second"),
                     device_entry("third", 3003, "third")});
    const std::map<std::string, json> groups = {
        {"first", first}, {"second", second}, {"third", third}};

    // Every channel ends its pass with a message on its value, error or converted topic.
    std::vector<std::string> ends;
    for (const auto& [name, channels] : groups) {
        for (const json& ch : channels) {
            const std::string base = controls(name) + ch["name"].get<std::string>();
            const bool failing = ch["name"] == "description" || ch["name"] == "ghost";
            ends.push_back(failing                   ? base + "/meta/error"
                           : ch["name"] == "doubled" ? base + "_f"
                                                     : base);
        }
    }

    struct Trace {
        std::vector<std::string> published;  // "topic payload"
        std::vector<std::string> lines;
    };
    std::map<std::string, Trace> traces;
    for (const Mode& mode : all_modes()) {
        SCOPED_TRACE(mode.name);
        const std::size_t rpm_before = a.events("readPropertyMultiple").size() +
                                       b.events("readPropertyMultiple").size() +
                                       c.events("readPropertyMultiple").size();
        const std::size_t mark = subscriber_->count();
        new_gateway_dir();
        ASSERT_NO_FATAL_FAILURE(start_gateway(
            gateway_config(devices, groups, with(mode.connection, {{"poll_interval", 600000}}))));
        ASSERT_TRUE(wait_all(ends, mark, 30s)) << diagnostics();
        // Nothing more comes in this pass; the log is flushed once a second.
        std::this_thread::sleep_for(1500ms);
        Trace trace;
        for (const auto& m : messages_since(mark)) {
            if (m.topic.rfind("/devices/", 0) == 0)
                trace.published.push_back(m.topic + " " + m.payload);
        }
        trace.lines = parameter_lines();
        std::sort(trace.published.begin(), trace.published.end());
        std::sort(trace.lines.begin(), trace.lines.end());
        const std::string text = log();
        gateway_.reset();

        const std::size_t rpm = a.events("readPropertyMultiple").size() +
                                b.events("readPropertyMultiple").size() +
                                c.events("readPropertyMultiple").size() - rpm_before;
        if (mode.read_multiple) {
            EXPECT_GE(rpm, 3u) << "each device is read with ReadPropertyMultiple";
        } else {
            EXPECT_EQ(rpm, 0u) << "no ReadPropertyMultiple without the option";
        }
        EXPECT_EQ(count_of(text, kFallbackLine), 0u);
        EXPECT_EQ(count_of(text, kHalvedLine), 0u);
        traces[mode.name] = std::move(trace);
    }
    ASSERT_EQ(traces.size(), all_modes().size());

    const Trace& reference = traces[all_modes().front().name];
    RecordProperty("publications_per_pass", std::to_string(reference.published.size()));
    RecordProperty("log_lines_per_pass", std::to_string(reference.lines.size()));
    EXPECT_EQ(reference.published.size(), 35u) << "one message per channel, 16 for the array";
    {
        SCOPED_TRACE("the reference pass itself");
        const auto has = [&](const std::string& item) {
            return std::count(reference.published.begin(), reference.published.end(), item);
        };
        const std::string first_topics = controls("first");
        for (const auto& [item, times] : std::vector<std::pair<std::string, long>>{
                 {first_topics + "a1 0.000000", 1},
                 {first_topics + "a5 4.000000", 1},
                 {first_topics + "setpoint 21.500000", 1},
                 {first_topics + "name AV1", 1},
                 {first_topics + "ai_name ANALOG_INPUT-2", 1},
                 {first_topics + "description/meta/error [ошибка][property:unknown-property]", 1},
                 {first_topics + "ghost/meta/error [ошибка][object:unknown-object]", 1},
                 {first_topics + "doubled_f 6", 1},
                 {controls("second") + "setpoint 7.250000", 1},
                 {controls("second") + "ghost/meta/error [ошибка][object:unknown-object]", 1},
                 {controls("third") + "setpoint -4.000000", 1},
             }) {
            EXPECT_EQ(has(item), times) << item;
        }
        // The priority array: one message per slot.
        std::size_t slots = 0;
        for (const auto& p : reference.published)
            slots += p.rfind(first_topics + "priorities ", 0) == 0;
        EXPECT_EQ(slots, 16u);
        for (const std::string expected : {
                 "[bacnet] [info] [request][device:3001][property:85][2:analog-value][instance:1]",
                 "[bacnet] [info] [request][device:3001][property:28][2:analog-value][instance:1]",
                 "[bacnet] [info] [request][device:3002][property:85][0:analog-input][instance:42]",
                 "[bacnet] [info] [response][device:3001][property:85][tag:4] 21.500000",
                 "[bacnet] [info] [response][device:3001][property:77][tag:7] AV1",
                 "[bacnet] [error] [ошибка][property:unknown-property]",
                 "[bacnet] [error] [ошибка][object:unknown-object]",
             }) {
            EXPECT_NE(std::find(reference.lines.begin(), reference.lines.end(), expected),
                      reference.lines.end())
                << expected;
        }
    }
    for (const Mode& mode : all_modes()) {
        const Trace& t = traces[mode.name];
        EXPECT_TRUE(t.published == reference.published)
            << mode.name << ": publications\nonly with the option:\n"
            << missing_from(t.published, reference.published) << "only without:\n"
            << missing_from(reference.published, t.published);
        EXPECT_TRUE(t.lines == reference.lines)
            << mode.name << ": log lines\nonly with the option:\n"
            << missing_from(t.lines, reference.lines) << "only without:\n"
            << missing_from(reference.lines, t.lines);
    }
}

// --- ReadPropertyMultiple --------------------------------------------------------------------

// Two devices that refuse the service itself: one does not know it (Reject
// unrecognized-service), the other answers it with an Error services /
// optional-functionality-not-supported. Each is asked
// once, says so in one log line, and is read with single reads from then on, with its values
// published from the first pass and never an error.
TEST_F(FieldSpeed, ADeviceWithoutReadMultipleFallsBackOnceForGood) {
    json no_rpm = small_device(4001, 1.5, 3);
    no_rpm["readPropertyMultiple"] = false;
    json config_b = one_device(small_device(4002, 2.5, 3));
    config_b["faults"] = json::array({json{{"service", "readPropertyMultiple"},
                                           {"action", "error"},
                                           {"errorClass", "SERVICES"},
                                           {"errorCode", "OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED"}}});
    Simulator a(*lan_, 'A', one_device(no_rpm));
    Simulator b(*lan_, 'B', config_b);
    ASSERT_TRUE(a.ready() && b.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    json channels = numbered_channels("analog-input", 3);
    channels.push_back(channel("setpoint", "analog-value", 1, "real"));
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        json::array({device_entry("rejecting", 4001, "g"), device_entry("erring", 4002, "g")}),
        {{"g", channels}}, {{"read_multiple", true}, {"poll_interval", 300}})));

    struct Row {
        std::string device;
        const Simulator& sim;
        unsigned instance;
        double setpoint;
    };
    const std::vector<Row> rows = {{"rejecting", a, 4001, 1.5}, {"erring", b, 4002, 2.5}};
    // Several passes: every parameter of both devices published four times.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const Row& r : rows) {
                for (const std::string n : {"a1", "a2", "a3", "setpoint"}) {
                    if (subscriber_->payloads(controls(r.device) + n).size() < 4) return false;
                }
            }
            return true;
        },
        30s))
        << diagnostics();
    std::this_thread::sleep_for(1200ms);  // the log is flushed once a second

    for (const Row& r : rows) {
        SCOPED_TRACE(r.device);
        const std::string base = controls(r.device);
        for (const auto& [n, value] :
             std::vector<std::pair<std::string, std::string>>{{"a1", "0.000000"},
                                                              {"a2", "1.000000"},
                                                              {"a3", "2.000000"},
                                                              {"setpoint", real(r.setpoint)}}) {
            for (const auto& p : subscriber_->payloads(base + n)) EXPECT_EQ(p, value) << n;
            EXPECT_TRUE(subscriber_->payloads(base + n + "/meta/error").empty())
                << n << ": " << diagnostics();
        }
        // The device without the service logs its Reject as "unsupported".
        EXPECT_EQ(r.sim.events("readPropertyMultiple", {{"device", r.instance}}).size() +
                      r.sim.events("unsupported", {{"service", "readPropertyMultiple"}}).size(),
                  1u)
            << "asked once, then never again";
        EXPECT_GE(r.sim.events("readProperty", {{"device", r.instance}}).size(), 16u);
    }
    const std::string text = log();
    EXPECT_EQ(count_of(text, kFallbackLine), 2u) << diagnostics();
    for (const Row& r : rows) {
        EXPECT_EQ(count_of(text, "[device:" + std::to_string(r.instance) + "]" + kFallbackLine), 1u)
            << r.device;
    }
}

// Devices whose answers (or requests) do not fit: an Abort buffer-overflow or
// segmentation-not-supported halves that device's batch, with a log line naming the new size,
// until the batches pass; a device announcing a max APDU of 128 gets requests that fit it. All
// values are published, and once the batch size has settled nothing is aborted any more.
TEST_F(FieldSpeed, AbortedBatchesAreHalvedUntilTheyFit) {
    json overflow = small_device(4101, 1.5, 9);
    overflow["abortRequestsOver"] = 3;
    overflow["abortReason"] = "BUFFER_OVERFLOW";
    json segmentation = small_device(4102, 2.5, 9);
    segmentation["abortRequestsOver"] = 3;
    segmentation["abortReason"] = "SEGMENTATION_NOT_SUPPORTED";
    json small = small_device(4103, 3.5, 30);
    small["maxApdu"] = 128;
    Simulator a(*lan_, 'A', one_device(overflow));
    Simulator b(*lan_, 'B', one_device(segmentation));
    Simulator c(*lan_, 'C', one_device(small));
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    json nine = numbered_channels("analog-input", 9);
    nine.push_back(channel("setpoint", "analog-value", 1, "real"));
    json thirty = numbered_channels("analog-input", 30);
    thirty.push_back(channel("setpoint", "analog-value", 1, "real"));
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        json::array({device_entry("overflow", 4101, "nine"),
                     device_entry("segmentation", 4102, "nine"),
                     device_entry("small", 4103, "thirty")}),
        {{"nine", nine}, {"thirty", thirty}}, {{"read_multiple", true}, {"poll_interval", 300}})));

    struct Row {
        std::string device;
        const Simulator& sim;
        unsigned instance;
        unsigned inputs;
        double setpoint;
    };
    const std::vector<Row> rows = {{"overflow", a, 4101, 9, 1.5},
                                   {"segmentation", b, 4102, 9, 2.5},
                                   {"small", c, 4103, 30, 3.5}};
    const auto value_topics = [&](const Row& r) {
        std::vector<std::string> t{controls(r.device) + "setpoint"};
        for (unsigned i = 1; i <= r.inputs; ++i)
            t.push_back(controls(r.device) + "a" + std::to_string(i));
        return t;
    };
    std::vector<std::string> every;
    for (const Row& r : rows) {
        for (const auto& t : value_topics(r)) every.push_back(t);
    }
    ASSERT_TRUE(wait_all(every, 0, 30s)) << diagnostics();

    // Settled: from here on, two more whole passes without an abort.
    std::map<unsigned, std::size_t> rpm_mark, abort_mark;
    for (const Row& r : rows) {
        rpm_mark[r.instance] = r.sim.events("readPropertyMultiple").size();
        abort_mark[r.instance] = r.sim.events("abortLarge").size() + r.sim.events("tooLong").size();
    }
    const std::size_t mark = subscriber_->count();
    ASSERT_TRUE(wait_all(every, mark, 20s)) << diagnostics();
    const std::size_t second = subscriber_->count();
    ASSERT_TRUE(wait_all(every, second, 20s)) << diagnostics();
    std::this_thread::sleep_for(1200ms);  // the log is flushed once a second

    for (const Row& r : rows) {
        SCOPED_TRACE(r.device);
        EXPECT_EQ(first_on(controls(r.device) + "setpoint", mark), real(r.setpoint));
        for (unsigned i = 1; i <= r.inputs; ++i) {
            const std::string topic = controls(r.device) + "a" + std::to_string(i);
            EXPECT_EQ(first_on(topic, mark), real(i - 1)) << topic;
            EXPECT_TRUE(subscriber_->payloads(topic + "/meta/error", mark).empty()) << topic;
        }
        const auto rpms = r.sim.events("readPropertyMultiple");
        EXPECT_GT(rpms.size(), rpm_mark[r.instance]) << "still read with ReadPropertyMultiple";
        EXPECT_EQ(r.sim.events("abortLarge").size() + r.sim.events("tooLong").size(),
                  abort_mark[r.instance])
            << "aborted after the batch size settled";
        EXPECT_TRUE(r.sim.events("requestTooLong").empty()) << "requests fit the device";
        RecordProperty(r.device + "_aborted", std::to_string(abort_mark[r.instance]));
        if (r.device != "small") {
            for (std::size_t i = rpm_mark[r.instance]; i < rpms.size(); ++i)
                EXPECT_LE(rpms[i].value("count", 0), 3) << rpms[i].dump();
        }
    }
    const std::string text = log();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.device);
        const std::vector<int> sizes = halved_sizes(text, r.instance);
        std::string listed;
        for (int s : sizes) listed += " " + std::to_string(s);
        RecordProperty(r.device + "_halved_to", listed);
        // Ten parameters, more than three refused: 10 -> 5 -> 2 (each size once).
        if (r.device != "small") {
            EXPECT_FALSE(sizes.empty()) << diagnostics();
            EXPECT_LE(sizes.empty() ? 0 : sizes.back(), 3);
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_GE(sizes[i], 1);
            if (i > 0) {
                EXPECT_LT(sizes[i], sizes[i - 1]) << "each halving makes the batch smaller";
            }
        }
    }
    EXPECT_EQ(count_of(text, kHalvedLine), halved_sizes(text, 4101).size() +
                                               halved_sizes(text, 4102).size() +
                                               halved_sizes(text, 4103).size());
    EXPECT_EQ(count_of(text, kFallbackLine), 0u) << "an abort is no reason to give up the service";
}

// One object that makes every batch holding it fail as a whole (an Error on one device, a
// Reject on the other): the batch is read with single reads for that pass, so the neighbours
// get their values and only that object gets an error, its own single read's. The devices keep
// being asked with ReadPropertyMultiple in the following passes.
TEST_F(FieldSpeed, ABatchRefusedAsAWholeIsReadSinglyForThatPass) {
    json refusing = one_device(small_device(4201, 1.5, 6));
    refusing["faults"] = json::array({
        json{{"service", "readPropertyMultiple"},
             {"obj", "ANALOG_INPUT:3"},
             {"action", "error"},
             {"errorClass", "OBJECT"},
             {"errorCode", "UNKNOWN_OBJECT"}},
        json{{"service", "readProperty"},
             {"obj", "ANALOG_INPUT:3"},
             {"action", "error"},
             {"errorClass", "PROPERTY"},
             {"errorCode", "READ_ACCESS_DENIED"}},
    });
    json rejecting = one_device(small_device(4202, 2.5, 6));
    rejecting["faults"] = json::array({
        json{{"service", "readPropertyMultiple"},
             {"obj", "ANALOG_INPUT:3"},
             {"action", "reject"},
             {"reason", "PARAMETER_OUT_OF_RANGE"}},
        json{{"service", "readProperty"},
             {"obj", "ANALOG_INPUT:3"},
             {"action", "error"},
             {"errorClass", "DEVICE"},
             {"errorCode", "OPERATIONAL_PROBLEM"}},
    });
    Simulator a(*lan_, 'A', refusing);
    Simulator b(*lan_, 'B', rejecting);
    ASSERT_TRUE(a.ready() && b.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    json channels = numbered_channels("analog-input", 6);
    channels.push_back(channel("setpoint", "analog-value", 1, "real"));
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        json::array({device_entry("erring", 4201, "g"), device_entry("rejecting", 4202, "g")}),
        {{"g", channels}}, {{"read_multiple", true}, {"poll_interval", 300}})));

    struct Row {
        std::string device;
        const Simulator& sim;
        unsigned instance;
        double setpoint;
        std::string error;  // what a single read of analog-input 3 gives
    };
    const std::vector<Row> rows = {
        {"erring", a, 4201, 1.5, "[ошибка][property:read-access-denied]"},
        {"rejecting", b, 4202, 2.5, "[ошибка][device:operational-problem]"}};
    const auto passes = [&](std::size_t n) {
        for (const Row& r : rows) {
            if (subscriber_->payloads(controls(r.device) + "a3/meta/error").size() < n)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return passes(1); }, 30s)) << diagnostics();
    std::map<unsigned, std::size_t> rpm_mark;
    for (const Row& r : rows) rpm_mark[r.instance] = r.sim.events("readPropertyMultiple").size();
    ASSERT_TRUE(wait_until([&] { return passes(4); }, 30s)) << diagnostics();
    std::this_thread::sleep_for(1200ms);  // the log is flushed once a second

    for (const Row& r : rows) {
        SCOPED_TRACE(r.device);
        const std::string base = controls(r.device);
        for (const auto& p : subscriber_->payloads(base + "a3/meta/error")) EXPECT_EQ(p, r.error);
        EXPECT_TRUE(subscriber_->payloads(base + "a3").empty());
        for (unsigned i : {1u, 2u, 4u, 5u, 6u}) {
            const std::string n = "a" + std::to_string(i);
            EXPECT_GE(subscriber_->payloads(base + n).size(), 3u) << n;
            for (const auto& p : subscriber_->payloads(base + n)) EXPECT_EQ(p, real(i - 1)) << n;
            EXPECT_TRUE(subscriber_->payloads(base + n + "/meta/error").empty())
                << n << ": " << diagnostics();
        }
        for (const auto& p : subscriber_->payloads(base + "setpoint"))
            EXPECT_EQ(p, real(r.setpoint));
        EXPECT_TRUE(subscriber_->payloads(base + "setpoint/meta/error").empty());
        // Every pass asks again with ReadPropertyMultiple, and reads the refused batch singly.
        EXPECT_GE(r.sim.events("readPropertyMultiple").size(), rpm_mark[r.instance] + 3);
        EXPECT_GE(r.sim.events("readProperty", {{"obj", "0:3"}}).size(), 4u);
    }
    const std::string text = log();
    EXPECT_EQ(count_of(text, kFallbackLine), 0u) << "a refused batch is no refused service";
    EXPECT_NE(text.find(line("bacnet", "error", "[ошибка][property:read-access-denied]")),
              std::string::npos);
    EXPECT_NE(text.find(line("bacnet", "error", "[ошибка][device:operational-problem]")),
              std::string::npos);
}

// --- parallel devices ------------------------------------------------------------------------

// One transaction, as the device saw it: its arrival (ms since the epoch) and device.
struct Arrival {
    std::int64_t at;
    unsigned device;
    bool read;
};

// The transactions that reached `sims` from event number `from[i]` of each on (resends,
// which repeat an invoke id, left out), by time of arrival.
std::vector<Arrival> arrivals(const std::vector<const Simulator*>& sims,
                              const std::vector<std::size_t>& from) {
    std::vector<Arrival> all;
    for (std::size_t s = 0; s < sims.size(); ++s) {
        const auto events = sims[s]->events();
        std::set<std::pair<unsigned, int>> seen;
        for (std::size_t i = from[s]; i < events.size(); ++i) {
            const json& e = events[i];
            const std::string ev = e.value("ev", "");
            const bool read = ev == "readProperty" || ev == "readPropertyMultiple";
            if (!read && ev != "writeProperty") continue;
            const unsigned device = e.value("device", 0u);
            if (!seen.insert({device, e.value("invokeId", -1)}).second) continue;
            all.push_back({e.value("at", std::int64_t{0}), device, read});
        }
    }
    std::sort(all.begin(), all.end(),
              [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    return all;
}

// Three devices that answer everything 300 ms late, two polled at once, and commands to one
// of them meanwhile. From the devices' side: a device never has two transactions out at once,
// never more than two devices have one out (reads and writes alike), and two do, at times.
// With the same outcome on MQTT as ever.
TEST_F(FieldSpeed, ParallelDevicesStayWithinTheirLimits) {
    constexpr std::int64_t kDelay = 300;
    // Node's timers and clock: an answer may leave a few ms before its nominal time.
    constexpr std::int64_t kSlack = 20;
    std::vector<std::unique_ptr<Simulator>> sims;
    for (const auto& [ns, instance] :
         std::vector<std::pair<char, unsigned>>{{'A', 7001}, {'B', 7002}, {'C', 7003}}) {
        json device = small_device(instance, instance / 1000.0, 3);
        device["answerDelayMs"] = kDelay;
        sims.push_back(std::make_unique<Simulator>(*lan_, ns, one_device(device)));
        ASSERT_TRUE(sims.back()->ready());
    }
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    json channels = numbered_channels("analog-input", 3);
    channels.push_back(channel("setpoint", "analog-value", 1, "real", {{"read_only", false}}));
    const json devices = json::array({device_entry("p1", 7001, "g"), device_entry("p2", 7002, "g"),
                                      device_entry("p3", 7003, "g")});

    const std::vector<std::pair<json, std::vector<std::string>>> modes = {
        {{{"parallel_devices", 2}}, {"41", "42", "43"}},
        {{{"parallel_devices", 2}, {"read_multiple", true}}, {"51", "52", "53"}},
    };
    for (const auto& [options, commands] : modes) {
        SCOPED_TRACE(options.dump());
        std::vector<const Simulator*> looked_at;
        std::vector<std::size_t> from;
        for (const auto& sim : sims) {
            looked_at.push_back(sim.get());
            from.push_back(sim->events().size());
        }
        const std::size_t mark = subscriber_->count();
        new_gateway_dir();
        ASSERT_NO_FATAL_FAILURE(start_gateway(
            gateway_config(devices, {{"g", channels}},
                           with(options, {{"poll_interval", 0}, {"timeout_tsm", 3000}}))));
        ASSERT_TRUE(wait_any(controls("p1") + "setpoint", 20s, mark)) << diagnostics();
        for (const std::string& v : commands)
            ASSERT_EQ(mqtt_publish(*lan_, controls("p1") + "setpoint/on", v), 0);
        // Every device read a good number of times, and the commands written.
        const auto enough = [&] {
            std::map<unsigned, std::size_t> reads;
            std::size_t writes = 0;
            for (const Arrival& a : arrivals(looked_at, from)) {
                reads[a.device] += a.read;
                writes += !a.read;
            }
            return writes >= 3 && reads[7001] >= 8 && reads[7002] >= 8 && reads[7003] >= 8;
        };
        ASSERT_TRUE(wait_until(enough, 30s)) << diagnostics();
        EXPECT_TRUE(
            wait_mqtt(controls("p1") + "setpoint", real(std::stod(commands.back())), 10s, mark))
            << diagnostics();
        gateway_.reset();

        const std::vector<Arrival> all = arrivals(looked_at, from);
        std::map<unsigned, std::int64_t> last;
        std::size_t most = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Arrival& a = all[i];
            if (last.count(a.device) != 0) {
                EXPECT_GE(a.at, last[a.device] + kDelay - kSlack)
                    << "device " << a.device << " got a " << (a.read ? "read" : "write")
                    << " while its previous transaction was out";
            }
            last[a.device] = a.at;
            // The devices with a transaction out when this one arrived (itself included).
            std::set<unsigned> busy{a.device};
            for (std::size_t j = 0; j < i; ++j) {
                if (all[j].at + kDelay - kSlack > a.at) busy.insert(all[j].device);
            }
            most = std::max(most, busy.size());
        }
        RecordProperty("most_devices_at_once", std::to_string(most));
        EXPECT_LE(most, 2u) << "more devices asked at once than parallel_devices allows";
        EXPECT_EQ(most, 2u) << "the devices were never asked in parallel";
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"p2", "7.002000"}, {"p3", "7.003000"}}) {
            EXPECT_TRUE(subscriber_->wait_for(controls(name) + "setpoint", value, 1ms, mark));
        }
    }
}

// Three devices polled in parallel; one of them goes silent (it hears every request and
// answers none, Who-Is included). The other two keep publishing at about their usual rate
// (publication counts over equal windows, generous bounds), the silent one gets its time-outs,
// and once it answers again its values come back.
TEST_F(FieldSpeed, ASilentDeviceCostsTheOthersNothing) {
    Simulator a(*lan_, 'A', one_device(small_device(5101, 11, 3)));
    Simulator b(*lan_, 'B', one_device(small_device(5102, 12, 3)));
    Simulator c(*lan_, 'C', one_device(small_device(5103, 13, 3)));
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    json channels = numbered_channels("analog-input", 3);
    channels.push_back(channel("setpoint", "analog-value", 1, "real"));
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        json::array({device_entry("live1", 5101, "g"), device_entry("live2", 5102, "g"),
                     device_entry("mute", 5103, "g")}),
        {{"g", channels}}, {{"parallel_devices", 3}, {"poll_interval", 500}})));
    ASSERT_TRUE(wait_mqtt(controls("live1") + "setpoint", "11.000000", 20s)) << diagnostics();
    ASSERT_TRUE(wait_mqtt(controls("live2") + "setpoint", "12.000000", 20s)) << diagnostics();
    ASSERT_TRUE(wait_mqtt(controls("mute") + "setpoint", "13.000000", 20s)) << diagnostics();

    std::set<std::string> live;
    for (const std::string d : {"live1", "live2"}) {
        for (const std::string n : {"a1", "a2", "a3", "setpoint"}) live.insert(controls(d) + n);
    }
    constexpr auto kWindow = 5s;
    const std::size_t before_from = subscriber_->count();
    std::this_thread::sleep_for(kWindow);
    const std::size_t before_to = subscriber_->count();

    ASSERT_TRUE(c.command({{"cmd", "silent"}, {"device", 5103}, {"on", true}}));
    // The gateway has met the silence: a read of the silent device ran out of its retries.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& m : messages_since(before_to)) {
                if (m.topic.rfind(controls("mute"), 0) == 0 &&
                    m.payload == "[warning][timeout:TSM]")
                    return true;
            }
            return false;
        },
        20s))
        << diagnostics();
    const std::size_t ignored_from = c.events("ignored").size();
    const std::size_t after_from = subscriber_->count();
    std::this_thread::sleep_for(kWindow);
    const std::size_t after_to = subscriber_->count();

    const std::size_t before = count_on(live, before_from, before_to);
    const std::size_t after = count_on(live, after_from, after_to);
    RecordProperty("live_publications_before", std::to_string(before));
    RecordProperty("live_publications_with_a_silent_device", std::to_string(after));
    EXPECT_GE(before, 2u * live.size()) << diagnostics();
    EXPECT_GE(after * 2, before) << "the live devices slowed down: " << before << " -> " << after
                                 << " publications in " << kWindow.count() << " s\n"
                                 << diagnostics();
    for (const auto& m : messages_since(after_from)) {
        if (live.count(m.topic) != 0 && m.payload.rfind('[', 0) == 0)
            ADD_FAILURE() << "a live device got " << m.topic << " " << m.payload;
    }
    EXPECT_GT(c.events("ignored").size(), ignored_from) << "the silent device is still asked";

    ASSERT_TRUE(c.command({{"cmd", "silent"}, {"device", 5103}, {"on", false}}));
    EXPECT_TRUE(wait_mqtt(controls("mute") + "setpoint", "13.000000", 20s, after_to))
        << diagnostics();
}

// Two devices of one simulator (one ordered event log): while a read of the slow one is out,
// five commands to the other are published one after another. They reach the device in the
// order they were published, all while the slow device's one transaction is still out: a
// command waits for its own device only.
TEST_F(FieldSpeed, CommandsWaitOnlyForTheirOwnDeviceAndKeepTheirOrder) {
    json quick = small_device(5201, 1, 2);
    quick["interface"] = "10.78.0.11";
    json slow = small_device(5202, 2, 2);
    slow["interface"] = "10.78.0.21";
    Simulator sim(*lan_, 'A',
                  json{{"maxRunSeconds", 240},
                       {"broadcastListener", "10.78.0.255"},
                       {"devices", {quick, slow}}});
    ASSERT_TRUE(sim.ready());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    json channels = numbered_channels("analog-input", 2);
    channels.push_back(channel("setpoint", "analog-value", 1, "real", {{"read_only", false}}));
    // Patient timings: the slow device's answers (4 s) come before any resend.
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        json::array({device_entry("quick", 5201, "g"), device_entry("slow", 5202, "g")}),
        {{"g", channels}},
        {{"parallel_devices", 3}, {"poll_interval", 200}, {"timeout_tsm", 6000}})));
    ASSERT_TRUE(wait_mqtt(controls("quick") + "setpoint", "1.000000", 20s)) << diagnostics();
    ASSERT_TRUE(wait_mqtt(controls("slow") + "setpoint", "2.000000", 20s)) << diagnostics();

    ASSERT_TRUE(sim.command({{"cmd", "setDelay"}, {"device", 5202}, {"ms", 4000}}));
    const auto is_read_of_slow = [](const json& e) {
        const std::string ev = e.value("ev", "");
        return e.value("device", 0) == 5202 &&
               (ev == "readProperty" || ev == "readPropertyMultiple");
    };
    // A read of the slow device that arrived after the delay was set: its answer is 4 s away.
    std::size_t held = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto events = sim.events();
            std::size_t ok = events.size();
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (events[i].value("ev", "") == "ok" && events[i].value("cmd", "") == "setDelay")
                    ok = i;
            }
            for (std::size_t i = ok + 1; i < events.size(); ++i) {
                if (is_read_of_slow(events[i])) {
                    held = i;
                    return true;
                }
            }
            return false;
        },
        10s));

    const std::size_t mark = subscriber_->count();
    const std::vector<std::string> commands = {"31", "32", "33", "34", "35"};
    for (const auto& v : commands)
        ASSERT_EQ(mqtt_publish(*lan_, controls("quick") + "setpoint/on", v), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return sim.events("writeProperty", {{"device", 5201}}).size() >= commands.size();
        },
        20s))
        << diagnostics();

    const auto events = sim.events();
    std::vector<std::string> written;
    std::size_t next_slow_read = events.size();
    std::size_t last_write = 0;
    for (std::size_t i = held + 1; i < events.size(); ++i) {
        if (is_read_of_slow(events[i]) && next_slow_read == events.size()) next_slow_read = i;
        if (events[i].value("ev", "") == "writeProperty" && events[i].value("device", 0) == 5201) {
            written.push_back(real(events[i]["value"][0].value("value", 0.0)));
            last_write = i;
        }
    }
    std::vector<std::string> expected;
    for (const auto& v : commands) expected.push_back(real(std::stod(v)));
    EXPECT_EQ(written, expected) << "the writes in the order their commands were published";
    EXPECT_LT(last_write, next_slow_read)
        << "a write waited for the slow device: it came after that device's next read";
    EXPECT_TRUE(wait_mqtt(controls("quick") + "setpoint", "35.000000", 10s, mark)) << diagnostics();
    std::size_t acknowledged = 0;
    for (const auto& p : subscriber_->payloads(controls("quick") + "setpoint", mark))
        acknowledged += p == "[success][write property]";
    EXPECT_EQ(acknowledged, commands.size());
    ASSERT_TRUE(sim.command({{"cmd", "setDelay"}, {"device", 5202}, {"ms", 0}}));
}

// --- a re-binding I-Am while a batch is out ---------------------------------------------------

// Device 6001 is played twice in namespace A: at 10.78.0.11, where it answers Who-Is and is
// first bound, with present-values 1..4; and at 10.78.0.21, silent until it announces itself,
// with 101..104. While a batch to .11 is out (the device answers it a second later), an I-Am
// for 6001 comes from .21: the answer from .11, where the batch went, is taken for every
// parameter of the batch, and since .11 goes on answering the binding stays there (two
// addresses for one instance are reported).
TEST_F(FieldSpeed, AnIAmWhileABatchIsOutLosesNoAnswer) {
    const std::vector<Mode> modes = {all_modes()[1], all_modes()[3]};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        Simulator sim(*lan_, 'A',
                      json{{"maxRunSeconds", 120},
                           {"devices",
                            {analog_device(6001, {1, 2, 3, 4}),
                             analog_device(6001, {101, 102, 103, 104}, "10.78.0.21")}}});
        ASSERT_TRUE(sim.ready());
        if (!broker_) {
            ASSERT_NO_FATAL_FAILURE(start_mqtt());
        }
        if (IsSkipped()) return;
        new_gateway_dir();
        ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
            json::array({device_entry("twice", 6001, "g")}),
            {{"g", numbered_channels("analog-value", 4)}},
            with(mode.connection, {{"poll_interval", 300}, {"timeout_tsm", 2000}}))));
        const std::string base = controls("twice");
        ASSERT_TRUE(wait_mqtt(base + "a4", "4.000000", 20s)) << diagnostics();

        ASSERT_TRUE(sim.command({{"cmd", "setDelay"}, {"device", 6001}, {"ms", 1000}}));
        std::size_t ok = 0;
        const auto first_events = sim.events();
        for (std::size_t i = 0; i < first_events.size(); ++i) {
            if (first_events[i].value("ev", "") == "ok") ok = i;
        }
        // A request that arrived after the delay was set: its answer is a second away.
        ASSERT_TRUE(wait_until(
            [&] {
                const auto events = sim.events();
                for (std::size_t i = ok + 1; i < events.size(); ++i) {
                    const std::string ev = events[i].value("ev", "");
                    if (ev == "readPropertyMultiple" || ev == "readProperty") return true;
                }
                return false;
            },
            10s));
        const std::size_t mark = subscriber_->count();
        ASSERT_TRUE(sim.command({{"cmd", "iam"}, {"device", 6001}, {"interface", "10.78.0.21"}}));

        std::vector<std::string> topics;
        for (unsigned i = 1; i <= 4; ++i) topics.push_back(base + "a" + std::to_string(i));
        ASSERT_TRUE(wait_all(topics, mark, 15s)) << diagnostics();
        for (unsigned i = 1; i <= 4; ++i) {
            EXPECT_EQ(first_on(topics[i - 1], mark), real(i))
                << topics[i - 1] << ": the batch's answer from 10.78.0.11\n"
                << diagnostics();
        }
        // The binding stays with the address that answers: the following passes read the
        // device at .11 again, and the second address announcing 6001 is reported.
        const std::size_t later = subscriber_->count();
        EXPECT_TRUE(wait_mqtt(base + "a1", real(1), 15s, later)) << diagnostics();
        EXPECT_TRUE(
            wait_log("[device:6001][duplicate instance] 10.78.0.11:47808 and "
                     "10.78.0.21:47808 both answer for it",
                     1, 15s))
            << diagnostics();
        EXPECT_EQ(count_of(log(), "[address changed]"), 0u);
        for (const auto& m : messages_since(mark)) {
            if (m.topic.rfind(base, 0) != 0) continue;
            EXPECT_EQ(m.payload.find("[there are no values]"), std::string::npos) << m.topic;
            EXPECT_NE(m.payload.rfind('[', 0), 0u) << m.topic << " " << m.payload;
        }
        EXPECT_FALSE(sim.events("readPropertyMultiple").empty());
        gateway_.reset();
    }
}

}  // namespace
