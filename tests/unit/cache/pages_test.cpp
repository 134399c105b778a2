// The paged reads: a device's parameters in bounded pages, and the parameters a command
// topic addresses. Both must give exactly what the registry's whole-device walk gives, in
// its order, without touching the registry's lists; a locked file fails them after the
// busy timeout with a log line, never an exception.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/database.hpp"
#include "lock_holder.hpp"
#include "support.hpp"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

Parameter make_parameter(const std::string& device, const std::string& name,
                         std::uint32_t instance) {
    Parameter p;
    p.name = name;
    p.instance = instance;
    p.object_type = 2;
    p.object_name = "analog-value";
    p.tag = "real";
    p.property = 85;
    p.topic_out = "/devices/" + device + "/controls/" + name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

std::vector<std::string> names(const std::vector<Parameter>& list) {
    std::vector<std::string> out;
    for (const Parameter& p : list) out.push_back(p.name);
    return out;
}

using Targets = std::vector<std::pair<std::uint32_t, Parameter>>;

std::vector<std::string> target_names(const Targets& list) {
    std::vector<std::string> out;
    for (const auto& [device, p] : list) out.push_back(std::to_string(device) + ":" + p.name);
    return out;
}

// Devices 1 and 2 active, 3 inactive. The rows of the devices are interleaved, so that a
// device's row ids are not consecutive, and device 2's rows come first. Device 1 has six
// parameters: one with two converted topics, one read-only, one without a tag; the topic
// "/shared/on" addresses a parameter on every device, device 2's row first.
class PagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(db.create_database(path), 0);
        for (std::uint32_t id : {1u, 2u, 3u}) db.insert(id, false, "dev" + std::to_string(id));
        db.update(1, true, 1476, 260, DeviceAddress{});
        db.update(2, true, 480, 7, DeviceAddress{});

        Parameter shared2 = make_parameter("dev2", "shared", 50);
        shared2.topic_in = "/shared/on";
        db.insert(2, shared2);
        for (std::uint32_t i = 1; i <= 6; ++i) {
            Parameter p = make_parameter("dev1", "p" + std::to_string(i), i);
            if (i == 2) {
                p.topics = {{"/devices/dev1/controls/p2_f", "value * 9 / 5 + 32"},
                            {"/devices/dev1/controls/p2_k", "value + 273.15"}};
            }
            if (i == 3) p.read_only = true;
            if (i == 4) p.tag.clear();
            if (i == 6) p.topic_in = "/shared/on";
            db.insert(1, p);
            db.insert(2, make_parameter("dev2", "q" + std::to_string(i), i));
        }
        Parameter shared3 = make_parameter("dev3", "shared", 50);
        shared3.topic_in = "/shared/on";
        db.insert(3, shared3);
        db.insert(3, make_parameter("dev3", "lonely", 1));
        log.take();
    }

    // What the registry's walk of device `id` gives, released again.
    std::vector<Parameter> whole_device(std::uint32_t id) {
        Device d;
        d.id = id;
        EXPECT_EQ(db.loadObjects(d), 0);
        std::vector<Parameter> out = d.parameters;
        db.releaseObjects(d);
        log.take();
        return out;
    }

    // What the write thread's walk (active devices, then each one's parameters) meets.
    Targets walked_targets(const std::string& topic) {
        Targets out;
        EXPECT_EQ(db.loadDevices(DeviceFilter::Active), 0);
        for (Device& d : db.active_devices) {
            db.loadObjects(d);
            for (const Parameter& p : d.parameters) {
                if (p.topic_in == topic) out.emplace_back(d.id, p);
            }
            db.releaseObjects(d);
        }
        db.releaseDevices(DeviceFilter::Active);
        log.take();
        return out;
    }

    test_support::TempDir dir;
    std::string path = dir.file("cache.db");
    test_support::RecordedLogger log{"cache"};
    DatabaseBacnet db;
};

