// Conversions queued off the caller's thread: order per topic, the bound, a stuck script
// among quick ones, and the end of the publisher.
#include "converter/publisher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "unit/converter/watched.hpp"

namespace {

using namespace std::chrono_literals;
using converter_test::children;
using Clock = std::chrono::steady_clock;

constexpr const char* endless = "for (;;) {}";

// Payloads name their topic, so a value handed to the wrong topic shows.
std::string labelled(const std::string& topic) { return "'" + topic + ":' + value"; }

// What the publisher hands on, in the order it comes. Values of the held topic stay in
// their callback until release(): the thread that has one is busy meanwhile, and the
// topic counts as being converted.
class Outlet {
  public:
    explicit Outlet(std::string held = {}) : held_(std::move(held)) {}

    converter::Publisher::Publish publish() {
        return [this](const std::string& topic, const std::string& payload) {
            hand_on(topic, payload);
        };
    }
    converter::Publisher::Failure failure() {
        return [this](const std::string& topic, const std::string& error) {
            hand_on(topic, "failed " + error);
        };
    }

    // Bounded, so that a failing test ends instead of hanging in its publisher's end.
    bool wait_until_holding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [this] { return holding_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    template <typename Predicate>
    bool wait_for(Predicate done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(handed_on_); });
    }

    std::vector<std::string> handed_on() const {
        const std::lock_guard lock(mutex_);
        return handed_on_;
    }
    int overlaps() const {
        const std::lock_guard lock(mutex_);
        return overlaps_;
    }

  private:
    void hand_on(const std::string& topic, const std::string& payload) {
        std::unique_lock lock(mutex_);
        if (!inside_.insert(topic).second) ++overlaps_;
        if (topic == held_ && !released_) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 30s, [this] { return released_; });
        }
        // Another callback of the same topic would come in here.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        inside_.erase(topic);
        handed_on_.push_back(topic + "=" + payload);
        changed_.notify_all();
    }

    const std::string held_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::set<std::string> inside_;
    int overlaps_ = 0;
    std::vector<std::string> handed_on_;
};

TEST(Publisher, KeepsEachTopicsOrderAndHandsOnItsNewestValue) {
    const std::vector<std::string> topics = {"a", "b"};
    constexpr int rounds = 100;
    Outlet outlet;
    // More threads than topics: one is always free to take a value of a topic under way.
    // The slow values are slow, not stuck, even under a sanitizer.
    converter::Publisher publisher(outlet.publish(), outlet.failure(),
                                   {.threads = 3, .time_limit = 30s});
    for (int i = 0; i < rounds; ++i) {
        for (const std::string& topic : topics) {
            // Odd values take longer: a later value converted alongside would overtake.
            ASSERT_TRUE(publisher.submit(
                topic, std::to_string(i),
                "for (var i = 0; i < (value % 2) * 20000; i++) {} " + labelled(topic)));
        }
        // Paced, so that values meet conversions of their topic under way.
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(publisher.flush(60s));

    std::map<std::string, std::vector<int>> values;
    for (const std::string& entry : outlet.handed_on()) {
        const std::string topic = entry.substr(0, entry.find('='));
        ASSERT_EQ(entry.substr(0, 2 * topic.size() + 2), topic + "=" + topic + ":") << entry;
        values[topic].push_back(std::stoi(entry.substr(2 * topic.size() + 2)));
    }
    ASSERT_EQ(values.size(), topics.size());
    for (const auto& [topic, sequence] : values) {
        for (std::size_t i = 1; i < sequence.size(); ++i) {
            EXPECT_LT(sequence[i - 1], sequence[i]) << topic << " at " << i;
        }
        EXPECT_EQ(sequence.back(), rounds - 1) << topic;
    }
    EXPECT_EQ(outlet.overlaps(), 0);
    EXPECT_EQ(publisher.dropped(), 0u);
}

// Held in the callback of "held" (the topic is being converted till it returns): the
// values given meanwhile wait, or go out on a free thread, and what comes out shows the
// queue as it stood.
TEST(Publisher, WaitingValuesAreReplacedInPlaceAndBoundedByTopics) {
    struct Submission {
        const char* topic;
        const char* value;
        bool accepted;
    };
    struct Case {
        const char* what;
        std::size_t threads;
        std::size_t capacity;
        std::vector<Submission> submissions;
        // How many values come out before the release: on the free thread.
        std::size_t before_release;
        std::vector<std::string> handed_on;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"a newer value replaces the waiting one in its place",
         1,
         8,
         {{"a", "1", true}, {"b", "1", true}, {"a", "2", true}, {"c", "1", true}, {"a", "3", true}},
         0,
         {"held=held:0", "a=a:3", "b=b:1", "c=c:1"},
         0},
        {"a value of the topic being converted waits behind it",
         1,
         8,
         {{"held", "1", true}, {"a", "1", true}, {"held", "2", true}},
         0,
         {"held=held:0", "held=held:2", "a=a:1"},
         0},
        {"a free thread passes over the topic being converted",
         2,
         8,
         {{"held", "1", true}, {"a", "1", true}},
         1,
         {"a=a:1", "held=held:0", "held=held:1"},
         0},
        {"past the bound new topics are dropped, waiting ones still replaced",
         1,
         3,
         {{"a", "1", true},
          {"b", "1", true},
          {"c", "1", true},
          {"d", "1", false},
          {"a", "2", true},
          {"e", "1", false}},
         0,
         {"held=held:0", "a=a:2", "b=b:1", "c=c:1"},
         2},
    };
    for (const Case& c : cases) {
        Outlet outlet("held");
        converter::Publisher publisher(outlet.publish(), outlet.failure(),
                                       {.threads = c.threads, .capacity = c.capacity});
        ASSERT_TRUE(publisher.submit("held", "0", labelled("held")));
        ASSERT_TRUE(outlet.wait_until_holding()) << c.what;
        for (const Submission& s : c.submissions) {
            EXPECT_EQ(publisher.submit(s.topic, s.value, labelled(s.topic)), s.accepted)
                << c.what << ": " << s.topic << " " << s.value;
        }
        EXPECT_EQ(publisher.dropped(), c.dropped) << c.what;
        if (c.before_release > 0) {
            EXPECT_TRUE(outlet.wait_for(
                [&](const std::vector<std::string>& handed_on) {
                    return handed_on.size() >= c.before_release;
                },
                30s))
                << c.what;
        }
        outlet.release();
        ASSERT_TRUE(publisher.flush(30s)) << c.what;
        EXPECT_EQ(outlet.handed_on(), c.handed_on) << c.what;
    }
}

