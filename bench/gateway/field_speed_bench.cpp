// How long one poll pass of the real quillon binary takes against devices as slow as field
// devices: 10 devices x 100 analog values (present value), each device taking 20 ms for each
// answer, in four modes of the port's "connection": sequential (neither key), "read_multiple":
// true, "parallel_devices": 10, and both. Three fields: devices with a max APDU of 1476, the
// same with 480, and the same with the first device dead (configured, answering nothing, not
// even Who-Is); a fourth on request, the first device silent once it has sent its I-Am.
//
// On request, fields of healthy devices beside impaired ones, each held against the same
// mode without the impaired ones: h8s0, h8s1, h8s2 (8 x 100 and none, one or two devices of
// 100 silent after their I-Am, within 10 %); h3, h3s1, h3d1 (3 x 100 and none, one device
// of 5 points silent after its I-Am, or one of 5 points dead): without parallel devices a
// silent device costs every pass its points times one silent transaction (timeout_tsm + 4 x
// delay); h1 (1 x 100), for the processor time of one device. Modes both2, both4 and both10:
// both options with 2, 4 and 10 lanes.
//
// Each run has a fresh broker, simulated devices and gateway, in network and mount
// namespaces of this process's own (a private loopback, /var a tmpfs), like
// bench_gateway_memory. The pass time is the median interval between two publications of
// the same point, as a subscriber to every value topic sees them, with poll_interval 0. The
// gateway's processor time (user + system, all its threads) over the measured window is
// divided by the publications in the window; its VmRSS is the highest sampled.
//   bench_field_speed [--limit=S] [--fields=1476,480,dead,silent,h8s0,...] [--modes=...]
//                     [--quillon=P] [--datalink=bip|bsc]
// --datalink=bsc: the same devices through a BACnet/SC hub, each behind a node of its own (the
// test peers in tests/sim, Node.js), the gateway a node of the same hub; its processor time
// is its own, the hub's and the nodes' are not in it.
// --limit: seconds per run, from the gateway's start (default 60). Fields default to
// 1476,480,dead; modes to sequential,read_multiple,parallel,both. Needs root and mosquitto
// (it says so and stops otherwise).
#include <fcntl.h>
#include <mosquitto.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "broker.hpp"
#include "isolated_gateway.hpp"
#include "mqtt_subscriber.hpp"
#include "responder.hpp"
#include "sc_site.hpp"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using gateway_bench::read_file;
using gateway_bench::split;

constexpr std::uint32_t kDevices = 10;
constexpr std::uint32_t kPoints = 100;
constexpr std::uint32_t kFirstDevice = 3001;
constexpr std::uint16_t kBacnetPort = 47808;
// The test peers of the BACnet/SC runs (hub and device nodes).
const fs::path kSimDir = QUILLON_SIM_DIR;
// The data link of the runs: "bip", or "bsc" through a hub of the test peers.
std::string g_datalink = "bip";
bool through_hub() { return g_datalink == "bsc"; }
constexpr auto kAnswerDelay = 20ms;
// The timings a field engineer would give a port of IP devices: a device unknown to the
// gateway gets 3 s to answer its Who-Is; a request is sent again after 1 s without answer
// (three times, the stack's default) and counting starts when it leaves.
constexpr int kTimeout = 3000;
constexpr int kTimeoutTsm = 0;
constexpr int kDelay = 1000;
// A fast mode is measured over at least this many passes of every point and this long.
constexpr int kIntervalsWanted = 5;
constexpr auto kShortestWindow = 5s;
// With a device down, the others' pass counts as unchanged up to this ratio to the pass
// with all alive (the noise between two runs).
constexpr double kUnchanged = 1.15;
// Healthy devices beside silent ones: their pass counts as unchanged up to this ratio.
constexpr double kUnchangedBySilent = 1.10;
// A request without answer is sent again this often (the stack's default), each wait `delay`
// long: one silent transaction takes timeout_tsm + (kRetries + 1) x delay.
constexpr int kRetries = 3;
constexpr double kSilentTransactionS = (kTimeoutTsm + (kRetries + 1) * kDelay) / 1000.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string device_name(std::uint32_t k) { return "dev" + std::to_string(k); }
std::string point_topic(std::uint32_t k, std::uint32_t i) {
    return "/devices/" + device_name(k) + "/controls/av" + std::to_string(i);
}

