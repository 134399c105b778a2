// The worker process behind conversions: its life, its replacement, its callers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "converter/converter.hpp"
#include "unit/converter/watched.hpp"

namespace {

using namespace std::chrono_literals;
using converter_test::children;
using converter_test::convert_watched;

TEST(Runner, LeavesNoWorkerBehind) {
    const std::map<pid_t, std::string> before = children();
    pid_t worker = 0;
    {
        converter::Runner runner;
        // None until the first conversion.
        EXPECT_EQ(runner.worker(), 0);
        ASSERT_EQ(runner.convert("2.5", "value * 10").payload, "25");
        worker = runner.worker();
        ASSERT_GT(worker, 0);
        const std::map<pid_t, std::string> running = children();
        ASSERT_EQ(running.count(worker), 1u);
        EXPECT_EQ(running.at(worker), "quillon-convert");
    }
    const std::map<pid_t, std::string> after = children();
    EXPECT_EQ(after.count(worker), 0u);
    EXPECT_EQ(after, before);
}

// A worker that is gone when a request comes is replaced, and the request is answered.
TEST(Runner, ReplacesAWorkerThatIsGone) {
    struct Loss {
        const char* how;
        void (*lose)(converter::Runner&);
    };
    const Loss losses[] = {
        {"killed from outside",
         [](converter::Runner& runner) {
             ASSERT_EQ(runner.convert("1", "value").payload, "1");
             ASSERT_EQ(::kill(runner.worker(), SIGKILL), 0);
         }},
        // The death signal follows the thread that started the worker.
        {"its thread ended",
         [](converter::Runner& runner) {
             std::thread([&] { ASSERT_EQ(runner.convert("1", "value").payload, "1"); }).join();
         }},
    };
    for (const Loss& loss : losses) {
        converter::Runner runner;
        loss.lose(runner);
        const pid_t lost = runner.worker();
        EXPECT_EQ(convert_watched(runner, "3", "value * 3", 1s).payload, "9") << loss.how;
        EXPECT_NE(runner.worker(), lost) << loss.how;
        EXPECT_EQ(children().count(lost), 0u) << loss.how;
    }
}

// The poll and the write thread convert at the same time; one of them runs scripts that
// have to be ended with their worker, the others' conversions go on correctly around it.
TEST(Runner, ServesConcurrentCallers) {
    converter::Runner runner;
    ASSERT_EQ(runner.convert("0", "value").payload, "0");
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                if (t == 0 && i % 10 == 0) {
                    if (runner.convert("1", "for (;;) { try { for (;;) {} } catch (e) {} }", 50ms)
                            .payload != converter::timeout_text) {
                        ++wrong;
                    }
                    continue;
                }
                const int v = t * 100 + i;
                if (runner.convert(std::to_string(v), "value * 2").payload !=
                    std::to_string(2 * v)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