TEST_F(PagesTest, PagesFollowTheRowIdsOfTheDevice) {
    const std::vector<Parameter> all = whole_device(1);
    ASSERT_EQ(all.size(), 6u);
    const std::int32_t last = all.back().id;
    struct Case {
        const char* what;
        std::uint32_t device;
        std::int32_t after_id;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"first page", 1, 0, 2, {"p1", "p2"}},
        {"an id below every row", 1, -1, 2, {"p1", "p2"}},
        {"after the second", 1, all[1].id, 2, {"p3", "p4"}},
        {"after a row id of another device", 1, all[1].id + 1, 2, {"p3", "p4"}},
        {"a page that holds the rest exactly", 1, all[3].id, 2, {"p5", "p6"}},
        {"a page larger than the rest", 1, all[3].id, 100, {"p5", "p6"}},
        {"past the last row", 1, last, 10, {}},
        {"limit 0", 1, 0, 0, {}},
        {"the largest limit", 1, 0, SIZE_MAX, {"p1", "p2", "p3", "p4", "p5", "p6"}},
        {"an inactive device is read like any other", 3, 0, 10, {"shared", "lonely"}},
        {"an unknown device", 99, 0, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Parameter> out;
        EXPECT_EQ(db.readParameters(c.device, c.after_id, c.limit, out), 0);
        EXPECT_THAT(names(out), ElementsAreArray(c.expected));
    }
    // Nothing logged, no list loaded, no use taken.
    EXPECT_THAT(log.take(), IsEmpty());
    EXPECT_THAT(db.all_devices, IsEmpty());
    EXPECT_THAT(db.active_devices, IsEmpty());
}

// Walked page by page with any page size, every device gives exactly the registry's whole
// list: the same records (converted topics, NULL tag, read-only flag) in the same order,
// appended after what the caller already had.
TEST_F(PagesTest, AWalkInPagesGivesWhatLoadObjectsGives) {
    for (std::uint32_t device : {1u, 2u, 3u}) {
        const std::vector<Parameter> all = whole_device(device);
        ASSERT_FALSE(all.empty());
        for (std::size_t limit : {1u, 2u, 4u, 6u, 7u, 1000u}) {
            SCOPED_TRACE("device " + std::to_string(device) + ", pages of " +
                         std::to_string(limit));
            std::vector<Parameter> walked(1);  // a record of the caller's, kept in front
            std::int32_t after = 0;
            int pages = 0;
            for (;;) {
                const std::size_t before = walked.size();
                ASSERT_EQ(db.readParameters(device, after, limit, walked), 0);
                ASSERT_LE(walked.size() - before, limit);
                if (walked.size() == before) break;
                after = walked.back().id;
                ASSERT_LT(++pages, 100) << "the walk does not end";
            }
            ASSERT_EQ(walked.front(), Parameter{});
            walked.erase(walked.begin());
            EXPECT_EQ(walked, all);
        }
    }
    const std::vector<Parameter> page = [&] {
        std::vector<Parameter> out;
        EXPECT_EQ(db.readParameters(1, 0, 6, out), 0);
        return out;
    }();
    ASSERT_EQ(page.size(), 6u);
    EXPECT_TRUE(page[1].topic_out.empty());
    EXPECT_EQ(page[1].topics,
              (std::vector<ConvertedTopic>{{"/devices/dev1/controls/p2_f", "value * 9 / 5 + 32"},
                                           {"/devices/dev1/controls/p2_k", "value + 273.15"}}));
    EXPECT_TRUE(page[2].read_only);
    EXPECT_EQ(page[3].tag, "");
    EXPECT_EQ(page[0].topic_in, "/devices/dev1/controls/p1/on");
    EXPECT_EQ(page[0].topic_error, "/devices/dev1/controls/p1/meta/error");
}