// --- what is measured ------------------------------------------------------------------------

struct Mode {
    const char* name;
    bool read_multiple;
    int parallel_devices;  // 0: the key is left out
};
// One mode a line.
// clang-format off
constexpr Mode kModes[] = {
    {"sequential", false, 0},
    {"read_multiple", true, 0},
    {"parallel", false, 10},
    {"both", true, 10},
    {"both2", true, 2},
    {"both4", true, 4},
    {"both10", true, 10},
};
// clang-format on

struct Field {
    const char* name;
    const char* label;
    unsigned max_apdu;
    std::vector<std::uint32_t> dead;
    std::vector<std::uint32_t> silent;
    std::uint32_t devices = kDevices;  // configured, the dead and silent ones included
    // Channels of each dead or silent device (0: kPoints, as the live ones have).
    std::uint32_t impaired_points = 0;
    // The field (all alive) whose pass in the same mode this one's is held against, and the
    // ratio allowed.
    const char* baseline = nullptr;
    double tolerance = kUnchanged;

    bool impaired(std::uint32_t k) const {
        return std::find(dead.begin(), dead.end(), k) != dead.end() ||
               std::find(silent.begin(), silent.end(), k) != silent.end();
    }
    std::uint32_t points(std::uint32_t k) const {
        return impaired(k) && impaired_points != 0 ? impaired_points : kPoints;
    }
};

// A dead device never sends its I-Am, so the gateway never binds it; the cost of a device
// that stops answering once bound (every request waits out its retries) is the silent one's.
const std::vector<Field>& fields() {
    // One field a line.
    // clang-format off
    static const std::vector<Field> all = {
        {"1476", "10 x 100, max APDU 1476", 1476, {}, {}},
        {"480", "10 x 100, max APDU 480", 480, {}, {}},
        {"dead", "the same, first device dead", 1476, {0}, {}, kDevices, 0, "1476"},
        {"silent", "the same, first device silent after its I-Am", 1476, {}, {0}, kDevices, 0,
         "1476"},
        {"h8s0", "8 x 100", 1476, {}, {}, 8},
        {"h8s1", "8 x 100 and 1 x 100 silent after its I-Am", 1476, {}, {8}, 9, 0, "h8s0",
         kUnchangedBySilent},
        {"h8s2", "8 x 100 and 2 x 100 silent after their I-Am", 1476, {}, {8, 9}, 10, 0, "h8s0",
         kUnchangedBySilent},
        {"h3", "3 x 100", 1476, {}, {}, 3},
        {"h3s1", "3 x 100 and 1 x 5 silent after its I-Am", 1476, {}, {3}, 4, 5, "h3"},
        {"h3d1", "3 x 100 and 1 x 5 dead", 1476, {3}, {}, 4, 5, "h3"},
        {"h1", "1 x 100", 1476, {}, {}, 1},
    };
    // clang-format on
    return all;
}

const Field* field_named(const std::string& name) {
    const auto f = std::find_if(fields().begin(), fields().end(),
                                [&](const Field& candidate) { return name == candidate.name; });
    return f == fields().end() ? nullptr : &*f;
}

const Mode* mode_named(const std::string& name) {
    const auto m = std::find_if(std::begin(kModes), std::end(kModes),
                                [&](const Mode& candidate) { return name == candidate.name; });
    return m == std::end(kModes) ? nullptr : &*m;
}

// The pass time aimed at (seconds) and whether it is a bound; nullopt where none is set.
struct Target {
    double s = 0;
    bool bound = true;  // false: an expected figure (~), not a limit
};
std::optional<Target> target(const std::string& field, const std::string& mode) {
    const Field* f = field_named(field);
    if (mode == "sequential" && f != nullptr) {
        // One answer time for each point of a live device, one after another.
        std::uint32_t points = 0;
        for (std::uint32_t k = 0; k < f->devices; ++k) points += f->impaired(k) ? 0 : f->points(k);
        return Target{points * std::chrono::duration<double>(kAnswerDelay).count(), false};
    }
    if (field != "1476" && field != "480" && field != "dead" && field != "silent") {
        return std::nullopt;
    }
    if (field == "480") {
        if (mode == "both") return Target{0.15};
        if (mode == "parallel") return Target{2.2};  // single reads do not depend on the APDU
        return std::nullopt;
    }
    if (mode == "read_multiple") return Target{0.5};
    if (mode == "parallel") return Target{2.2};
    return Target{0.1};
}

