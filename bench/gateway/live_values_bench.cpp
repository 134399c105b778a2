// What change of value buys over polling, with the real quillon binary against simulated
// devices that take SubscribeCOV and notify their subscribers (responder.hpp).
//
// 1. Latency: one device with one channel under change of value and six polled ones, in one
//    gateway at poll_interval 2000 ms. The device changes a present value at random moments
//    (the next change of a channel comes a random time after its last one was published, so
//    the changes fall all over the poll period); the latency runs from the moment the value
//    changed in the device (before its notification leaves) to the moment a subscriber of
//    the broker receives the publication of the new value. Median and 99th percentile of each.
// 2. Requests: 1,000 quiet points (10 devices x 100 analog values whose present value never
//    changes) polled every 10 s, against the same points subscribed. The devices note every
//    confirmed request they take, each classed by the one before it for the same object (a
//    ReadProperty right after a SubscribeCOV is its confirming read, any other one a poll).
//    The polled gateway is watched over three whole passes after the first and the count
//    scaled to an hour. The subscribed one runs with a lifetime of 20 s, so that its 45 s hold
//    four renewals of every point: the mean time between two SubscribeCOV of a point gives the
//    hourly rate as measured, and scaled to the default lifetime of 300 s (the renewal period
//    is in proportion to the lifetime); the start, where every point is subscribed, is a
//    one-off counted apart. The gateway's processor time (user + system, /proc/<pid>/stat)
//    over each window, and for the subscribed one an estimate of it at 300 s.
// 3. Idle (on request): the same 1,000 points subscribed with the default lifetime of 300 s
//    and nothing changing, with the options off and with both on (read_multiple,
//    parallel_devices 10). Once the subscriptions are made and the devices take no more
//    requests, the gateway's threads are watched for kIdleWindow untraced (their context
//    switches, /proc/<pid>/task/<tid>/status, and the processor time) and then, when strace
//    is installed, for another kIdleWindow under strace -f -p (every system call each thread
//    begins; tracing adds switches of its own, so none are counted then). The engine thread
//    is the one whose poll names the eventfd.
//
// Each run has a fresh broker, simulated devices and gateway, in network and mount
// namespaces of this process's own (a private loopback, /var a tmpfs), like
// bench_field_speed.
//   bench_live_values [--parts=latency,quiet,idle] [--cov-samples=N] [--polled-samples=N]
//                     [--strace-out=DIR] [--quillon=PATH]
// --strace-out keeps the idle part's traces in DIR (idle-off.txt, idle-both.txt).
// Defaults: latency and quiet, 200 samples of each kind (the polled ones within a time
// bound, see kLatencyLimit); about 3 minutes in all. Needs root and mosquitto (it says so and
// stops otherwise).
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bacstack/cov.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property.hpp"
#include "broker.hpp"
#include "isolated_gateway.hpp"
#include "mqtt_subscriber.hpp"
#include "responder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using gateway_bench::read_file;
using gateway_bench::split;

constexpr std::uint16_t kBacnetPort = 47808;
constexpr std::uint8_t kReadProperty = bacstack::service::kReadProperty;
constexpr std::uint8_t kSubscribeCov = bacstack::service::kSubscribeCov;
// The timings of bench_field_speed: 3 s for an unknown device, a request sent again after
// 1 s without answer.
constexpr int kTimeout = 3000;
constexpr int kTimeoutTsm = 0;
constexpr int kDelay = 1000;

// --- latency ---------------------------------------------------------------------------------
constexpr std::uint32_t kLatencyDevice = 4001;
constexpr int kLatencyPollMs = 2000;
// Channels polled beside the one under change of value: each waits for its publication
// before its next change, so several of them gather samples in the time the other takes.
constexpr std::uint32_t kPolledChannels = 6;
constexpr std::size_t kSamplesWanted = 200;
// The measuring of the latency stops here, with what it has.
constexpr auto kLatencyLimit = 85s;
// A change whose publication has not come after this long is counted lost.
constexpr auto kLostAfter = std::chrono::milliseconds(3 * kLatencyPollMs);
// The time from one publication to the next change: a change-of-value channel changes every
// few hundred milliseconds (its changes still fall all over the poll period, which is not a
// multiple of these); a polled one anywhere within the poll period after its last.
constexpr int kCovGapMinMs = 100;
constexpr int kCovGapMaxMs = 600;

// --- quiet points ------------------------------------------------------------------------------
constexpr std::uint32_t kQuietDevices = 10;
constexpr std::uint32_t kQuietPoints = 100;  // per device
constexpr std::uint32_t kQuietFirstDevice = 5001;
constexpr int kQuietPollMs = 10000;
// Whole passes measured after the first (which the start shares).
constexpr int kQuietPasses = 3;
// The subscribed gateway's lifetime in the measured run, and the one it stands for.
constexpr std::uint32_t kShortLifetime = 20;
constexpr std::uint32_t kDefaultLifetime = 300;
constexpr auto kCovWindow = 45s;
// No request for this long ends a burst (a pass, or the start of the subscriptions).
constexpr auto kBurstGap = 2s;

// --- idle ----------------------------------------------------------------------------------------
constexpr auto kIdleWindow = 10s;
// The subscriptions of the start are awaited this long at most.
constexpr auto kIdleSettle = 40s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Lines of the gateway's log holding `needle`, and the first of them.
std::size_t count_lines(const std::string& log, std::string_view needle, std::string* first) {
    std::size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) == std::string::npos) continue;
        if (n == 0 && first != nullptr) *first = line;
        ++n;
    }
    return n;
}

// Percentile by linear interpolation between the closest ranks.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
    const auto low = static_cast<std::size_t>(rank);
    const std::size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (rank - static_cast<double>(low));
}

