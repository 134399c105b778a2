// One poll pass of the gateway engine (Engine::poll_pass) over 10 devices x 100 parameters
// (present value of analog values, each with a value topic) against fast simulated devices
// on loopback, with the gateway's logging on (its file, and its console sent to /dev/null)
// and every outcome published to a local mosquitto. Beside it, in the same run, the raw
// floor: the same 1,000 ReadProperty requests, pre-encoded, sent one after another over a
// plain UDP socket to the same devices, each waiting for its answer.
//   bench_poll_pass [rounds, default 7]
// Prints both times per round, the medians, their ratio and the target; then where the time
// goes: the pass again with its parts switched off in turn (logging, MQTT, the cache loads),
// each with the processor time of this thread, of the other threads (devices, MQTT network
// threads) and of the broker, and the time all of them waited for a processor.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bacstack/protocol_numbers.hpp"
#include "bacstack/stack.hpp"
#include "broker.hpp"
#include "cache/database.hpp"
#include "engine/engine.hpp"
#include "engine/outlet.hpp"
#include "logging/logging.hpp"
#include "mqtt/client.hpp"
#include "peer.hpp"
#include "responder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using gateway_bench::kLoopback;

constexpr std::uint32_t kDevices = 10;
constexpr std::uint32_t kParameters = 100;
constexpr std::uint32_t kFirstDevice = 1001;
constexpr double kTarget = 1.25;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string device_name(std::uint32_t k) { return "dev" + std::to_string(k); }

// The engine's outlet over the MQTT client, as the gateway plugs it in, counting what it
// hands over so that the run can tell values from errors.
class CountingOutlet final : public engine::Outlet {
  public:
    explicit CountingOutlet(Mqtt::Client& client) : client_(client) {}
    void publish(const std::string& topic, const std::string& payload) override {
        ++published;
        if (topic.ends_with("/meta/error")) ++errors;
        if (!forward) return;
        const auto start = Clock::now();
        client_.publish(topic, payload);
        handing += Clock::now() - start;
    }
    bool receive(engine::Command& command) override {
        if (!client_.receive()) return false;
        command.topic = client_.topic;
        command.payload = client_.payload;
        command.refused_size = client_.refused_size;
        return true;
    }
    std::size_t published = 0;
    std::size_t errors = 0;
    // Off: counted, not handed to the client.
    bool forward = true;
    // Time spent in the client's publish().
    Clock::duration handing{};

  private:
    Mqtt::Client& client_;
};