struct Result {
    std::string field, mode;
    bool measured = false;
    std::string failure;
    double pass_s = 0;
    std::size_t intervals = 0;
    std::size_t points_timed = 0;  // live points with at least one interval
    std::size_t live_points = 0;
    double window_s = 0;
    double cpu_us_per_point = 0;
    double user_s = 0, system_s = 0;
    std::uint64_t publications = 0;  // values of live points in the window
    std::uint64_t notices = 0;       // anything else on live points' value topics
    double rss_mb = 0;
    double requests_per_pass = 0;
    std::uint64_t read_property = 0, read_multiple = 0, aborts = 0, too_long = 0;
    double per_multiple = 0;          // properties in one ReadPropertyMultiple, on average
    std::uint64_t aborts_before = 0;  // Aborts before the window (the first pass)
    std::uint64_t long_before = 0;    // requests dropped as too long, before the window
};

// --- the namespaces and the gateway process ------------------------------------------------

using gateway_bench::isolate;
using Gateway = gateway_bench::GatewayProcess;

// --- the subscriber --------------------------------------------------------------------------

// A subscriber on every value topic, noting when each point's publication arrives.
class Subscriber {
  public:
    struct Arrival {
        std::uint32_t point;
        Clock::time_point at;
        bool value;  // a number, not a notice (a timeout's warning, say)
    };

    Subscriber(int port, std::unordered_map<std::string, std::uint32_t> points)
        : points_(std::move(points)),
          client_(port, [this](const std::string& topic, std::string_view payload,
                               Clock::time_point at) { arrived(topic, payload, at); }) {}

    bool start(const std::string& pattern) { return client_.start(pattern); }
    // The arrivals since the last call, appended to `out`.
    void take(std::vector<Arrival>& out) {
        const std::lock_guard lock(mutex_);
        out.insert(out.end(), arrivals_.begin(), arrivals_.end());
        arrivals_.clear();
    }

  private:
    void arrived(const std::string& topic, std::string_view payload, Clock::time_point at) {
        const auto found = points_.find(topic);
        if (found == points_.end()) return;
        const std::string text(payload);
        char* end = nullptr;
        std::strtod(text.c_str(), &end);
        const bool value = !text.empty() && end == text.c_str() + text.size();
        const std::lock_guard lock(mutex_);
        arrivals_.push_back({found->second, at, value});
    }

    const std::unordered_map<std::string, std::uint32_t> points_;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    gateway_bench::MqttSubscriber client_;  // last: its thread calls arrived()
};

// --- one run -----------------------------------------------------------------------------------

// A channel group of `count` analog values, present value.
json channel_group(const std::string& cname, std::uint32_t count) {
    json channels = json::array();
    for (std::uint32_t i = 1; i <= count; ++i) {
        channels.push_back({{"name", "av" + std::to_string(i)},
                            {"object_number", i},
                            {"scale", 1},
                            {"value_type", "analog-value"},
                            {"tag", "real"},
                            {"read_only", true}});
    }
    return {{"cname", cname}, {"config", {{"channels", channels}}}};
}

json make_config(int mqtt_port, const Mode& mode, const Field& field) {
    // Impaired devices with fewer channels have a group of their own.
    const bool own_group = field.impaired_points != 0 && field.impaired_points != kPoints;
    json devices = json::array();
    for (std::uint32_t k = 0; k < field.devices; ++k) {
        const char* cname = own_group && field.impaired(k) ? "avs" : "av";
        devices.push_back({{"name", device_name(k)}, {"sid", kFirstDevice + k}, {"cname", cname}});
    }
    json parameters = json::array({channel_group("av", kPoints)});
    if (own_group) parameters.push_back(channel_group("avs", field.impaired_points));
    json connection = {{"type", "bacnet"},  {"enabled", true},           {"bacnet_iface", "lo"},
                       {"db_update", true}, {"poll_interval", 0},        {"timeout", kTimeout},
                       {"delay", kDelay},   {"timeout_tsm", kTimeoutTsm}};
    if (mode.read_multiple) connection["read_multiple"] = true;
    if (mode.parallel_devices > 0) connection["parallel_devices"] = mode.parallel_devices;
    return {{"log", {{"is_debug", false}}},
            {"mqtt", {{"url", "127.0.0.1"}, {"port", mqtt_port}}},
            {"ports",
             {{{"connection", connection}, {"devices", devices}, {"parameters", parameters}}}}};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    if (v.size() % 2) return *middle;
    return (*std::max_element(v.begin(), middle) + *middle) / 2;
}