std::string thousands(double value) {
    const auto n = static_cast<long long>(std::llround(value));
    std::string digits = std::to_string(n < 0 ? -n : n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return (n < 0 ? "-" : "") + digits;
}

// --- the subscriber --------------------------------------------------------------------------

using Subscriber = gateway_bench::MqttSubscriber;

// --- configuration ---------------------------------------------------------------------------

struct Channel {
    std::string name;
    std::uint32_t instance = 0;
    std::optional<bool> cov;  // the channel's own "cov", when it has one
};

// Every device (named dev0, dev1, ...) has the same channels: analog values, present value.
json make_config(int mqtt_port, std::uint32_t first_device, std::uint32_t devices,
                 const std::vector<Channel>& channels, int poll_ms, const json& cov_keys) {
    json list = json::array();
    for (const Channel& c : channels) {
        json channel = {{"name", c.name}, {"object_number", c.instance},
                        {"scale", 1},     {"value_type", "analog-value"},
                        {"tag", "real"},  {"read_only", true}};
        if (c.cov) channel["cov"] = *c.cov;
        list.push_back(channel);
    }
    json device_list = json::array();
    for (std::uint32_t k = 0; k < devices; ++k) {
        device_list.push_back(
            {{"name", "dev" + std::to_string(k)}, {"sid", first_device + k}, {"cname", "av"}});
    }
    json connection = {{"type", "bacnet"},  {"enabled", true},           {"bacnet_iface", "lo"},
                       {"db_update", true}, {"poll_interval", poll_ms},  {"timeout", kTimeout},
                       {"delay", kDelay},   {"timeout_tsm", kTimeoutTsm}};
    for (const auto& [key, value] : cov_keys.items()) connection[key] = value;
    return {{"log", {{"is_debug", false}}},
            {"mqtt", {{"url", "127.0.0.1"}, {"port", mqtt_port}}},
            {"ports",
             {{{"connection", connection},
               {"devices", device_list},
               {"parameters", {{{"cname", "av"}, {"config", {{"channels", list}}}}}}}}}};
}

// --- the simulated devices, checked ------------------------------------------------------

// The change of value of the simulated devices over loopback, before anything is measured:
// a SubscribeCOV acknowledged, a change notified to the subscriber with the new present
// value and clear status flags, the new value read back, a cancelled subscription notified
// no more, and every request noted.
std::string check_devices() {
    constexpr std::uint32_t kDevice = 777;
    const bacstack::ObjectId object{bacstack::object_type::analog_value, 1};
    gateway_bench::Responder device(
        {.sockets = 1, .first_device = kDevice, .devices = 1, .cov = true, .note_requests = true});
    gateway_bench::UniqueFd client = gateway_bench::udp_socket(gateway_bench::kLoopback, 0);
    timeval wait{0, 300 * 1000};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_in to = gateway_bench::ipv4_address(gateway_bench::kLoopback, device.port(0));
    const auto send = [&](const std::vector<std::uint8_t>& apdu) {
        const std::vector<std::uint8_t> frame = gateway_bench::unicast_frame(apdu);
        ::sendto(client.get(), frame.data(), frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const auto receive = [&] {
        std::vector<std::uint8_t> buf(1600);
        const ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return std::vector<std::uint8_t>{};
        const auto apdu = gateway_bench::frame_apdu({buf.data(), static_cast<std::size_t>(n)});
        return std::vector<std::uint8_t>(apdu.begin(), apdu.end());
    };
    const auto subscribe = [](std::uint8_t invoke_id, std::optional<std::uint32_t> lifetime) {
        std::vector<std::uint8_t> apdu = {0x00, 0x05, invoke_id, kSubscribeCov};
        bacstack::Writer w(apdu);
        if (lifetime) {
            bacstack::encode_subscribe_cov(w, {.process_id = 1,
                                               .object = {bacstack::object_type::analog_value, 1},
                                               .confirmed = false,
                                               .lifetime_s = *lifetime});
        } else {
            // Neither confirmation flag nor lifetime: a cancellation.
            bacstack::encode_ctx_unsigned(w, 0, 1);
            bacstack::encode_ctx_object_id(w, 1, {bacstack::object_type::analog_value, 1});
        }
        return apdu;
    };

    send(subscribe(1, 60));
    if (receive() != std::vector<std::uint8_t>{0x20, 1, kSubscribeCov}) {
        return "SubscribeCOV was not acknowledged";
    }
    if (device.subscribers(0, object) != 1) return "the subscription was not kept";
    device.set_value(0, object, 42.25f);
    std::vector<std::uint8_t> apdu = receive();
    bacstack::CovNotification n;
    if (apdu.size() < 2 || apdu[0] != 0x10 || apdu[1] != 2 ||
        !bacstack::decode_cov_notification(std::span(apdu).subspan(2), n)) {
        return "no UnconfirmedCOVNotification came for a change";
    }
    const std::array<std::uint8_t, 5> real = gateway_bench::real_value(42.25f);
    if (n.process_id != 1 || n.device != kDevice || !(n.object == object) ||
        n.time_remaining_s < 59 || n.time_remaining_s > 60 || n.values.size() != 2 ||
        n.values[0].property != 85 || !std::ranges::equal(n.values[0].value, real) ||
        n.values[1].property != 111 ||
        n.values[1].value != std::vector<std::uint8_t>{0x82, 0x04, 0x00}) {
        return "the notification does not carry the subscription, the new value and clear "
               "status flags";
    }
    std::vector<std::uint8_t> read;
    bacstack::Writer w(read);
    bacstack::encode_read_property(
        w, 2,
        bacstack::read_property_request(bacstack::object_type::analog_value, 1,
                                        bacstack::property::present_value, bacstack::kArrayAll));
    send(read);
    apdu = receive();
    bacstack::ReadPropertyAck ack;
    if (apdu.size() < 3 || apdu[0] != 0x30 || apdu[1] != 2 ||
        !bacstack::decode_read_property_ack(std::span(apdu).subspan(3), ack) ||
        !std::ranges::equal(ack.application_data, real)) {
        return "ReadProperty did not give the value set";
    }
    send(subscribe(3, std::nullopt));
    if (receive() != std::vector<std::uint8_t>{0x20, 3, kSubscribeCov} ||
        device.subscribers(0, object) != 0) {
        return "a cancelling SubscribeCOV did not end the subscription";
    }
    device.set_value(0, object, 1.0f);
    if (!receive().empty()) return "a cancelled subscription was still notified";
    const std::vector<gateway_bench::Responder::Request> noted = device.requests();
    if (noted.size() != 3 || noted[0].service != kSubscribeCov ||
        noted[1].service != kReadProperty || !(noted[1].object == object) ||
        noted[2].service != kSubscribeCov || device.notifications_sent() != 1) {
        return "the requests taken were not noted as they came";
    }
    return {};
}

// --- the requests a device took ----------------------------------------------------------------

// Requests of one kind, counted.
struct Counts {
    std::size_t subscribe = 0;  // SubscribeCOV
    std::size_t confirm = 0;    // ReadProperty of an object right after its SubscribeCOV
    std::size_t poll = 0;       // any other ReadProperty
    std::size_t other = 0;
    std::size_t total() const { return subscribe + confirm + poll + other; }
};

// Each request classed by the one before it for the same object of the same device: a
// ReadProperty that follows a SubscribeCOV is its confirming read, any other one a poll.
class Classifier {
  public:
    enum class Kind { Subscribe, Confirm, Poll, Other };
    Kind take(const gateway_bench::Responder::Request& q) {
        const std::uint64_t key = (static_cast<std::uint64_t>(q.socket) << 32) |
                                  (static_cast<std::uint64_t>(q.object.type) << 22) |
                                  q.object.instance;
        const auto before = last_.find(key);
        const bool after_subscribe = before != last_.end() && before->second == kSubscribeCov;
        last_[key] = q.service;
        if (q.service == kSubscribeCov) {
            if (const auto earlier = subscribed_.find(key); earlier != subscribed_.end()) {
                periods_.push_back(seconds(q.at - earlier->second));
            }
            subscribed_[key] = q.at;
            return Kind::Subscribe;
        }
        if (q.service != kReadProperty) return Kind::Other;
        return after_subscribe ? Kind::Confirm : Kind::Poll;
    }
    static void count(Kind k, Counts& c) {
        switch (k) {
            case Kind::Subscribe:
                ++c.subscribe;
                break;
            case Kind::Confirm:
                ++c.confirm;
                break;
            case Kind::Poll:
                ++c.poll;
                break;
            case Kind::Other:
                ++c.other;
                break;
        }
    }
    static const char* name(Kind k) {
        switch (k) {
            case Kind::Subscribe:
                return "SubscribeCOV";
            case Kind::Confirm:
                return "ReadProperty (confirming)";
            case Kind::Poll:
                return "ReadProperty (poll)";
            case Kind::Other:
                break;
        }
        return "other";
    }
    // Objects subscribed at least once, and the times between two SubscribeCOV of one.
    std::size_t subscribed() const { return subscribed_.size(); }
    const std::vector<double>& periods() const { return periods_; }

  private:
    std::map<std::uint64_t, std::uint8_t> last_;
    std::map<std::uint64_t, Clock::time_point> subscribed_;
    std::vector<double> periods_;
};

// --- 1. latency -----------------------------------------------------------------------------

struct Latencies {
    std::string failure;
    std::vector<double> cov_ms, polled_ms;
    std::size_t cov_lost = 0, polled_lost = 0;
    double run_s = 0;
    // The changes of the change-of-value channel, the notifications the device sent, those
    // the gateway logged, and the reads of that channel beyond the confirming one.
    std::uint64_t cov_changes = 0, notifications = 0, notifications_logged = 0;
    Counts cov_requests;
    std::string cov_sequence;  // the first of them, in order, with their times
    std::size_t fallbacks = 0;
    std::string fallback_line;
};

Latencies measure_latency(const std::string& binary, const fs::path& dir, std::size_t cov_wanted,
                          std::size_t polled_wanted) {
    Latencies r;
    quillon::testing::Broker broker;
    if (!broker.start()) {
        r.failure = "broker did not start: " + broker.error();
        return r;
    }
    // Channel 0 under change of value (the port's "cov"), the others polled (their own
    // "cov": false).
    struct Stream {
        bacstack::ObjectId object;
        bool cov = false;
        float next_value = 0;
        // Shared with the subscriber's thread.
        bool published = false;  // a value came at all (the start is over)
        bool pending = false;
        float expected = 0;
        Clock::time_point changed{};
        bool arrived = false;
        Clock::time_point arrived_at{};
        // This thread's.
        Clock::time_point next_change{};
    };
    std::vector<Channel> channels;
    std::vector<Stream> streams;
    std::unordered_map<std::string, std::size_t> by_topic;
    for (std::uint32_t i = 0; i <= kPolledChannels; ++i) {
        const bool cov = i == 0;
        const std::string name = cov ? "cov1" : "poll" + std::to_string(i);
        channels.push_back({name, i + 1, cov ? std::nullopt : std::optional<bool>(false)});
        Stream s;
        s.object = {bacstack::object_type::analog_value, i + 1};
        s.cov = cov;
        // Values no two channels share, exact as REAL and short as text.
        s.next_value = cov ? 1000.0f : static_cast<float>(10000 * i);
        streams.push_back(s);
        by_topic.emplace("/devices/dev0/controls/" + name, i);
    }
    std::mutex mutex;
    std::condition_variable arrived;
    Subscriber subscriber(broker.port(), [&](const std::string& topic, std::string_view payload,
                                             Clock::time_point at) {
        const auto found = by_topic.find(topic);
        if (found == by_topic.end()) return;
        const std::string text(payload);
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size()) return;
        const std::lock_guard lock(mutex);
        Stream& s = streams[found->second];
        s.published = true;
        if (s.pending && std::fabs(value - static_cast<double>(s.expected)) < 0.01) {
            (s.cov ? r.cov_ms : r.polled_ms).push_back(milliseconds(at - s.changed));
            s.pending = false;
            s.arrived = true;
            s.arrived_at = at;
            arrived.notify_all();
        }
    });
    if (!subscriber.start("/devices/+/controls/+")) {
        r.failure = "the subscriber did not connect";
        return r;
    }
    const fs::path config = dir / "quillon.json";
    {
        std::ofstream(config) << make_config(broker.port(), kLatencyDevice, 1, channels,
                                             kLatencyPollMs, {{"cov", true}})
                                     .dump(2);
    }
    gateway_bench::Responder device({.sockets = 1,
                                     .who_is_port = kBacnetPort,
                                     .first_device = kLatencyDevice,
                                     .devices = 1,
                                     .i_am_from_own_socket = true,
                                     .cov = true,
                                     .note_requests = true});
    // Ended before its log is read: the last lines are then on the disk.
    std::optional<gateway_bench::GatewayProcess> running;
    running.emplace(binary, dir, config);
    gateway_bench::GatewayProcess& gateway = *running;
    if (gateway.pid() <= 0) {
        r.failure = "cannot start " + binary;
        return r;
    }

    // Started: every channel published once and the device holding the subscription.
    const auto start_limit = Clock::now() + 20s;
    for (;;) {
        if (!gateway.running()) {
            r.failure = "the gateway ended: " + read_file(dir / "stderr");
            return r;
        }
        bool all = device.subscribers(0, streams[0].object) > 0;
        {
            const std::lock_guard lock(mutex);
            for (const Stream& s : streams) all = all && s.published;
        }
        if (all) break;
        if (Clock::now() >= start_limit) {
            r.failure = "within 20 s the gateway neither subscribed nor published every channel";
            return r;
        }
        std::this_thread::sleep_for(20ms);
    }

    std::mt19937_64 random(std::random_device{}());
    const auto gap = [&](const Stream& s) {
        const int low = s.cov ? kCovGapMinMs : 0;
        const int high = s.cov ? kCovGapMaxMs : kLatencyPollMs;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(
                std::uniform_real_distribution<double>(low, high)(random)));
    };
    const auto started = Clock::now();
    const auto deadline = started + kLatencyLimit;
    std::unique_lock lock(mutex);
    for (Stream& s : streams) s.next_change = started + gap(s);
    for (;;) {
        const auto now = Clock::now();
        const bool cov_done = r.cov_ms.size() >= cov_wanted;
        const bool polled_done = r.polled_ms.size() >= polled_wanted;
        bool any_pending = false;
        auto wake = now + 50ms;
        for (Stream& s : streams) {
            if (s.arrived) {
                s.arrived = false;
                s.next_change = s.arrived_at + gap(s);
            }
            if (s.pending && now - s.changed > kLostAfter) {
                s.pending = false;
                ++(s.cov ? r.cov_lost : r.polled_lost);
                s.next_change = now + gap(s);
            }
            const bool wanted = s.cov ? !cov_done : !polled_done;
            if (!s.pending && wanted && now >= s.next_change && now < deadline) {
                s.expected = s.next_value;
                s.next_value += 1;
                s.changed = device.set_value(0, s.object, s.expected);
                s.pending = true;
                if (s.cov) ++r.cov_changes;
            }
            if (s.pending) {
                any_pending = true;
                wake = std::min(wake, s.changed + kLostAfter);
            } else if (wanted) {
                wake = std::min(wake, s.next_change);
            }
        }
        if ((cov_done && polled_done && !any_pending) || (now >= deadline && !any_pending) ||
            now >= deadline + kLostAfter) {
            break;
        }
        if (!gateway.running()) {
            r.failure = "the gateway ended: " + read_file(dir / "stderr");
            return r;
        }
        arrived.wait_until(lock, wake);
    }
    r.run_s = seconds(Clock::now() - started);
    // A publication coming after the end is not waited for.
    for (Stream& s : streams) s.pending = false;
    lock.unlock();
    r.notifications = device.notifications_sent();
    Classifier classifier;
    std::optional<Clock::time_point> first;
    for (const gateway_bench::Responder::Request& q : device.requests()) {
        const Classifier::Kind kind = classifier.take(q);
        if (!(q.object == streams[0].object)) continue;
        Classifier::count(kind, r.cov_requests);
        if (!first) first = q.at;
        if (r.cov_requests.total() <= 4) {
            char item[80];
            std::snprintf(item, sizeof item, "%s%s at +%.1f ms", r.cov_sequence.empty() ? "" : ", ",
                          Classifier::name(kind), milliseconds(q.at - *first));
            r.cov_sequence += item;
        }
    }
    // The gateway writes its log out once a second, and not at its end.
    std::this_thread::sleep_for(1200ms);
    running.reset();
    const std::string log = read_file(dir / "quillon.log");
    r.notifications_logged = count_lines(log, "[notification]", nullptr);
    r.fallbacks = count_lines(log, "fallback to polling", &r.fallback_line);
    return r;
}

// --- 2. quiet points ------------------------------------------------------------------------

struct Quiet {
    std::string failure;
    // Polled: whole passes after the first.
    int passes = 0;
    std::size_t first_pass = 0;
    double first_pass_s = 0;
    // Subscribed: the start (until the first pause of kBurstGap), then the window.
    Counts start, window;
    double start_s = 0;
    std::size_t points_subscribed = 0;
    std::size_t renewal_intervals = 0;
    double mean_interval_s = 0, min_interval_s = 0, max_interval_s = 0;
    std::size_t late_intervals = 0;  // longer than 60 % of the lifetime
    // Processor time with no request going out: from the end of the start to the first
    // renewals.
    double idle_cpu_s = 0, idle_s = 0;
    // The window's processor time in the 20 ms slots in which requests came, and in the
    // others (the passes, which ask nothing, the listening, the log).
    double busy_cpu_s = 0, busy_s = 0, quiet_cpu_s = 0, quiet_s = 0;
    std::size_t fallbacks = 0;
    std::string fallback_line;
    // Both.
    std::size_t requests = 0;  // in the window
    double window_s = 0;
    double cpu_user_s = 0, cpu_system_s = 0;  // over the window
    double cpu_window_s = 0;                  // the span of the processor time
    double cpu_start_s = 0;                   // from the gateway's start to the window
    std::uint64_t who_is = 0;
};

// Request bursts: the index of the first request of each, where the one before it is at
// least kBurstGap older.
std::vector<std::size_t> bursts(const std::vector<gateway_bench::Responder::Request>& log) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i == 0 || log[i].at - log[i - 1].at >= kBurstGap) starts.push_back(i);
    }
    return starts;
}