Parameter make_parameter(std::uint32_t device, std::uint32_t instance) {
    Parameter p;
    p.name = "av" + std::to_string(instance);
    p.instance = instance;
    p.object_name = "analog-value";
    p.object_type = bacstack::object_type::analog_value;
    p.tag = "real";
    p.property = bacstack::property::present_value;
    p.topic_out = "/devices/" + device_name(device) + "/controls/" + p.name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

bool fill_cache(DatabaseBacnet& cache, const std::string& path) {
    if (cache.create_database(path) != 0) return false;
    const DatabaseBacnet::Batch batch(cache);
    for (std::uint32_t k = 0; k < kDevices; ++k) {
        cache.insert(kFirstDevice + k, true, device_name(k));
        cache.update(kFirstDevice + k, true, 1476, 260, DeviceAddress{});
        for (std::uint32_t i = 1; i <= kParameters; ++i) {
            cache.insert(static_cast<std::int32_t>(kFirstDevice + k), make_parameter(k, i));
        }
    }
    return true;
}

// The floor: plain UDP, requests encoded beforehand, one at a time.
class RawClient {
  public:
    explicit RawClient(const gateway_bench::Responder& devices)
        : socket_(gateway_bench::udp_socket(kLoopback, 0)) {
        // Bounded like the engine's receive wait, so a lost datagram cannot hang the run.
        timeval wait{0, 200 * 1000};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        for (std::uint32_t k = 0; k < kDevices; ++k) {
            for (std::uint32_t i = 1; i <= kParameters; ++i) {
                const std::uint32_t object =
                    std::uint32_t{bacstack::object_type::analog_value} << 22 | i;
                requests_.push_back({0x81, 0x0a, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x00, 0x0c,
                                     0x0c, static_cast<std::uint8_t>(object >> 24),
                                     static_cast<std::uint8_t>(object >> 16),
                                     static_cast<std::uint8_t>(object >> 8),
                                     static_cast<std::uint8_t>(object), 0x19,
                                     bacstack::property::present_value});
                peers_.push_back(gateway_bench::ipv4_address(kLoopback, devices.port(k)));
            }
        }
        // Invoke ids as the layer would hand them out, set before the timing starts.
        for (std::size_t n = 0; n < requests_.size(); ++n) {
            requests_[n][8] = static_cast<std::uint8_t>(1 + n % 255);
        }
    }

    // Milliseconds for all requests; `answered` counts the matching answers.
    double pass(std::size_t& answered) {
        std::uint8_t buf[1600];
        answered = 0;
        const auto start = Clock::now();
        for (std::size_t n = 0; n < requests_.size(); ++n) {
            const std::vector<std::uint8_t>& request = requests_[n];
            ::sendto(socket_.get(), request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&peers_[n]), sizeof peers_[n]);
            for (int tries = 0; tries < 10; ++tries) {
                const ssize_t got = ::recv(socket_.get(), buf, sizeof buf, 0);
                if (got < 0) break;
                if (got > 8 && buf[7] == request[8]) {
                    ++answered;
                    break;
                }
            }
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

  private:
    gateway_bench::UniqueFd socket_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::vector<sockaddr_in> peers_;
};

// Processor time and run-queue wait in nanoseconds, from the scheduler's account.
struct Cpu {
    struct Times {
        std::uint64_t on_cpu = 0;
        std::uint64_t queued = 0;
    };
    Times main, process, broker;
};

Cpu::Times read_schedstat(const std::filesystem::path& path) {
    std::ifstream in(path);
    Cpu::Times t;
    in >> t.on_cpu >> t.queued;
    return t;
}

Cpu::Times thread_cpu(pid_t tid) {
    return read_schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
}

// Every thread of the process, the ended ones not counted.
Cpu::Times process_cpu(pid_t pid) {
    Cpu::Times sum;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const Cpu::Times t = read_schedstat(task.path() / "schedstat");
        sum.on_cpu += t.on_cpu;
        sum.queued += t.queued;
    }
    return sum;
}

// The child process of this one whose command name is `name`; -1 when none.
pid_t child_process(const std::string& name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == name) {
            return static_cast<pid_t>(std::stol(pid));
        }
    }
    return -1;
}

constexpr double kPerParameter = 1000.0 / (kDevices * kParameters);  // ms per pass -> us

// One part of the pass over the rounds: wall time in ms, the rest in us per parameter.
struct Part {
    const char* label;
    std::vector<double> ms{}, main_us{}, others_us{}, broker_us{}, queued_us{};

