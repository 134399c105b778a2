// Resident size of the real quillon binary while it polls 20,000 configured parameters,
// spread two ways: 200 devices x 100 channels and 1 device x 20,000 channels (a third of
// them read-only, a fifth with two converted topics), while commands arrive on the command
// topics of writable channels every 100 ms. The run gets network and mount namespaces of
// its own: a private loopback where the gateway owns the BACnet port, a private mosquitto,
// fast simulated devices that answer the gateway's Who-Is and every ReadProperty, and a
// tmpfs on /var for the cache.
//   bench_gateway_memory [seconds of sampling, default 5] [path of quillon]
//                        [case: all, many (200 x 100) or one (1 x 20,000); default all]
//                        [off|fast: the field-speed options; default off]
// The simulated devices answer ReadProperty only, so the commands carry a value that the
// gateway cannot parse: each costs the gateway the whole look-up of its topic and an answer
// on the error topic, but no device transaction that would wait out its timeout and hold
// the poll up. Needs root (it says so and stops otherwise). Prints VmRSS and its parts for
// each layout, and last the larger of the two maxima, the figure bench/run reports.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "isolated_gateway.hpp"
#include "mqtt/client.hpp"
#include "responder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using gateway_bench::read_file;
using gateway_bench::split;

// The same 20,000 parameters over many small devices and over one large one.
struct Case {
    const char* key;
    std::uint32_t devices;
    std::uint32_t channels;
};
constexpr Case kCases[] = {{"many", 200, 100}, {"one", 1, 20000}};
constexpr std::uint32_t kFirstDevice = 2000;
// One command every this often while the memory is sampled.
constexpr auto kCommandPeriod = 100ms;
// A value no tag of the configured channels parses.
constexpr const char* kCommandPayload = "not-a-number";
constexpr std::uint16_t kBacnetPort = 47808;
constexpr double kTargetMb = 16.0;
// From the start until the first full pass has been answered.
constexpr auto kStartLimit = 180s;

bool writable(std::uint32_t channel) { return channel % 3 != 0; }

// Properties read so far, by ReadProperty or inside ReadPropertyMultiple.
std::uint64_t read_properties(const gateway_bench::Responder& devices) {
    return devices.answered() + devices.multiple_properties();
}

// "fast" as the fourth argument: the poll's field-speed options on (batches, 8 devices at
// once), which read a device's parameters a page at a time.
bool field_speed = false;

json make_config(const Case& c, int mqtt_port) {
    json channels = json::array();
    for (std::uint32_t i = 1; i <= c.channels; ++i) {
        json ch = {
            {"name", "av" + std::to_string(i)}, {"object_number", i}, {"scale", 1},
            {"value_type", "analog-value"},     {"tag", "real"},      {"read_only", !writable(i)}};
        if (i % 5 == 0) {
            ch["on_read"] = {{{"topic", "f"}, {"converter_read", "value * 9 / 5 + 32"}},
                             {{"topic", "k"}, {"converter_read", "(value + 273.15).toFixed(2)"}}};
        }
        channels.push_back(ch);
    }
    json devices = json::array();
    for (std::uint32_t d = 0; d < c.devices; ++d) {
        devices.push_back(
            {{"name", "dev" + std::to_string(d)}, {"sid", kFirstDevice + d}, {"cname", "av"}});
    }
    return {{"log", {{"is_debug", false}}},
            {"mqtt", {{"url", "127.0.0.1"}, {"port", mqtt_port}}},
            {"ports",
             {{{"connection",
                {{"type", "bacnet"},
                 {"enabled", true},
                 {"bacnet_iface", "lo"},
                 {"db_update", true},
                 {"poll_interval", 1000},
                 {"timeout", 1000},
                 {"timeout_tsm", 1000},
                 {"delay", 200},
                 {"read_multiple", field_speed},
                 {"parallel_devices", field_speed ? 8 : 1}}},
               {"devices", devices},
               {"parameters", {{{"cname", "av"}, {"config", {{"channels", channels}}}}}}}}}};
}

