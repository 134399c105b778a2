// The configuration watcher: which changes of the file end the wait, and what it logs.
#include "config/inotifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "unit/cache/support.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Each test gets a fresh temporary directory with a JSON file holding "{}", and a watcher on that
// file built with the events in config::kConfigEvents.
class InotifierTest : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(path) << "{}"; }

    // Starts a watch; `change` runs once the watch is in place.
    std::future<bool> watch() {
        // run_notifier blocks until an event, so it runs on its own thread while the loop drains
        // the recorded log every 10 ms until the two start-up lines arrive, the watch ends early,
        // or 5 s pass.
        auto result = std::async(std::launch::async, [this] { return watcher.run_notifier(); });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (lines.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            for (auto& l : log.take()) lines.push_back(l);
            if (result.wait_for(10ms) == std::future_status::ready) break;
        }
        return result;
    }

    test_support::TempDir dir;
    test_support::RecordedLogger log{"config"};
    // path needs dir, and watcher keeps path.c_str(), so this declaration order is what makes both
    // valid.
    std::string path = (dir.path() / "quillon.json").string();
    config::Inotifier watcher{path.c_str(), config::kConfigEvents};
    std::vector<std::string> lines;
};

TEST_F(InotifierTest, ChangesOfTheFileEndTheWait) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
        {"write and close", [](const std::string& p) { std::ofstream(p) << "{\"log\": {}}"; }},
        {"append", [](const std::string& p) { std::ofstream(p, std::ios::app) << " "; }},
        {"delete", [](const std::string& p) { std::filesystem::remove(p); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // The file is rewritten before the watch starts, restoring it after the previous round
        // without this write counting as a change.
        std::ofstream(path) << "{}";
        lines.clear();
        auto result = watch();
        EXPECT_THAT(
            lines, ElementsAre(
                       "info config::Inotifier::run_notifier : инициализация ОК",
                       "info config::Inotifier::run_notifier : Добавлено отслеживание за " + path));
        // The change comes only after both log lines were seen, so the watch is in place.
        change(path);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(result.get());
    }
}

TEST_F(InotifierTest, ReadingTheFileOrChangingItsNeighboursDoesNotEndTheWait) {
    auto result = watch();
    { std::ifstream(path).get(); }
    // A file written beside the watched one.
    std::ofstream(dir.path() / "other.json") << "x";
    // The watcher looks once a second: two looks without a relevant event.
    EXPECT_EQ(result.wait_for(2500ms), std::future_status::timeout);
    std::ofstream(path) << "{}";  // releases the watch
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(InotifierTest, AMissingFileCannotBeWatched) {
    // Without the file run_notifier returns false at once, so it is called directly rather than
    // through watch().
    std::filesystem::remove(path);
    EXPECT_FALSE(watcher.run_notifier());
    EXPECT_THAT(log.take(),
                ElementsAre("info config::Inotifier::run_notifier : инициализация ОК",
                            "error config::Inotifier::run_notifier : Не удалось добавить "
                            "отслеживание за " +
                                path));
}

}  // namespace