    void add(double wall_ms, const Cpu& before, const Cpu& after) {
        const auto us = [](std::uint64_t from, std::uint64_t to) {
            return static_cast<double>(to - from) / 1000.0 / (kDevices * kParameters);
        };
        ms.push_back(wall_ms);
        main_us.push_back(us(before.main.on_cpu, after.main.on_cpu));
        others_us.push_back(us(before.process.on_cpu, after.process.on_cpu) - main_us.back());
        broker_us.push_back(us(before.broker.on_cpu, after.broker.on_cpu));
        queued_us.push_back(us(before.process.queued + before.broker.queued,
                               after.process.queued + after.broker.queued));
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int run(std::FILE* out, int rounds, const std::filesystem::path& dir) {
    if (const auto failed = logging::setup_gateway((dir / "gateway.log").string())) {
        std::fprintf(out, "logging set-up failed: %s\n", failed->c_str());
        return 1;
    }
    quillon::testing::Broker broker;
    if (!broker.start()) {
        std::fprintf(out, "broker did not start: %s\n", broker.error().c_str());
        return 1;
    }
    // A subscriber to the first device's value topics, to see the publications arrive.
    quillon::testing::Peer peer(broker.port());
    const std::string watched = "/devices/" + device_name(0) + "/controls/";
    if (!peer.wait_connected() || !peer.subscribe(watched + "+")) {
        std::fprintf(out, "subscriber did not connect\n");
        return 1;
    }
    Mqtt::Client client("127.0.0.1", broker.port());
    // The client connects in the background; what it publishes before is lost.
    for (int i = 0; i < 50 && peer.count() == 0; ++i) {
        client.publish(watched + "probe", "1");
        peer.wait_received(1, std::chrono::milliseconds(100));
    }
    if (peer.count() == 0) {
        std::fprintf(out, "the gateway's MQTT client did not connect\n");
        return 1;
    }
    const std::size_t probes = peer.count();

    gateway_bench::Responder::Options simulated;
    simulated.sockets = kDevices;
    gateway_bench::Responder devices(simulated);
    DatabaseBacnet cache;
    if (!fill_cache(cache, (dir / "cache.db").string())) {
        std::fprintf(out, "cache could not be created\n");
        return 1;
    }

    bacstack::Stack stack;
    bacstack::LinkSettings link;
    link.iface = "lo";
    link.port = 0;  // any free port; answers come back to the socket's real port
    std::string error;
    if (!stack.open_datalink(link, error)) {
        std::fprintf(out, "data link: %s\n", error.c_str());
        return 1;
    }
    CountingOutlet outlet(client);
    // The example configuration's timings; with instant answers only `delay` (the receive
    // wait) could matter, and it never runs out.
    engine::Engine engine(stack, cache, outlet, engine::EngineTimings{5000, 3000, 1000, 200});
    if (!engine.initStack()) {
        std::fprintf(out, "initStack failed\n");
        return 1;
    }
    for (std::uint32_t k = 0; k < kDevices; ++k) {
        stack.add_binding(kFirstDevice + k, 1476,
                          bacstack::Address::ipv4(kLoopback, devices.port(k)));
    }
    RawClient raw(devices);

    // The parameters as the pass walks them, for the transactions timed on their own.
    std::vector<std::pair<std::uint32_t, Parameter>> walk;
    cache.loadDevices(DeviceFilter::Active);
    for (Device& d : cache.active_devices) {
        cache.loadObjects(d);
        for (const Parameter& p : d.parameters) walk.emplace_back(d.id, p);
        cache.releaseObjects(d);
    }
    cache.releaseDevices(DeviceFilter::Active);

    const auto set_logging = [](bool on) {
        spdlog::set_level(on ? spdlog::level::debug : spdlog::level::off);
    };
    const auto ms_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // One poll_pass; `clean` when every parameter got its value and its one publication.
    const auto engine_pass = [&](bool logging_on, bool publishing, std::size_t& requests,
                                 bool& clean) {
        set_logging(logging_on);
        outlet.forward = publishing;
        const std::uint64_t answered_before = devices.answered();
        const std::size_t errors_before = outlet.errors;
        const std::size_t published_before = outlet.published;
        const auto start = Clock::now();
        requests = engine.poll_pass(cache);
        const double ms = ms_since(start);
        clean = devices.answered() - answered_before == kDevices * kParameters &&
                outlet.errors == errors_before &&
                outlet.published - published_before == kDevices * kParameters;
        set_logging(true);
        outlet.forward = true;
        return ms;
    };
    // The same ReadProperty transactions through the engine, without cache, log or MQTT.
    const auto transactions_only = [&](std::size_t& values) {
        set_logging(false);
        values = 0;
        const auto start = Clock::now();
        for (const auto& [device, p] : walk) {
            values +=
                engine.readProperty(device, p.object_type, p.instance, p.property).values.size();
        }
        const double ms = ms_since(start);
        set_logging(true);
        return ms;
    };

    // One pass of each before timing: sockets, caches and the broker's topic tree warm up.
    std::size_t answered = 0;
    std::size_t requests = 0;
    bool clean = false;
    raw.pass(answered);
    engine_pass(true, true, requests, clean);

    // What the pass is made of: the parts switched off in turn, timed in the same rounds,
    // each with the processor time it took from this thread, the other threads of this
    // process (the simulated devices, the MQTT network threads) and the broker.
    const pid_t broker_pid = child_process("mosquitto");
    const auto cpu_now = [&] {
        return Cpu{thread_cpu(::gettid()), process_cpu(::getpid()),
                   broker_pid > 0 ? process_cpu(broker_pid) : Cpu::Times{}};
    };
    Part floor_part{"raw UDP floor", {}};
    Part bare{"ReadProperty transactions through the engine alone", {}};
    Part quiet{"poll_pass without logging and MQTT (adds the cache)", {}};
    Part logged{"poll_pass with logging, without MQTT", {}};
    Part published{"poll_pass with MQTT, without logging", {}};
    Part service{"poll_pass as in service (logging and MQTT)", {}};
    const auto timed = [&](Part& part, const auto& run) {
        const Cpu before = cpu_now();
        const double ms = run();
        part.add(ms, before, cpu_now());
        return ms;
    };

    // Rounds alternate floor and engine so both see the same machine load.
    std::vector<double> ratios;
    bool all_clean = true;
    for (int r = 0; r < rounds; ++r) {
        const double floor_ms = timed(floor_part, [&] { return raw.pass(answered); });
        const double pass_ms =
            timed(service, [&] { return engine_pass(true, true, requests, clean); });
        all_clean = all_clean && clean && answered == kDevices * kParameters &&
                    requests == kDevices * kParameters;
        std::fprintf(out,
                     "round %d: raw floor %7.2f ms (%zu answers), engine pass %7.2f ms (%zu "
                     "requests%s), ratio %.2f\n",
                     r + 1, floor_ms, answered, pass_ms, requests, clean ? "" : ", NOT ALL VALUES",
                     pass_ms / floor_ms);
        ratios.push_back(pass_ms / floor_ms);

        std::size_t values = 0;
        timed(bare, [&] { return transactions_only(values); });
        all_clean = all_clean && values == kDevices * kParameters;
        timed(quiet, [&] { return engine_pass(false, false, requests, clean); });
        all_clean = all_clean && clean;
        timed(logged, [&] { return engine_pass(true, false, requests, clean); });
        all_clean = all_clean && clean;
        timed(published, [&] { return engine_pass(false, true, requests, clean); });
        all_clean = all_clean && clean;
    }
    const std::size_t expected = probes + static_cast<std::size_t>(2 * rounds + 1) * kParameters;
    peer.wait_received(expected, std::chrono::seconds(10));

    const double ratio = median(ratios);
    const double floor_ms = median(floor_part.ms);
    const double pass_ms = median(service.ms);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::fprintf(out, "poll pass of %u devices x %u parameters, median of %d rounds (load %s):\n",
                 kDevices, kParameters, rounds, load.substr(0, load.find(' ')).c_str());
    std::fprintf(out, "  raw UDP floor : %7.2f ms (%.1f us per ReadProperty)\n", floor_ms,
                 floor_ms * kPerParameter);
    std::fprintf(out, "  engine pass   : %7.2f ms (%.1f us per parameter)\n", pass_ms,
                 pass_ms * kPerParameter);
    std::fprintf(out, "  engine / floor: %.2f (target at most %.2f: %s)\n", ratio, kTarget,
                 ratio <= kTarget ? "met" : "MISSED");
    std::fprintf(out, "  publications seen by a subscriber of one device: %zu of %zu%s\n",
                 peer.count() - probes, expected - probes,
                 all_clean ? "" : "; some passes did not get every value");

    std::fprintf(out,
                 "where the time goes, medians per parameter in us: wall time, then processor "
                 "time\nof this thread, of the other threads here, of the broker, and the wait "
                 "for a processor\n(all threads):\n");
    std::fprintf(out, "  %-52s %6s %6s %6s %6s %6s\n", "", "wall", "main", "others", "broker",
                 "queued");
    for (const Part* part : {&floor_part, &bare, &quiet, &logged, &published, &service}) {
        std::fprintf(out, "  %-52s %6.1f %6.1f %6.1f %6.1f %6.1f\n", part->label,
                     median(part->ms) * kPerParameter, median(part->main_us),
                     median(part->others_us), median(part->broker_us), median(part->queued_us));
    }
    const double handing_us = std::chrono::duration<double, std::micro>(outlet.handing).count() /
                              static_cast<double>(outlet.published);
    std::fprintf(out, "  time in Mqtt::Client::publish (all passes): %.1f us per publication\n",
                 handing_us);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
    if (!quillon::testing::Broker::available()) {
        std::puts("mosquitto is not installed: nothing to measure");
        return 0;
    }
    // The figures go to the original standard output; the gateway's console log lines are
    // written (one write each, as in service) to /dev/null.
    std::fflush(stdout);
    File out(::fdopen(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "w"));
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!out || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        std::perror("standard output");
        return 2;
    }
    ::close(null);
    std::setvbuf(out.get(), nullptr, _IOLBF, 0);

    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillon-bench-poll-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::filesystem::path dir = pattern;
    const int status = run(out.get(), rounds, dir);
    spdlog::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
