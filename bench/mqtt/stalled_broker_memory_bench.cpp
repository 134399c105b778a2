// The process's resident memory while Mqtt::Client publishes at full speed to a broker that
// accepted the connection and then stopped reading (an overloaded broker, a link gone silent
// without a reset). Each case runs in its own child process, so that one case's heap does not
// carry into the next; prints VmRSS before, at most and after, against the 16 MB target.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "mqtt/client.hpp"
#include "stalling_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto duration = 15s;
constexpr double target_mb = 16.0;

struct Case {
    const char* name;
    int topics;
    int per_second;  // 0: as fast as publish() returns
};

double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

int run(const Case& c) {
    // Log lines are formatted as the gateway formats them, then thrown away.
    auto logger =
        std::make_shared<spdlog::logger>("mqtt", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);

    quillon::testing::StallingBroker broker(/*reading=*/false);
    if (broker.port() == 0) {
        std::printf("%s: no loopback port\n", c.name);
        return 1;
    }
    Mqtt::Client client("127.0.0.1", broker.port());
    if (!broker.wait_connections(1, 5s)) {
        std::printf("%s: the client did not connect\n", c.name);
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    const double before = rss_mb();

    const auto start = Clock::now();
    const auto end = start + duration;
    double highest = before;
    long published = 0;
    auto next_sample = start + 1s;
    for (auto now = start; now < end; now = Clock::now()) {
        // A burst of a hundred, then (when paced) a pause until the rate says so.
        for (int i = 0; i < 100; ++i, ++published) {
            client.publish("/devices/bench/controls/c" + std::to_string(published % c.topics),
                           std::to_string(published) + ".5");
        }
        if (c.per_second > 0) {
            std::this_thread::sleep_until(start + published * 1s / c.per_second);
        }
        if (now >= next_sample) {
            highest = std::max(highest, rss_mb());
            next_sample += 1s;
            if (std::getenv("BENCH_TRACE") != nullptr) {
                const Mqtt::Outgoing q = client.outgoing();
                std::printf("    %zu waiting, %zu in library, %zu connections\n", q.waiting,
                            q.in_library, broker.connections());
            }
        }
    }
    const double after = rss_mb();
    highest = std::max(highest, after);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %ld publications in %.1f s (%.0f/s) over %d topics\n", c.name, published,
                seconds, published / seconds, c.topics);
    std::printf(
        "  VmRSS before %.1f MB, at most %.1f MB, after %.1f MB (target under %.0f MB: %s)\n",
        before, highest, after, target_mb, highest < target_mb ? "met" : "MISSED");
    const Mqtt::Outgoing queued = client.outgoing();
    std::printf(
        "  queue: %zu waiting + %zu in the library, %zu octets (bound %zu), %llu replaced by a "
        "newer value, %llu dropped\n",
        queued.waiting, queued.in_library, queued.octets, Mqtt::Client::max_outgoing_octets,
        static_cast<unsigned long long>(queued.replaced),
        static_cast<unsigned long long>(queued.dropped));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    const Case cases[] = {
        {"the gateway's full speed, 1000 topics", 1000, 23000},
        {"unpaced, 1000 topics", 1000, 0},
        {"unpaced, every publication a new topic", 10000000, 0},
    };
    int failures = 0;
    for (const Case& c : cases) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) std::_Exit(run(c));
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