Quiet measure_quiet(const std::string& binary, const fs::path& dir, bool subscribed) {
    Quiet r;
    quillon::testing::Broker broker;
    if (!broker.start()) {
        r.failure = "broker did not start: " + broker.error();
        return r;
    }
    std::vector<Channel> channels;
    for (std::uint32_t i = 1; i <= kQuietPoints; ++i) {
        channels.push_back({"av" + std::to_string(i), i, std::nullopt});
    }
    const json cov_keys =
        subscribed ? json{{"cov", true}, {"cov_lifetime", kShortLifetime}} : json::object();
    const fs::path config = dir / "quillon.json";
    {
        std::ofstream(config) << make_config(broker.port(), kQuietFirstDevice, kQuietDevices,
                                             channels, kQuietPollMs, cov_keys)
                                     .dump(2);
    }
    gateway_bench::Responder devices({.sockets = kQuietDevices,
                                      .who_is_port = kBacnetPort,
                                      .first_device = kQuietFirstDevice,
                                      .devices = kQuietDevices,
                                      .i_am_from_own_socket = true,
                                      .cov = true,
                                      .note_requests = true});
    gateway_bench::GatewayProcess gateway(binary, dir, config);
    if (gateway.pid() <= 0) {
        r.failure = "cannot start " + binary;
        return r;
    }
    const auto started = Clock::now();

    // Bursts as they are seen (within 20 ms of their first request): the processor time
    // is read at each.
    std::vector<std::pair<Clock::time_point, double>> seen;  // when, processor time
    std::uint64_t last_count = 0;
    auto last_change = started;
    bool quiet_now = true;
    double cpu_from = 0, cpu_user_from = 0, cpu_system_from = 0, idle_cpu_from = 0;
    double slot_cpu = 0;
    auto slot_at = started;
    Clock::time_point cpu_from_at{}, window_end{};
    const auto limit = started + std::chrono::milliseconds(kQuietPollMs * (kQuietPasses + 3));
    for (;;) {
        std::this_thread::sleep_for(20ms);
        const auto now = Clock::now();
        if (!gateway.running()) {
            r.failure = "the gateway ended: " + read_file(dir / "stderr");
            return r;
        }
        const std::uint64_t count = devices.requests_taken();
        if (subscribed && cpu_from_at != Clock::time_point{}) {
            const double cpu = gateway.cpu_s();
            const double span = seconds(now - slot_at);
            (count != last_count ? r.busy_s : r.quiet_s) += span;
            (count != last_count ? r.busy_cpu_s : r.quiet_cpu_s) += cpu - slot_cpu;
            slot_cpu = cpu;
            slot_at = now;
        }
        if (count != last_count) {
            if (quiet_now) seen.emplace_back(now, gateway.cpu_s());
            quiet_now = false;
            last_count = count;
            last_change = now;
        } else if (now - last_change >= kBurstGap) {
            quiet_now = true;
        }
        if (!subscribed) {
            // The window: from the second pass to the start of the pass after the last one.
            if (seen.size() == 2 && cpu_from_at == Clock::time_point{}) {
                cpu_from_at = now;
                std::tie(cpu_user_from, cpu_system_from) = gateway.user_system_s();
                cpu_from = cpu_user_from + cpu_system_from;
            }
            if (seen.size() >= static_cast<std::size_t>(kQuietPasses) + 2) break;
            if (now >= limit) {
                r.failure = "fewer passes than wanted came within the time allowed";
                return r;
            }
        } else {
            // The window: from the end of the start (the first pause) for kCovWindow.
            if (!seen.empty() && quiet_now && cpu_from_at == Clock::time_point{}) {
                cpu_from_at = now;
                std::tie(cpu_user_from, cpu_system_from) = gateway.user_system_s();
                cpu_from = cpu_user_from + cpu_system_from;
                idle_cpu_from = gateway.cpu_s();
                slot_cpu = idle_cpu_from;
                slot_at = now;
            }
            if (cpu_from_at != Clock::time_point{} && now >= cpu_from_at + kCovWindow) break;
            if (now >= started + 30s && cpu_from_at == Clock::time_point{}) {
                r.failure = "the subscriptions did not settle within 30 s";
                return r;
            }
        }
    }
    window_end = Clock::now();
    const auto [user_to, system_to] = gateway.user_system_s();
    r.cpu_user_s = user_to - cpu_user_from;
    r.cpu_system_s = system_to - cpu_system_from;
    r.cpu_window_s = seconds(window_end - cpu_from_at);
    r.cpu_start_s = cpu_from;
    r.who_is = devices.who_is_received();
    const std::vector<gateway_bench::Responder::Request> log = devices.requests();
    const std::vector<std::size_t> starts = bursts(log);
    if (starts.empty()) {
        r.failure = "no request came";
        return r;
    }

    if (!subscribed) {
        if (starts.size() < static_cast<std::size_t>(kQuietPasses) + 2) {
            r.failure = "fewer passes in the log than seen";
            return r;
        }
        r.first_pass = starts[1];
        r.first_pass_s = seconds(log[starts[1] - 1].at - log[0].at);
        r.passes = kQuietPasses;
        const std::size_t from = starts[1];
        const std::size_t to = starts[1 + kQuietPasses];
        r.requests = to - from;
        r.window_s = seconds(log[to].at - log[from].at);
        return r;
    }

    // Subscribed: each request classed by what came before it for the same object.
    const std::size_t start_end = starts.size() > 1 ? starts[1] : log.size();
    Classifier classifier;
    for (std::size_t i = 0; i < log.size(); ++i) {
        Classifier::count(classifier.take(log[i]), i < start_end ? r.start : r.window);
    }
    const std::vector<double>& intervals = classifier.periods();
    r.points_subscribed = classifier.subscribed();
    r.start_s = seconds(log[start_end - 1].at - log[0].at);
    r.requests = r.window.total();
    // From the last request of the start to the end of the run.
    r.window_s = seconds(window_end - log[start_end - 1].at);
    r.renewal_intervals = intervals.size();
    if (!intervals.empty()) {
        double sum = 0;
        for (const double d : intervals) sum += d;
        r.mean_interval_s = sum / static_cast<double>(intervals.size());
        r.min_interval_s = *std::min_element(intervals.begin(), intervals.end());
        r.max_interval_s = *std::max_element(intervals.begin(), intervals.end());
        r.late_intervals = static_cast<std::size_t>(std::count_if(
            intervals.begin(), intervals.end(), [](double d) { return d > 0.6 * kShortLifetime; }));
    }
    if (seen.size() >= 2) {
        r.idle_s = seconds(seen[1].first - cpu_from_at);
        r.idle_cpu_s = seen[1].second - idle_cpu_from;
    }
    r.fallbacks =
        count_lines(read_file(dir / "quillon.log"), "fallback to polling", &r.fallback_line);
    return r;
}