using gateway_bench::isolate;
using Gateway = gateway_bench::GatewayProcess;

// The kB figures of /proc/<pid>/status ("VmRSS", "RssAnon", ...).
std::map<std::string, long> memory_status(pid_t pid) {
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (!key.starts_with("Vm") && !key.starts_with("Rss")) continue;
        out[key] = std::atol(line.c_str() + colon + 1);
    }
    return out;
}

// Commands on the command topics of writable channels, spread over the devices and the
// channels, one every kCommandPeriod from its own thread; counts the error answers.
class Commander {
  public:
    Commander(const Case& c, int mqtt_port) : case_(c), client_("127.0.0.1", mqtt_port) {
        client_.subscribe("/devices/+/controls/+/meta/error");
        reader_ = std::thread([this] {
            while (!stop_) {
                if (client_.receive_for(100ms)) answers_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~Commander() {
        stop();
        if (reader_.joinable()) reader_.join();
    }
    Commander(const Commander&) = delete;
    Commander& operator=(const Commander&) = delete;

    void start() {
        writer_ = std::thread([this] {
            std::uint64_t k = 0;
            // Bounded by the sampling period that stops it, and by this in any case.
            const auto limit = Clock::now() + 1h;
            while (!stop_ && Clock::now() < limit) {
                client_.publish(topic(k++), kCommandPayload);
                sent_.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(kCommandPeriod);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
    }
    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }

  private:
    // The k-th command: device k modulo the devices, a writable channel further on each time.
    std::string topic(std::uint64_t k) const {
        const auto device = static_cast<std::uint32_t>(k % case_.devices);
        auto channel = static_cast<std::uint32_t>((k * 7919) % case_.channels) + 1;
        if (!writable(channel)) channel = channel == case_.channels ? 1 : channel + 1;
        return "/devices/dev" + std::to_string(device) + "/controls/av" + std::to_string(channel) +
               "/on";
    }

    Case case_;
    Mqtt::Client client_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> answers_{0};
    std::thread reader_;
    std::thread writer_;
};

// Resident kB of /proc/<pid>/smaps per mapping name: a library, "[heap]", "[stack]", or
// "anonymous" for the unnamed mappings (thread stacks, malloc's arenas of other threads,
// large allocations).
std::vector<std::pair<std::string, long>> resident_by_mapping(pid_t pid) {
    std::map<std::string, long> sums;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (line.starts_with("Rss:")) {
            sums[name] += std::atol(line.c_str() + 4);
        } else if (colon == std::string::npos || line.find('-') < colon) {
            // A mapping's header: "start-end perms offset dev inode [path]".
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 5; ++i) fields >> skip;
            std::getline(fields >> std::ws, name);
            if (name.empty()) name = "anonymous";
            name = fs::path(name).filename().string().empty() ? name
                                                              : fs::path(name).filename().string();
        }
    }
    std::vector<std::pair<std::string, long>> out(sums.begin(), sums.end());
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The highest VmRSS sampled goes to `highest_kb`.
int measure(const Case& c, const std::string& binary, double seconds, const fs::path& dir,
            long& highest_kb) {
    const fs::path config = dir / "quillon.json";
    quillon::testing::Broker broker;
    if (!broker.start()) {
        std::printf("broker did not start: %s\n", broker.error().c_str());
        return 1;
    }
    { std::ofstream(config) << make_config(c, broker.port()).dump(2); }
    gateway_bench::Responder devices({.sockets = 1,
                                      .who_is_port = kBacnetPort,
                                      .first_device = kFirstDevice,
                                      .devices = c.devices});
    Commander commander(c, broker.port());

    Gateway gateway(binary, dir, config);
    if (gateway.pid() <= 0) {
        std::printf("cannot start %s\n", binary.c_str());
        return 1;
    }
    const std::uint64_t parameters = std::uint64_t{c.devices} * c.channels;
    const auto started = Clock::now();
    while (read_properties(devices) < parameters) {
        if (!gateway.running() || Clock::now() - started > kStartLimit) {
            std::printf(
                "the gateway %s before its first full pass (%llu of %llu answered, %llu "
                "I-Am sent)\n%s",
                gateway.running() ? "was too slow" : "ended",
                static_cast<unsigned long long>(read_properties(devices)),
                static_cast<unsigned long long>(parameters),
                static_cast<unsigned long long>(devices.i_ams_sent()),
                read_file(dir / "stderr").c_str());
            return 1;
        }
        std::this_thread::sleep_for(100ms);
    }
    const double first_pass_s = std::chrono::duration<double>(Clock::now() - started).count();

    // Sampled while the poll goes on and the commands arrive.
    commander.start();
    long highest = 0;
    std::map<std::string, long> last;
    const std::uint64_t answered_before = read_properties(devices);
    const auto sampling = Clock::now();
    while (Clock::now() - sampling < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(200ms);
        if (!gateway.running()) {
            std::printf("the gateway ended while sampled\n%s", read_file(dir / "stderr").c_str());
            return 1;
        }
        last = memory_status(gateway.pid());
        highest = std::max(highest, last["VmRSS"]);
    }
    const double sampled_s = std::chrono::duration<double>(Clock::now() - sampling).count();
    commander.stop();
    const double rate = static_cast<double>(read_properties(devices) - answered_before) / sampled_s;

    std::printf(
        "quillon binary, %u devices x %u parameters (%llu), polling in its own namespaces\n",
        c.devices, c.channels, static_cast<unsigned long long>(parameters));
    std::printf("  start to first full pass answered: %.1f s; then %.0f properties read/s\n",
                first_pass_s, rate);
    std::printf("  commands while sampled: %llu sent, %llu error answers seen\n",
                static_cast<unsigned long long>(commander.sent()),
                static_cast<unsigned long long>(commander.answers()));
    std::printf("  VmRSS at most while polling: %.1f MB over %.1f s (target under %.0f MB: %s)\n",
                mb(highest), sampled_s, kTargetMb, mb(highest) < kTargetMb ? "met" : "MISSED");
    highest_kb = highest;
    std::printf("  last sample: VmRSS %.1f MB = anonymous %.1f + file %.1f + shared %.1f MB\n",
                mb(last["VmRSS"]), mb(last["RssAnon"]), mb(last["RssFile"]), mb(last["RssShmem"]));
    std::printf("  peak since start (VmHWM, cache rebuild included): %.1f MB\n", mb(last["VmHWM"]));
    std::string parts;
    int listed = 0;
    for (const auto& [name, kb] : resident_by_mapping(gateway.pid())) {
        if (kb < 100 || ++listed > 10) break;
        parts += (parts.empty() ? "" : ", ") + name + " " + std::to_string(kb);
    }
    std::printf("  resident kB by mapping, largest first: %s\n", parts.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = std::max(1.0, argc > 1 ? std::atof(argv[1]) : 5.0);
    const std::string binary = argc > 2 ? argv[2] : QUILLON_BINARY;
    const std::string which = argc > 3 ? argv[3] : "all";
    field_speed = argc > 4 && std::string(argv[4]) == "fast";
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
    std::string pattern = (fs::temp_directory_path() / "quillon-bench-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = pattern;
    // The bench's own MQTT client stays quiet: its log lines would only hide the figures.
    spdlog::register_logger(std::make_shared<spdlog::logger>("mqtt"));
    int status = 0;
    long highest = 0;
    int measured = 0;
    for (const Case& c : kCases) {
        if (which != "all" && which != c.key) continue;
        long case_highest = 0;
        const int case_status = measure(c, binary, seconds, dir, case_highest);
        status = std::max(status, case_status);
        if (case_status != 0) continue;
        highest = std::max(highest, case_highest);
        ++measured;
    }
    // The figure bench/run reads: the worst of the layouts measured.
    if (measured > 0) {
        std::printf(
            "VmRSS while polling: %.1f MB at most, the larger of %d layout(s) (target under %.0f "
            "MB: %s)\n",
            mb(highest), measured, kTargetMb, mb(highest) < kTargetMb ? "met" : "MISSED");
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