TEST(Publisher, AStuckScriptHoldsUpOnlyItsOwnTopic) {
    Outlet outlet;
    converter::Publisher publisher(outlet.publish(), outlet.failure());
    const auto start = Clock::now();
    ASSERT_TRUE(publisher.submit("stuck", "1", endless));
    ASSERT_TRUE(publisher.submit("quick", "21", "value * 2"));
    ASSERT_TRUE(outlet.wait_for(
        [](const std::vector<std::string>& handed_on) { return !handed_on.empty(); }, 30s));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(outlet.handed_on(), std::vector<std::string>{"quick=42"});
    EXPECT_LT(waited, converter::conversion_time_limit);

    // The stuck topic itself comes out at its time limit, its next value after it.
    ASSERT_TRUE(publisher.submit("stuck", "2", "value"));
    ASSERT_TRUE(publisher.flush(30s));
    EXPECT_EQ(outlet.handed_on(),
              (std::vector<std::string>{"quick=42", "stuck=" + std::string(converter::timeout_text),
                                        "stuck=2"}));
}

// Both threads in an endless script, more values waiting: the end drops what waits and
// what the scripts come back with, and leaves no worker process behind.
TEST(Publisher, EndsCleanlyWithWorkPending) {
    const std::map<pid_t, std::string> before = children();
    Outlet outlet;
    {
        converter::Publisher publisher(outlet.publish(), outlet.failure());
        ASSERT_TRUE(publisher.submit("stuck 1", "1", endless));
        ASSERT_TRUE(publisher.submit("stuck 2", "1", endless));
        for (int i = 0; i < 50; ++i) {
            const std::string topic = "waiting " + std::to_string(i);
            ASSERT_TRUE(publisher.submit(topic, "1", labelled(topic)));
        }
        // A worker process for each thread: both are in their scripts.
        const auto deadline = Clock::now() + 30s;
        while (children().size() < before.size() + 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(children().size(), before.size() + 2);
    }
    EXPECT_EQ(children(), before);
    EXPECT_EQ(outlet.handed_on(), std::vector<std::string>{});
}

}  // namespace