Result measure(const std::string& binary, const fs::path& dir, const Field& field, const Mode& mode,
               Clock::duration limit) {
    Result r;
    r.field = field.name;
    r.mode = mode.name;
    quillon::testing::Broker broker;
    if (!broker.start()) {
        r.failure = "broker did not start: " + broker.error();
        return r;
    }
    std::unordered_map<std::string, std::uint32_t> points;
    std::vector<bool> live;
    for (std::uint32_t k = 0; k < field.devices; ++k) {
        for (std::uint32_t i = 1; i <= field.points(k); ++i) {
            points.emplace(point_topic(k, i), static_cast<std::uint32_t>(live.size()));
            live.push_back(!field.impaired(k));
        }
    }
    r.live_points = static_cast<std::size_t>(std::count(live.begin(), live.end(), true));
    Subscriber subscriber(broker.port(), std::move(points));
    if (!subscriber.start("/devices/+/controls/+")) {
        r.failure = "the subscriber did not connect";
        return r;
    }
    const fs::path config = dir / "quillon.json";
    { std::ofstream(config) << make_config(broker.port(), mode, field).dump(2); }
    gateway_bench::Responder devices({.sockets = field.devices,
                                      .who_is_port = kBacnetPort,
                                      .first_device = kFirstDevice,
                                      .devices = field.devices,
                                      .i_am_from_own_socket = true,
                                      .answer_delay = kAnswerDelay,
                                      .max_apdu = field.max_apdu,
                                      .who_is_per_socket = through_hub(),
                                      .dead = field.dead,
                                      .silent_after_i_am = field.silent});
    const auto requests = [&] {
        return devices.answered() + devices.multiple_answered() + devices.aborts() +
               devices.too_long();
    };

    std::optional<gateway_bench::ScSite> hub;
    if (through_hub()) {
        std::vector<std::uint16_t> ports;
        for (std::uint32_t k = 0; k < field.devices; ++k) ports.push_back(devices.port(k));
        hub.emplace(kSimDir, dir, ports);
        if (!hub->ready()) {
            r.failure = hub->error();
            return r;
        }
    }
    Gateway gateway(binary, dir, config);
    if (gateway.pid() <= 0) {
        r.failure = "cannot start " + binary;
        return r;
    }
    const auto started = Clock::now();
    const auto deadline = started + limit;

    struct Track {
        bool seen = false;
        Clock::time_point last{};
        int intervals = 0;
    };
    std::vector<Track> tracks(live.size());
    std::vector<double> intervals;
    std::vector<Subscriber::Arrival> arrivals;
    std::optional<Clock::time_point> window_start;
    double cpu_start = 0;
    std::pair<double, double> user_system_start{};
    std::uint64_t requests_start = 0;
    std::uint64_t read_property_start = 0, multiple_start = 0, aborts_start = 0, long_start = 0;
    std::uint64_t properties_start = 0;
    std::uint64_t in_window = 0;
    long highest_rss = 0;
    auto last_rss = Clock::time_point{};
    Clock::duration pass_estimate{};
    auto last_estimate = Clock::time_point{};
    for (;;) {
        std::this_thread::sleep_for(20ms);
        const auto now = Clock::now();
        if (!gateway.running()) {
            r.failure = "the gateway ended: " + read_file(dir / "stderr");
            return r;
        }
        arrivals.clear();
        subscriber.take(arrivals);
        // Only the values of live devices count: a dead or silent device's points get
        // notices, if anything.
        std::erase_if(arrivals, [&](const Subscriber::Arrival& a) {
            if (live[a.point] && !a.value) ++r.notices;
            return !live[a.point] || !a.value;
        });
        if (!window_start && !arrivals.empty()) {
            // The window opens at the first value seen: start-up and discovery are not in
            // it.
            window_start = now;
            cpu_start = gateway.cpu_s();
            user_system_start = gateway.user_system_s();
            requests_start = requests();
            read_property_start = devices.answered();
            multiple_start = devices.multiple_answered();
            properties_start = devices.multiple_properties();
            aborts_start = devices.aborts();
            long_start = devices.too_long();
        }
        for (const Subscriber::Arrival& a : arrivals) {
            Track& t = tracks[a.point];
            if (t.seen) {
                intervals.push_back(seconds(a.at - t.last));
                ++t.intervals;
            }
            t.seen = true;
            t.last = a.at;
            if (window_start && a.at > *window_start) ++in_window;
        }
        if (window_start && now - last_rss >= 200ms) {
            highest_rss = std::max(highest_rss, gateway.rss_kb());
            last_rss = now;
        }
        if (!window_start) {
            if (now >= deadline) break;
            continue;
        }
        bool every_once = true;
        bool every_enough = true;
        for (std::size_t p = 0; p < tracks.size(); ++p) {
            if (!live[p]) continue;
            every_once = every_once && tracks[p].intervals >= 1;
            every_enough = every_enough && tracks[p].intervals >= kIntervalsWanted;
        }
        const bool enough = every_enough && now - *window_start >= kShortestWindow;
        // Another pass would end after the deadline: what there is will do. (The pass is
        // estimated once a second: the intervals of a fast mode run into the tens of
        // thousands, and this process shares the processors with the gateway.)
        if (every_once && !enough && now - last_estimate >= 1s) {
            pass_estimate = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(median(intervals)));
            last_estimate = now;
        }
        const bool no_more = every_once && now + pass_estimate > deadline;
        if ((every_once && (enough || no_more)) || now >= deadline) break;
    }
    const auto window_end = Clock::now();
    highest_rss = std::max(highest_rss, gateway.rss_kb());
    if (!window_start) {
        char text[80];
        std::snprintf(text, sizeof text, "no value published within the %.0f s of the run",
                      seconds(limit));
        r.failure = text;
        return r;
    }
    const double cpu = gateway.cpu_s() - cpu_start;
    const auto [user, system] = gateway.user_system_s();
    r.user_s = user - user_system_start.first;
    r.system_s = system - user_system_start.second;
    r.window_s = seconds(window_end - *window_start);
    r.publications = in_window;
    r.cpu_us_per_point = in_window > 0 ? cpu * 1e6 / static_cast<double>(in_window) : 0;
    r.rss_mb = static_cast<double>(highest_rss) / 1024.0;
    r.intervals = intervals.size();
    for (std::size_t p = 0; p < tracks.size(); ++p) {
        if (live[p] && tracks[p].intervals > 0) ++r.points_timed;
    }
    r.read_property = devices.answered() - read_property_start;
    r.read_multiple = devices.multiple_answered() - multiple_start;
    r.aborts = devices.aborts() - aborts_start;
    r.aborts_before = aborts_start;
    r.long_before = long_start;
    if (r.read_multiple > 0) {
        r.per_multiple = static_cast<double>(devices.multiple_properties() - properties_start) /
                         static_cast<double>(r.read_multiple);
    }
    r.too_long = devices.too_long() - long_start;
    if (intervals.empty()) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "no point published twice within the %.0f s of the run: a pass takes "
                      "more than %.1f s",
                      seconds(limit), r.window_s);
        r.failure = text;
        return r;
    }
    r.pass_s = median(intervals);
    // A pass publishes every live point once.
    r.requests_per_pass = in_window > 0 ? static_cast<double>(requests() - requests_start) *
                                              static_cast<double>(r.live_points) /
                                              static_cast<double>(in_window)
                                        : 0;
    r.measured = true;
    return r;
}