TEST_F(PagesTest, CommandTargetsAreTheWriteThreadsMatchesInItsOrder) {
    struct Case {
        const char* what;
        std::string topic;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one topic on two active devices, the later device's row first; the inactive "
         "device's is left out",
         "/shared/on",
         {"1:p6", "2:shared"}},
        {"a parameter with converted topics", "/devices/dev1/controls/p2/on", {"1:p2"}},
        {"a read-only parameter is still a target", "/devices/dev1/controls/p3/on", {"1:p3"}},
        {"the other active device", "/devices/dev2/controls/q4/on", {"2:q4"}},
        {"only on the inactive device", "/devices/dev3/controls/lonely/on", {}},
        {"a value topic is no command topic", "/devices/dev1/controls/p1", {}},
        {"an unknown topic", "/nowhere/on", {}},
        {"the empty topic", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Targets out;
        EXPECT_EQ(db.readCommandTargets(c.topic, out), 0);
        EXPECT_THAT(target_names(out), ElementsAreArray(c.expected));
        EXPECT_EQ(out, walked_targets(c.topic));
    }
    Targets out;
    ASSERT_EQ(db.readCommandTargets("/devices/dev1/controls/p2/on", out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.topics.size(), 2u);
    EXPECT_THAT(log.take(), IsEmpty());

    // A device that turns active becomes a target, in its place; appended to what was there.
    db.update(3, true, 50, 1, DeviceAddress{});
    ASSERT_EQ(db.readCommandTargets("/shared/on", out), 0);
    EXPECT_THAT(target_names(out), ElementsAre("1:p2", "1:p6", "2:shared", "3:shared"));
}

// The pages of a large device are range reads of an index: the look-ups do not scan.
TEST_F(PagesTest, TheReadsUseTheirIndexes) {
    const auto plan = [&](const std::string& sql) {
        std::string text;
        for (const auto& row : test_support::query_rows(path, "EXPLAIN QUERY PLAN " + sql)) {
            text += row.back().value_or("") + "\n";
        }
        return text;
    };
    EXPECT_THAT(
        plan("SELECT * FROM objects AS o WHERE o.device = 1 AND o.id > 3 ORDER BY o.id "
             "LIMIT 2"),
        AllOf(HasSubstr("objects_device (device=? AND rowid>?)"), Not(HasSubstr("TEMP B-TREE"))));
    EXPECT_THAT(plan("SELECT * FROM objects AS o JOIN devices AS d ON d.id = o.device WHERE "
                     "d.active = true AND o.topic_in = 'x' ORDER BY d.id, o.id"),
                HasSubstr("objects_topic_in (topic_in=?)"));
}

// With another program's exclusive lock on the file, both reads wait out the busy timeout,
// then fail with -1 and an error line, appending nothing; once the lock is gone they work.
TEST_F(PagesTest, ALockedFileFailsTheReadsAfterTheBusyTimeout) {
    constexpr auto kTimeout = 200ms;
    db.set_busy_timeout(kTimeout);
    struct Case {
        const char* what;
        std::function<int(std::size_t&)> read;  // the call; the size of what it appended
        const char* error;
    };
    const Case cases[] = {
        {"readParameters",
         [&](std::size_t& n) {
             std::vector<Parameter> out;
             const int rc = db.readParameters(1, 0, 2, out);
             n = out.size();
             return rc;
         },
         "error readParameters error: "},
        {"readCommandTargets",
         [&](std::size_t& n) {
             Targets out;
             const int rc = db.readCommandTargets("/shared/on", out);
             n = out.size();
             return rc;
         },
         "error readCommandTargets error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t appended = 99;
        {
            test_support::LockHolder holder(path, {.hold = 30s});
            ASSERT_TRUE(holder.locked());
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(c.read(appended), -1);
            EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
            EXPECT_EQ(appended, 0u);
            EXPECT_THAT(log.take(), ElementsAre(StartsWith(c.error)));
        }
        EXPECT_EQ(c.read(appended), 0);
        EXPECT_EQ(appended, 2u);
        EXPECT_THAT(log.take(), IsEmpty());
    }
}

// The poll thread's pages and the write thread's look-ups at once on the one connection,
// for a bounded number of rounds: every read is whole and right.
TEST_F(PagesTest, PollAndWriteThreadsReadAtOnce) {
    constexpr int kRounds = 300;
    const std::vector<Parameter> device1 = whole_device(1);
    const Targets shared = walked_targets("/shared/on");
    std::atomic<int> bad{0};
    std::thread poll([&] {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<Parameter> walked;
            std::int32_t after = 0;
            for (std::size_t before = 0;; before = walked.size()) {
                if (db.readParameters(1, after, 4, walked) != 0) ++bad;
                if (walked.size() == before) break;
                after = walked.back().id;
            }
            if (walked != device1) ++bad;
        }
    });
    std::thread write([&] {
        for (int round = 0; round < kRounds; ++round) {
            Targets out;
            if (db.readCommandTargets("/shared/on", out) != 0 || out != shared) ++bad;
        }
    });
    poll.join();
    write.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(PagesTest, WithoutAnOpenCacheBothReadsFail) {
    DatabaseBacnet closed;
    std::vector<Parameter> parameters;
    Targets targets;
    EXPECT_EQ(closed.readParameters(1, 0, 10, parameters), -1);
    EXPECT_EQ(closed.readCommandTargets("/shared/on", targets), -1);
    EXPECT_THAT(parameters, IsEmpty());
    EXPECT_THAT(targets, IsEmpty());
    EXPECT_THAT(log.take(), ElementsAre(StartsWith("error readParameters error: "),
                                        StartsWith("error readCommandTargets error: ")));
}

}  // namespace
