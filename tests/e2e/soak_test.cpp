// A soak of the gateway: 1,000 points on three simulated devices polled for five minutes.
// Resident memory after five minutes may exceed that after one minute by 1 MiB at most, and
// the numbers of threads and open descriptors do not grow. It runs only when asked:
//   sudo QUILLON_SOAK=1 ctest --test-dir build -L soak --output-on-failure
// (QUILLON_SOAK_MINUTES changes the length; the first look is always after one minute.)
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class Soak : public GatewayTest {};

TEST_F(Soak, ThousandPointsForFiveMinutesKeepMemoryThreadsAndDescriptorsFlat) {
    const char* asked = std::getenv("QUILLON_SOAK");
    if (asked == nullptr || std::string(asked) != "1")
        GTEST_SKIP() << "the soak runs only with QUILLON_SOAK=1 (about 6 minutes)";
    if (kSanitized) GTEST_SKIP() << "memory figures of a sanitized build say nothing";
    int minutes = 5;
    if (const char* m = std::getenv("QUILLON_SOAK_MINUTES"); m != nullptr && std::atoi(m) > 1)
        minutes = std::atoi(m);

    // 334 + 333 + 333 analog-inputs, each one channel; analog-input n reads n - 1.
    struct Part {
        char ns;
        unsigned instance;
        unsigned points;
    };
    const std::vector<Part> parts = {{'A', 3001, 334}, {'B', 3002, 333}, {'C', 3003, 333}};
    const int seconds = 60 * minutes + 180;
    std::vector<std::unique_ptr<Simulator>> sims;
    json devices = json::array();
    std::map<std::string, json> groups;
    for (const auto& p : parts) {
        sims.push_back(std::make_unique<Simulator>(
            *lan_, p.ns, one_device(small_device(p.instance, 1, p.points), seconds)));
        ASSERT_TRUE(sims.back()->ready());
        const std::string name = "soak" + std::to_string(p.instance);
        devices.push_back(device_entry(name, p.instance, name));
        json channels = json::array();
        for (unsigned i = 1; i <= p.points; ++i)
            channels.push_back(channel("p" + std::to_string(i), "analog-input", i, "real"));
        groups[name] = channels;
    }
    // Only the last point of each device is followed, to keep the subscriber small.
    ASSERT_NO_FATAL_FAILURE(start_mqtt("/devices/soak3003/controls/p333/#"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(gateway_config(
        devices, groups, {{"poll_interval", 1000}, {"timeout", 2000}, {"timeout_tsm", 500}})));
    const std::string watched = "/devices/soak3003/controls/p333";
    ASSERT_TRUE(wait_mqtt(watched, "332.000000", 30s)) << diagnostics();
    const auto started = std::chrono::steady_clock::now();
    const int pid = gateway_->pid();

    auto look = [&](int minute) {
        std::this_thread::sleep_until(started + std::chrono::minutes(minute));
        const ProcessStatus s = process_status(pid);
        std::printf("soak: minute %d: resident %ld KiB, %d threads, %d descriptors, %zu values\n",
                    minute, s.rss_kib, s.threads, s.descriptors,
                    subscriber_->payloads(watched).size());
        std::fflush(stdout);
        return s;
    };
    const ProcessStatus one = look(1);
    ASSERT_GT(one.rss_kib, 0) << "the gateway is gone\n" << diagnostics();
    ProcessStatus last = one;
    for (int minute = 2; minute <= minutes; ++minute) {
        last = look(minute);
        ASSERT_TRUE(gateway_->running()) << diagnostics();
    }
    const std::size_t mark = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(watched, "332.000000", 10s, mark)) << "the poll stopped\n"
                                                             << diagnostics();
    // Every pass reached the last point: about one value a second.
    EXPECT_GE(subscriber_->payloads(watched).size(), static_cast<std::size_t>(60 * minutes / 2));
    EXPECT_LE(last.rss_kib, one.rss_kib + 1024)
        << "resident memory grew from " << one.rss_kib << " to " << last.rss_kib << " KiB";
    EXPECT_EQ(last.threads, one.threads);
    EXPECT_EQ(last.descriptors, one.descriptors);
    for (const auto& sim : sims) EXPECT_TRUE(sim->events("error").empty());
}

}  // namespace