// --- the simulated devices, checked -----------------------------------------------------

// What the simulated devices answer, checked over loopback before anything is measured
// (figures against devices that answer wrongly would mean nothing): a ReadPropertyMultiple
// with values and per-property errors, one whose answer is too long for the device (an
// Abort), one too long for the device to take in (no answer), a ReadProperty.
std::string check_devices() {
    using bacstack::ObjectId;
    using bacstack::PropertyReference;
    using bacstack::ReadAccessSpec;
    gateway_bench::UniqueFd client = gateway_bench::udp_socket(gateway_bench::kLoopback, 0);
    timeval wait{0, 300 * 1000};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto values = [](std::uint32_t count) {
        std::vector<ReadAccessSpec> accesses;
        for (std::uint32_t i = 1; i <= count; ++i) {
            accesses.push_back({ObjectId{bacstack::object_type::analog_value, i},
                                {PropertyReference{bacstack::property::present_value}}});
        }
        return accesses;
    };
    // The APDU answered to `request`, empty when none came.
    const auto exchange = [&](const gateway_bench::Responder& device,
                              const std::vector<std::uint8_t>& request) {
        const sockaddr_in to =
            gateway_bench::ipv4_address(gateway_bench::kLoopback, device.port(0));
        const std::vector<std::uint8_t> frame = gateway_bench::unicast_frame(request);
        ::sendto(client.get(), frame.data(), frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::vector<std::uint8_t> buf(1600);
        const ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return std::vector<std::uint8_t>{};
        const auto apdu = gateway_bench::frame_apdu({buf.data(), static_cast<std::size_t>(n)});
        return std::vector<std::uint8_t>(apdu.begin(), apdu.end());
    };
    const auto multiple = [](std::uint8_t invoke_id, const std::vector<ReadAccessSpec>& accesses) {
        std::vector<std::uint8_t> apdu;
        bacstack::Writer w(apdu);
        bacstack::encode_read_property_multiple(w, invoke_id, accesses);
        return apdu;
    };
    const gateway_bench::Responder large({.sockets = 1, .answer_delay = kAnswerDelay});
    const gateway_bench::Responder small({.sockets = 1, .max_apdu = 480});

    // 50 present values, an unknown property and an element of a property that has none.
    std::vector<ReadAccessSpec> mixed = values(50);
    mixed.push_back({ObjectId{bacstack::object_type::analog_value, 51},
                     {PropertyReference{bacstack::property::object_name}}});
    mixed.push_back({ObjectId{bacstack::object_type::analog_value, 52},
                     {PropertyReference{bacstack::property::present_value, 1}}});
    const auto sent = Clock::now();
    std::vector<std::uint8_t> apdu = exchange(large, multiple(7, mixed));
    const auto took = Clock::now() - sent;
    std::vector<bacstack::ReadAccessResult> results;
    if (apdu.size() < 3 || apdu[0] != 0x30 || apdu[1] != 7 || apdu[2] != 14 ||
        !bacstack::decode_read_property_multiple_ack(std::span(apdu).subspan(3), results) ||
        !bacstack::acknowledges(results, mixed)) {
        return "ReadPropertyMultiple was not acknowledged as asked";
    }
    for (std::size_t i = 0; i < 50; ++i) {
        const bacstack::PropertyResult& p = results[i].results.at(0);
        if (p.error || !std::ranges::equal(p.application_data, gateway_bench::kRealValue)) {
            return "a present value read by ReadPropertyMultiple is not the REAL 21.5";
        }
    }
    if (results[50].results.at(0).error != bacstack::PropertyAccessError{2, 32} ||
        results[51].results.at(0).error != bacstack::PropertyAccessError{2, 50}) {
        return "ReadPropertyMultiple did not give the per-property errors";
    }
    if (took < kAnswerDelay) return "the device answered before its answer time";
    // 50 values take 803 octets: more than 480.
    apdu = exchange(small, multiple(8, values(50)));
    if (apdu != std::vector<std::uint8_t>{0x71, 8, 4}) {
        return "an answer longer than the device's max APDU was not an Abort";
    }
    // 100 values take 904 octets to ask for.
    if (!exchange(small, multiple(9, values(100))).empty() || small.too_long() != 1) {
        return "a request longer than the device's max APDU was answered";
    }
    apdu = exchange(small, {0x00, 0x05, 10, 12, 0x0c, 0x00, 0x80, 0x00, 0x01, 0x19, 85});
    if (apdu != std::vector<std::uint8_t>{0x30, 10, 12, 0x0c, 0x00, 0x80, 0x00, 0x01, 0x19, 85,
                                          0x3e, 0x44, 0x41, 0xac, 0x00, 0x00, 0x3f}) {
        return "ReadProperty was not acknowledged with the REAL 21.5";
    }
    return {};
}

// --- the report --------------------------------------------------------------------------------

std::string format_s(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, s >= 10 ? "%.1f s" : s >= 1 ? "%.2f s" : "%.3f s", s);
    return buf;
}