// --- 3. idle ------------------------------------------------------------------------------------

// One thread of the gateway over the idle window.
struct ThreadIdle {
    long tid = 0;
    std::string name;
    long switches = 0, involuntary = 0;        // context switches in the untraced window
    std::map<std::string, std::size_t> calls;  // system calls begun in the window (strace)
    bool waits_on_eventfd = false;
};

struct Idle {
    std::string label;
    std::string failure;
    std::string strace_note;  // why there are no system call counts, when there are none
    double settle_s = 0;      // from the start to the end of the subscriptions' burst
    std::uint64_t subscriptions = 0;
    std::uint64_t requests = 0, notifications = 0;  // in the window
    double window_s = 0;                            // untraced
    double cpu_s = 0;
    double traced_s = 0;  // from the tracer's start to its end
    std::vector<ThreadIdle> threads;
};

// A line of /proc/<pid>/task/<tid>/status: the number after `key`.
long status_number(const fs::path& status, std::string_view key) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

// The descriptor numbers of the process's eventfds.
std::set<std::string> eventfds(pid_t pid) {
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).string() == "anon_inode:[eventfd]") {
            fds.insert(entry.path().filename().string());
        }
    }
    return fds;
}

std::string strace_binary() {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

Idle measure_idle(const std::string& binary, const fs::path& dir, const std::string& label,
                  const json& keys, const fs::path& keep_trace) {
    Idle r;
    r.label = label;
    quillon::testing::Broker broker;
    if (!broker.start()) {
        r.failure = "broker did not start: " + broker.error();
        return r;
    }
    std::vector<Channel> channels;
    for (std::uint32_t i = 1; i <= kQuietPoints; ++i) {
        channels.push_back({"av" + std::to_string(i), i, std::nullopt});
    }
    const fs::path config = dir / "quillon.json";
    {
        std::ofstream(config) << make_config(broker.port(), kQuietFirstDevice, kQuietDevices,
                                             channels, kQuietPollMs, keys)
                                     .dump(2);
    }
    gateway_bench::Responder devices({.sockets = kQuietDevices,
                                      .who_is_port = kBacnetPort,
                                      .first_device = kQuietFirstDevice,
                                      .devices = kQuietDevices,
                                      .i_am_from_own_socket = true,
                                      .cov = true});
    gateway_bench::GatewayProcess gateway(binary, dir, config);
    if (gateway.pid() <= 0) {
        r.failure = "cannot start " + binary;
        return r;
    }
    const auto started = Clock::now();
    const std::uint64_t points = kQuietDevices * kQuietPoints;
    // Settled: every point subscribed and no request for kBurstGap.
    std::uint64_t last_count = 0;
    auto last_change = started;
    for (;;) {
        std::this_thread::sleep_for(20ms);
        const auto now = Clock::now();
        if (!gateway.running()) {
            r.failure = "the gateway ended: " + read_file(dir / "stderr");
            return r;
        }
        const std::uint64_t count = devices.requests_taken();
        if (count != last_count) {
            last_count = count;
            last_change = now;
        }
        if (devices.subscriptions_taken() >= points && now - last_change >= kBurstGap) break;
        if (now - started >= kIdleSettle) {
            r.failure = "the subscriptions did not settle within " +
                        std::to_string(seconds(kIdleSettle)) + " s";
            return r;
        }
    }
    r.settle_s = seconds(last_change - started);
    r.subscriptions = devices.subscriptions_taken();

    const pid_t pid = gateway.pid();
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto switches = [&] {
        std::map<long, std::pair<long, long>> at;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tasks, ec)) {
            at[std::atol(entry.path().filename().c_str())] = {
                status_number(entry.path() / "status", "voluntary_ctxt_switches:"),
                status_number(entry.path() / "status", "nonvoluntary_ctxt_switches:")};
        }
        return at;
    };
    // The untraced window.
    const std::uint64_t requests_from = devices.requests_taken();
    const std::uint64_t notifications_from = devices.notifications_sent();
    const double cpu_from = gateway.cpu_s();
    const auto before = switches();
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto after = switches();
    r.window_s = seconds(Clock::now() - window_start);
    r.cpu_s = gateway.cpu_s() - cpu_from;
    r.requests = devices.requests_taken() - requests_from;
    r.notifications = devices.notifications_sent() - notifications_from;

    // The traced one.
    const fs::path trace = dir / "strace.txt";
    pid_t tracer = -1;
    const std::string strace = strace_binary();
    if (strace.empty()) {
        r.strace_note = "strace is not installed";
    } else {
        const std::string pid_text = std::to_string(pid);
        const std::vector<std::string> args = {strace,         "-f", "-qq",   "-o",
                                               trace.string(), "-p", pid_text};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "strace.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto traced_from = Clock::now();
        if (::posix_spawn(&tracer, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            tracer = -1;
            r.strace_note = "strace could not be started";
        }
        posix_spawn_file_actions_destroy(&actions);
        if (tracer > 0) {
            std::this_thread::sleep_for(kIdleWindow);
            ::kill(tracer, SIGINT);
            const auto deadline = Clock::now() + 5s;
            int status = 0;
            while (::waitpid(tracer, &status, WNOHANG) == 0) {
                if (Clock::now() >= deadline) {
                    ::kill(tracer, SIGKILL);
                    ::waitpid(tracer, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            r.traced_s = seconds(Clock::now() - traced_from);
            if (!keep_trace.empty()) {
                std::error_code ec;
                fs::create_directories(keep_trace, ec);
                fs::copy_file(trace, keep_trace / ("idle-" + label + ".txt"),
                              fs::copy_options::overwrite_existing, ec);
            }
        }
    }
    for (const auto& [tid, counts] : after) {
        ThreadIdle t;
        t.tid = tid;
        t.name = read_file(tasks / std::to_string(tid) / "comm");
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        const auto was = before.find(tid);
        const std::pair<long, long> from =
            was == before.end() ? std::pair<long, long>{0, 0} : was->second;
        t.switches = counts.first - from.first;
        t.involuntary = counts.second - from.second;
        r.threads.push_back(t);
    }
    if (tracer > 0) {
        // "TID name(arguments" begins a call; "TID <... name resumed>" ends one begun before.
        const std::set<std::string> wakeups = eventfds(pid);
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            long tid = 0;
            std::string rest;
            if (!(words >> tid)) continue;
            std::getline(words >> std::ws, rest);
            const auto open = rest.find('(');
            if (rest.starts_with("<...") || open == std::string::npos || open == 0) continue;
            const std::string call = rest.substr(0, open);
            if (call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                std::string::npos) {
                continue;
            }
            auto it = std::find_if(r.threads.begin(), r.threads.end(),
                                   [&](const ThreadIdle& t) { return t.tid == tid; });
            if (it == r.threads.end()) {
                ThreadIdle t;
                t.tid = tid;
                r.threads.push_back(t);
                it = std::prev(r.threads.end());
            }
            ++it->calls[call];
            if (call == "poll" || call == "ppoll") {
                for (const std::string& fd : wakeups) {
                    if (rest.find("{fd=" + fd + ",") != std::string::npos)
                        it->waits_on_eventfd = true;
                }
            }
        }
    }
    return r;
}

void print_idle(const Idle& r) {
    std::printf(
        "\n3. Idle, %s: %s points (%u devices x %u analog values) subscribed for change of "
        "value (lifetime 300 s), nothing changing, poll_interval %d ms\n",
        r.label.c_str(), thousands(kQuietDevices * kQuietPoints).c_str(), kQuietDevices,
        kQuietPoints, kQuietPollMs);
    if (!r.failure.empty()) {
        std::printf("   not measured: %s\n", r.failure.c_str());
        return;
    }
    std::printf(
        "   subscriptions made: %llu (the requests stopped %.1f s after the start); window "
        "%.1f s: %llu requests taken, %llu notifications sent; gateway CPU %.1f ms (%.2f ms/s)\n",
        static_cast<unsigned long long>(r.subscriptions), r.settle_s, r.window_s,
        static_cast<unsigned long long>(r.requests),
        static_cast<unsigned long long>(r.notifications), r.cpu_s * 1e3,
        r.cpu_s * 1e3 / r.window_s);
    if (!r.strace_note.empty())
        std::printf("   no system call counts: %s\n", r.strace_note.c_str());
    std::printf(
        "\n   thread                  | switches/s | involuntary/s | system calls/s begun (strace, "
        "%.1f s)\n",
        r.traced_s);
    const double span = r.traced_s > 0 ? r.traced_s : 1;
    for (const ThreadIdle& t : r.threads) {
        std::string calls;
        std::size_t total = 0;
        for (const auto& [name, n] : t.calls) {
            char item[64];
            std::snprintf(item, sizeof item, "%s%s %.1f", calls.empty() ? "" : ", ", name.c_str(),
                          static_cast<double>(n) / span);
            calls += item;
            total += n;
        }
        char who[64];
        std::snprintf(who, sizeof who, "%ld %s%s", t.tid, t.name.c_str(),
                      t.waits_on_eventfd ? " (engine)" : "");
        std::printf("   %-23s | %10.1f | %13.1f | %s%s\n", who,
                    static_cast<double>(t.switches) / r.window_s,
                    static_cast<double>(t.involuntary) / r.window_s, total > 0 ? "" : "-",
                    calls.c_str());
    }
}

// --- the report --------------------------------------------------------------------------------

void print_latency(const Latencies& r, std::size_t cov_wanted, std::size_t polled_wanted) {
    std::printf(
        "\n1. Latency from a change of present-value in the device to its publication at a "
        "broker subscriber\n");
    std::printf(
        "   poll_interval %d ms for both; one device, channel cov1 under change of value "
        "(\"cov\": true, lifetime 300 s,\n   unconfirmed notifications) and %u polled channels "
        "(their own \"cov\": false), in one gateway\n",
        kLatencyPollMs, kPolledChannels);
    std::printf(
        "   changes at random moments: a change-of-value channel %d-%d ms after its last "
        "publication, a polled one 0-%d ms after\n",
        kCovGapMinMs, kCovGapMaxMs, kLatencyPollMs);
    if (!r.failure.empty()) {
        std::printf("   not measured: %s\n", r.failure.c_str());
        return;
    }
    std::printf("   measured for %.1f s (at most %.0f s); samples wanted: %zu and %zu\n\n", r.run_s,
                seconds(kLatencyLimit), cov_wanted, polled_wanted);
    std::printf(
        "   channel          | samples | lost | median     | p99        | min        | "
        "max\n");
    const auto row = [](const char* name, const std::vector<double>& v, std::size_t lost) {
        if (v.empty()) {
            std::printf("   %-16s | %7zu | %4zu | -\n", name, v.size(), lost);
            return;
        }
        std::printf("   %-16s | %7zu | %4zu | %7.1f ms | %7.1f ms | %7.1f ms | %7.1f ms\n", name,
                    v.size(), lost, percentile(v, 50), percentile(v, 99),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    row("change of value", r.cov_ms, r.cov_lost);
    row("polled", r.polled_ms, r.polled_lost);
    std::printf(
        "\n   cov1: %llu changes, %llu notifications sent by the device, %llu notification "
        "lines in the gateway's log\n",
        static_cast<unsigned long long>(r.cov_changes),
        static_cast<unsigned long long>(r.notifications),
        static_cast<unsigned long long>(r.notifications_logged));
    std::printf(
        "   cov1 requests over the whole run: SubscribeCOV %zu, ReadProperty confirming %zu, "
        "ReadProperty polling %zu, other %zu\n   (in order: %s)\n",
        r.cov_requests.subscribe, r.cov_requests.confirm, r.cov_requests.poll, r.cov_requests.other,
        r.cov_sequence.c_str());
    if (r.fallbacks > 0) {
        std::printf("   the gateway fell back to polling %zu times: %s\n", r.fallbacks,
                    r.fallback_line.c_str());
    }
}

void print_quiet(const Quiet& polled, const Quiet& cov) {
    const double points = kQuietDevices * kQuietPoints;
    std::printf(
        "\n2. BACnet requests for %s quiet points (%u devices x %u analog values, present-value "
        "never changes), poll_interval %d ms\n",
        thousands(points).c_str(), kQuietDevices, kQuietPoints, kQuietPollMs);
    std::printf(
        "   counted as the devices take them in; processor time of the gateway (user + "
        "system) over the same window\n\n");
    double polled_hour = 0;
    if (!polled.failure.empty()) {
        std::printf("   polled: not measured: %s\n", polled.failure.c_str());
    } else {
        polled_hour = static_cast<double>(polled.requests) * 3600.0 / polled.window_s;
        std::printf(
            "   polled every %d s: %zu requests in %d whole passes after the first, %.2f s "
            "from the start of pass 2 to that of pass %d\n",
            kQuietPollMs / 1000, polled.requests, polled.passes, polled.window_s,
            polled.passes + 2);
        std::printf("     -> %s requests/h (count x 3600 / window); expected %s x 3600 / %d\n",
                    thousands(polled_hour).c_str(), thousands(points).c_str(), kQuietPollMs / 1000);
        std::printf("     first pass (start): %zu requests in %.2f s; Who-Is taken %llu\n",
                    polled.first_pass, polled.first_pass_s,
                    static_cast<unsigned long long>(polled.who_is));
        const double cpu = polled.cpu_user_s + polled.cpu_system_s;
        std::printf(
            "     gateway CPU: %.2f s (user %.2f, system %.2f) in %.1f s = %.1f s/h; %.2f s "
            "before the window\n",
            cpu, polled.cpu_user_s, polled.cpu_system_s, polled.cpu_window_s,
            cpu * 3600.0 / polled.cpu_window_s, polled.cpu_start_s);
    }
    double renewed_hour = 0, scaled_hour = 0, per_renewal = 0, cov_cpu_hour = 0;
    double cov_cpu_300_hour = 0;
    if (!cov.failure.empty()) {
        std::printf("   subscribed: not measured: %s\n", cov.failure.c_str());
    } else {
        per_renewal = cov.window.subscribe > 0 ? static_cast<double>(cov.window.total()) /
                                                     static_cast<double>(cov.window.subscribe)
                                               : 0;
        if (cov.mean_interval_s > 0) {
            renewed_hour = static_cast<double>(cov.points_subscribed) * per_renewal * 3600.0 /
                           cov.mean_interval_s;
            scaled_hour = renewed_hour * kShortLifetime / kDefaultLifetime;
        }
        std::printf(
            "\n   subscribed (\"cov\": true), cov_lifetime %u s in the measured run:\n"
            "     start (one-off): %zu requests in %.2f s: SubscribeCOV %zu, ReadProperty "
            "confirming %zu, ReadProperty polling %zu, other %zu\n",
            kShortLifetime, cov.start.total(), cov.start_s, cov.start.subscribe, cov.start.confirm,
            cov.start.poll, cov.start.other);
        std::printf(
            "     the %.1f s after it: %zu requests: SubscribeCOV %zu, ReadProperty confirming "
            "%zu, ReadProperty polling %zu, other %zu\n",
            cov.window_s, cov.requests, cov.window.subscribe, cov.window.confirm, cov.window.poll,
            cov.window.other);
        std::printf(
            "       = %s requests/h, but every point was subscribed in the same instant, so "
            "that count depends on where the\n       window ends in the renewal periods "
            "(%.2f renewals a point in %.2f mean periods): the rate below is the one to take\n",
            thousands(static_cast<double>(cov.requests) * 3600.0 / cov.window_s).c_str(),
            static_cast<double>(cov.window.subscribe) /
                static_cast<double>(std::max<std::size_t>(cov.points_subscribed, 1)),
            cov.mean_interval_s > 0 ? cov.window_s / cov.mean_interval_s : 0.0);
        std::printf(
            "     renewal period per point (between two SubscribeCOV): mean %.2f s = %.3f x "
            "lifetime, min %.2f s, max %.2f s\n       (%zu periods over %zu points, %zu of "
            "them longer than 60 %% of the lifetime); %.2f requests a renewal\n",
            cov.mean_interval_s, cov.mean_interval_s / kShortLifetime, cov.min_interval_s,
            cov.max_interval_s, cov.renewal_intervals, cov.points_subscribed, cov.late_intervals,
            per_renewal);
        std::printf(
            "     -> %s requests/h at lifetime %u s measured (%zu points x %.2f requests a "
            "renewal x 3600 / %.2f s)\n",
            thousands(renewed_hour).c_str(), kShortLifetime, cov.points_subscribed, per_renewal,
            cov.mean_interval_s);
        std::printf(
            "     -> %s requests/h at lifetime %u s scaled (the period in proportion to the "
            "lifetime: %.1f s)\n",
            thousands(scaled_hour).c_str(), kDefaultLifetime,
            cov.mean_interval_s * kDefaultLifetime / kShortLifetime);
        if (cov.mean_interval_s > 0.5 * kShortLifetime) {
            // The gateway renews at 40 to 60 % of the lifetime, 50 % on the average; what
            // the period has beyond that is the wait for the loop to take a renewal due,
            // which need not grow with the lifetime.
            const double lag = cov.mean_interval_s - 0.5 * kShortLifetime;
            const double period = 0.5 * kDefaultLifetime + lag;
            std::printf(
                "        (or %s requests/h with a period of %.1f s, if the %.2f s that the mean "
                "period has beyond 50 %% of the lifetime\n        is a fixed wait and not in "
                "proportion)\n",
                thousands(static_cast<double>(cov.points_subscribed) * per_renewal * 3600.0 /
                          period)
                    .c_str(),
                period, lag);
        }
        const double cpu = cov.cpu_user_s + cov.cpu_system_s;
        cov_cpu_hour = cpu * 3600.0 / cov.cpu_window_s;
        std::printf(
            "     gateway CPU: %.2f s (user %.2f, system %.2f) in %.1f s = %.1f s/h at lifetime "
            "%u s; %.2f s for the start\n",
            cpu, cov.cpu_user_s, cov.cpu_system_s, cov.cpu_window_s, cov_cpu_hour, kShortLifetime,
            cov.cpu_start_s);
        if (cov.idle_s > 0) {
            std::printf(
                "     gateway CPU with nothing to ask (after the start, before the first "
                "renewals): %.3f s in %.1f s = %.1f s/h\n",
                cov.idle_cpu_s, cov.idle_s, cov.idle_cpu_s * 3600.0 / cov.idle_s);
        }
        if (cov.quiet_s > 0 && cov.window.subscribe > 0 && cov.mean_interval_s > 0) {
            // The slots without requests go on as they are; what the slots with requests
            // took beyond them goes with the renewals, which are 300/20 times rarer.
            const double quiet_rate = cov.quiet_cpu_s / cov.quiet_s;
            const double renewals_cpu = cov.busy_cpu_s - quiet_rate * cov.busy_s;
            const double renewals_hour = static_cast<double>(cov.points_subscribed) * 3600.0 /
                                         (cov.mean_interval_s * kDefaultLifetime / kShortLifetime);
            cov_cpu_300_hour = quiet_rate * 3600.0 + renewals_cpu /
                                                         static_cast<double>(cov.window.subscribe) *
                                                         renewals_hour;
            std::printf(
                "     -> about %.1f s/h at lifetime %u s: in 20 ms slots, %.3f s in %.1f s "
                "without requests (%.1f s/h, kept)\n        and %.3f s in %.1f s with them "
                "(%.3f s beyond that rate for %zu renewals, scaled to %s renewals an hour)\n",
                cov_cpu_300_hour, kDefaultLifetime, cov.quiet_cpu_s, cov.quiet_s,
                quiet_rate * 3600.0, cov.busy_cpu_s, cov.busy_s, renewals_cpu, cov.window.subscribe,
                thousands(renewals_hour).c_str());
        }
        std::printf("     Who-Is taken %llu\n", static_cast<unsigned long long>(cov.who_is));
        if (cov.fallbacks > 0) {
            std::printf("     the gateway fell back to polling %zu times: %s\n", cov.fallbacks,
                        cov.fallback_line.c_str());
        }
    }

    std::printf("\n   %-38s | requests/h | %-30s | gateway CPU\n", "mode", "counted");
    char label[64];
    char counted[64];
    if (polled_hour > 0) {
        std::snprintf(label, sizeof label, "polled every %d s", kQuietPollMs / 1000);
        std::snprintf(counted, sizeof counted, "%zu in %.1f s (%d passes)", polled.requests,
                      polled.window_s, polled.passes);
        std::printf("   %-38s | %10s | %-30s | %.1f s/h\n", label, thousands(polled_hour).c_str(),
                    counted,
                    (polled.cpu_user_s + polled.cpu_system_s) * 3600.0 / polled.cpu_window_s);
    }
    if (renewed_hour > 0) {
        std::snprintf(label, sizeof label, "subscribed, lifetime %u s (measured)", kShortLifetime);
        std::snprintf(counted, sizeof counted, "period %.2f s, %.2f a renewal", cov.mean_interval_s,
                      per_renewal);
        std::printf("   %-38s | %10s | %-30s | %.1f s/h\n", label, thousands(renewed_hour).c_str(),
                    counted, cov_cpu_hour);
        std::snprintf(label, sizeof label, "subscribed, lifetime %u s (scaled)", kDefaultLifetime);
        std::snprintf(counted, sizeof counted, "period %.1f s",
                      cov.mean_interval_s * kDefaultLifetime / kShortLifetime);
        std::printf("   %-38s | %10s | %-30s | ~%.1f s/h (estimated)\n", label,
                    thousands(scaled_hour).c_str(), counted, cov_cpu_300_hour);
        std::snprintf(counted, sizeof counted, "%zu in %.2f s", cov.start.total(), cov.start_s);
        std::printf("   %-38s | %10s | %-30s | %.2f s\n", "subscribed, start (one-off)", "-",
                    counted, cov.cpu_start_s);
    }
    if (polled_hour > 0 && scaled_hour > 0) {
        std::printf(
            "   polled / subscribed at lifetime %u s: %.1f (%.1f over the first hour, start "
            "included)\n",
            kDefaultLifetime, polled_hour / scaled_hour,
            polled_hour / (scaled_hour + static_cast<double>(cov.start.total())));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = QUILLON_BINARY;
    std::size_t cov_wanted = kSamplesWanted;
    std::size_t polled_wanted = kSamplesWanted;
    std::set<std::string> parts = {"latency", "quiet"};
    fs::path keep_trace;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view key) -> std::optional<std::string> {
            if (!arg.starts_with(key)) return std::nullopt;
            return std::string(arg.substr(key.size()));
        };
        if (auto q = value("--quillon=")) {
            binary = *q;
        } else if (auto c = value("--cov-samples=")) {
            cov_wanted = static_cast<std::size_t>(std::max(1, std::atoi(c->c_str())));
        } else if (auto p = value("--polled-samples=")) {
            polled_wanted = static_cast<std::size_t>(std::max(1, std::atoi(p->c_str())));
        } else if (auto keep = value("--strace-out=")) {
            keep_trace = *keep;
        } else if (auto list = value("--parts=")) {
            const std::vector<std::string> named = split(*list);
            parts = std::set<std::string>(named.begin(), named.end());
        } else {
            std::printf(
                "usage: %s [--parts=latency,quiet,idle] [--cov-samples=N] [--polled-samples=N] "
                "[--strace-out=DIR] "
                "[--quillon=PATH]\n",
                argv[0]);
            return 2;
        }
    }
    if (!quillon::testing::Broker::available()) {
        std::puts("mosquitto is not installed: nothing to measure");
        return 0;
    }
    std::string error;
    if (::geteuid() != 0 || !gateway_bench::isolate(error)) {
        std::printf("needs root and private namespaces: %s\n",
                    error.empty() ? "not root" : error.c_str());
        return 0;
    }
    std::string pattern = "/var/tmp/quillon-bench-live-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = pattern;
    const auto began = Clock::now();
    std::printf("quillon binary %s, in namespaces of its own; BACnet timeout %d ms, delay %d ms\n",
                binary.c_str(), kTimeout, kDelay);
    if (const std::string wrong = check_devices(); !wrong.empty()) {
        std::printf("the simulated devices do not answer as they should: %s\n", wrong.c_str());
        return 1;
    }
    std::puts(
        "simulated devices checked: SubscribeCOV acknowledged and kept, a change notified "
        "(present-value, status-flags), read back, cancelled, requests noted");
    std::fflush(stdout);
    const auto forget_log = [&] {
        std::error_code ignored;
        fs::remove(dir / "quillon.log", ignored);
    };
    if (parts.count("latency") != 0) {
        const Latencies latency = measure_latency(binary, dir, cov_wanted, polled_wanted);
        forget_log();
        print_latency(latency, cov_wanted, polled_wanted);
        std::fflush(stdout);
    }
    if (parts.count("quiet") != 0) {
        const Quiet polled = measure_quiet(binary, dir, false);
        forget_log();
        const Quiet cov = measure_quiet(binary, dir, true);
        forget_log();
        print_quiet(polled, cov);
        std::fflush(stdout);
    }
    if (parts.count("idle") != 0) {
        const Idle off = measure_idle(binary, dir, "off", json{{"cov", true}}, keep_trace);
        forget_log();
        print_idle(off);
        std::fflush(stdout);
        const Idle both = measure_idle(
            binary, dir, "both",
            json{{"cov", true}, {"read_multiple", true}, {"parallel_devices", 10}}, keep_trace);
        forget_log();
        print_idle(both);
    }
    std::printf("\nrun time %.0f s\n", seconds(Clock::now() - began));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