const Result* find(const std::vector<Result>& results, const std::string& field,
                   const std::string& mode) {
    for (const Result& r : results) {
        if (r.field == field && r.mode == mode && r.measured) return &r;
    }
    return nullptr;
}

// The target beside a figure: the pass aimed at, or for a field with a dead or silent
// device the same mode in its field with all alive.
std::string target_text(const std::vector<Result>& results, const Result& r, std::string& verdict) {
    verdict.clear();
    const Field* field = field_named(r.field);
    const Mode* mode = mode_named(r.mode);
    if (field != nullptr && mode != nullptr && field->baseline != nullptr) {
        const Result* alive = find(results, field->baseline, r.mode);
        // Without parallel devices the poll waits out a silent device's time-outs by design:
        // single reads cost each of its points one silent transaction a pass.
        if (!field->silent.empty() && mode->parallel_devices == 0) {
            if (mode->read_multiple || alive == nullptr) return "-";
            std::uint32_t points = 0;
            for (const std::uint32_t k : field->silent) points += field->points(k);
            char text[64];
            std::snprintf(text, sizeof text, "~%s (+ %u x %.1f s)",
                          format_s(alive->pass_s + points * kSilentTransactionS).c_str(), points,
                          kSilentTransactionS);
            return text;
        }
        if (alive == nullptr) return std::string("as ") + field->baseline;
        if (r.measured) {
            // Fewer live devices: their pass may be shorter, it must not be longer. Two runs
            // of a 50 ms pass differ by up to 15% on a loaded two-core machine; a device
            // that holds the others up costs whole answer times or time-outs.
            verdict = r.pass_s <= alive->pass_s * field->tolerance ? "met" : "MISSED";
        }
        char factor[48];
        std::snprintf(factor, sizeof factor, " (%.2f x %s)", field->tolerance,
                      std::string_view(field->baseline) == "1476" ? "all alive" : field->baseline);
        return "<= " + format_s(alive->pass_s * field->tolerance) + factor;
    }
    const std::optional<Target> t = target(r.field, r.mode);
    if (!t) return "-";
    if (!t->bound) return "~" + format_s(t->s);
    if (r.measured) verdict = r.pass_s <= t->s ? "met" : "MISSED";
    return "<= " + format_s(t->s);
}

void print_table(const std::vector<Result>& results) {
    std::printf(
        "\nfield    | mode          | pass time  | x seq.  | target                         | "
        "verdict "
        "| CPU us/point | VmRSS MB | requests/pass | intervals\n");
    for (const Result& r : results) {
        std::string verdict;
        const std::string aim = target_text(results, r, verdict);
        if (!r.measured) {
            std::printf("%-8s | %-13s | %-10s | %7s | %-30s | %-7s | %s\n", r.field.c_str(),
                        r.mode.c_str(), "-", "-", aim.c_str(), "", r.failure.c_str());
            continue;
        }
        const Result* sequential = find(results, r.field, "sequential");
        char ratio[16] = "-";
        if (sequential != nullptr) {
            std::snprintf(ratio, sizeof ratio, "%.4f", r.pass_s / sequential->pass_s);
        }
        std::printf(
            "%-8s | %-13s | %10s | %7s | %-30s | %-7s | %12.1f | %8.1f | %13.1f | %zu of %zu "
            "points\n",
            r.field.c_str(), r.mode.c_str(), format_s(r.pass_s).c_str(), ratio, aim.c_str(),
            verdict.c_str(), r.cpu_us_per_point, r.rss_mb, r.requests_per_pass, r.points_timed,
            r.live_points);
    }
}

int run(const std::string& binary, const fs::path& dir, Clock::duration limit,
        const std::vector<std::string>& field_names, const std::vector<std::string>& mode_names) {
    std::printf(
        "quillon binary, %u devices x %u analog values (present value) unless the field says "
        "otherwise, each device answering in %lld ms, in namespaces of its own\n",
        kDevices, kPoints, static_cast<long long>(kAnswerDelay.count()));
    if (through_hub()) {
        std::printf(
            "data link: BACnet/SC, through a hub (%s), each device behind a node of its own\n",
            gateway_bench::ScSite::uri().c_str());
    }
    std::printf(
        "gateway timings: poll_interval 0, timeout %d ms, timeout_tsm %d ms, delay %d ms (one "
        "silent transaction: timeout_tsm + %d x delay = %.1f s); at most %.0f s a run\n",
        kTimeout, kTimeoutTsm, kDelay, kRetries + 1, kSilentTransactionS, seconds(limit));
    std::printf(
        "pass time: median interval between two publications of one point (live devices "
        "only)\n");
    if (const std::string wrong = check_devices(); !wrong.empty()) {
        std::printf("the simulated devices do not answer as they should: %s\n", wrong.c_str());
        return 1;
    }
    std::puts(
        "simulated devices checked: ReadProperty, ReadPropertyMultiple with per-property "
        "errors, Abort and dropped request beyond the max APDU, answer time");
    std::vector<Result> results;
    for (const std::string& name : field_names) {
        const Field* field = field_named(name);
        if (field == nullptr) {
            std::printf("unknown field %s\n", name.c_str());
            return 2;
        }
        for (const std::string& mode_name : mode_names) {
            const Mode* mode = mode_named(mode_name);
            if (mode == nullptr) {
                std::printf("unknown mode %s\n", mode_name.c_str());
                return 2;
            }
            const auto started = Clock::now();
            Result r = measure(binary, dir, *field, *mode, limit);
            if (r.measured) {
                std::printf("%s, %s: pass %s (%zu intervals, %zu of %zu points) [run %.0f s]\n",
                            field->label, mode->name, format_s(r.pass_s).c_str(), r.intervals,
                            r.points_timed, r.live_points, seconds(Clock::now() - started));
                std::printf(
                    "  window %.1f s: %llu values published (and %llu notices), CPU %.1f "
                    "us/point (user %.2f s, system %.2f s), VmRSS %.1f MB at most\n",
                    r.window_s, static_cast<unsigned long long>(r.publications),
                    static_cast<unsigned long long>(r.notices), r.cpu_us_per_point, r.user_s,
                    r.system_s, r.rss_mb);
                std::printf(
                    "  %.1f requests/pass; in the window ReadProperty %llu, ReadPropertyMultiple "
                    "%llu (%.1f properties each), Abort %llu, too long %llu; before it Abort "
                    "%llu, too long %llu\n",
                    r.requests_per_pass, static_cast<unsigned long long>(r.read_property),
                    static_cast<unsigned long long>(r.read_multiple), r.per_multiple,
                    static_cast<unsigned long long>(r.aborts),
                    static_cast<unsigned long long>(r.too_long),
                    static_cast<unsigned long long>(r.aborts_before),
                    static_cast<unsigned long long>(r.long_before));
            } else {
                std::printf("%s, %s: not measured: %s\n", field->label, mode->name,
                            r.failure.c_str());
            }
            std::fflush(stdout);
            results.push_back(std::move(r));
            // The log of one run is not kept for the next.
            std::error_code ignored;
            fs::remove(dir / "quillon.log", ignored);
        }
    }
    print_table(results);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double limit_s = 60;
    std::string field_list = "1476,480,dead";
    std::string mode_list = "sequential,read_multiple,parallel,both";
    std::string binary = QUILLON_BINARY;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view key) -> std::optional<std::string> {
            if (!arg.starts_with(key)) return std::nullopt;
            return std::string(arg.substr(key.size()));
        };
        if (auto v = value("--limit=")) {
            limit_s = std::max(5.0, std::atof(v->c_str()));
        } else if (auto f = value("--fields=")) {
            field_list = *f;
        } else if (auto m = value("--modes=")) {
            mode_list = *m;
        } else if (auto q = value("--quillon=")) {
            binary = *q;
        } else if (auto d = value("--datalink="); d && (*d == "bip" || *d == "bsc")) {
            g_datalink = *d;
        } else {
            std::printf(
                "usage: %s [--limit=SECONDS] "
                "[--fields=1476,480,dead,silent,h8s0,h8s1,h8s2,h3,h3s1,h3d1,h1] "
                "[--modes=sequential,read_multiple,parallel,both,both2,both4,both10] "
                "[--quillon=PATH] [--datalink=bip|bsc]\n",
                argv[0]);
            return 2;
        }
    }
    if (!quillon::testing::Broker::available()) {
        std::puts("mosquitto is not installed: nothing to measure");
        return 0;
    }
    std::string error;
    if (::geteuid() != 0 || !isolate(error)) {
        std::printf("needs root and private namespaces: %s\n",
                    error.empty() ? "not root" : error.c_str());
        return 0;
    }
    // On the tmpfs: the gateway's log at full speed stays off the disk.
    std::string pattern = "/var/tmp/quillon-bench-field-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = pattern;
    const int status =
        run(binary, dir,
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s)),
            split(field_list), split(mode_list));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
