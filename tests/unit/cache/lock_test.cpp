// The registry while another program locks the cache file: a short lock only delays the
// loads; a long one fails them, but every load still pairs with its release, no list is
// freed or refilled under a user, and the next load after the lock reads the cache afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/database.hpp"
#include "lock_holder.hpp"
#include "support.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

Parameter make_parameter(const std::string& name, std::uint32_t instance) {
    Parameter p;
    p.name = name;
    p.instance = instance;
    p.object_type = 2;
    p.object_name = "analog-value";
    p.tag = "real";
    p.property = 85;
    p.topic_out = "/devices/d/controls/" + name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

std::vector<std::uint32_t> ids(const std::vector<Device>& list) {
    std::vector<std::uint32_t> out;
    for (const Device& d : list) out.push_back(d.id);
    return out;
}

// Devices 1 and 2 active with three parameters each, device 3 inactive without any.
class LockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(db.create_database(path), 0);
        for (std::uint32_t id : {1u, 2u, 3u}) db.insert(id, false, "dev" + std::to_string(id));
        db.update(1, true, 1476, 260, DeviceAddress{});
        db.update(2, true, 480, 7, DeviceAddress{});
        for (std::int32_t device : {1, 2}) {
            for (std::uint32_t i = 1; i <= 3; ++i) {
                db.insert(device, make_parameter("p" + std::to_string(i), i));
            }
        }
        log.take();
    }

    test_support::TempDir dir;
    std::string path = dir.file("cache.db");
    test_support::RecordedLogger log{"cache"};
    DatabaseBacnet db;
};

// With the connection's own busy timeout (no set_busy_timeout): every kind of statement
// waits out a lock of a fraction of a second instead of failing at once.
TEST_F(LockTest, ALockShorterThanTheBusyTimeoutOnlyDelays) {
    ASSERT_EQ(db.loadDevices(DeviceFilter::All), 0);
    Device& first = db.all_devices.at(0);
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"loadDevices",
         [&] {
             EXPECT_EQ(db.loadDevices(DeviceFilter::Active), 0);
             EXPECT_THAT(ids(db.active_devices), ElementsAre(1u, 2u));
             db.releaseDevices(DeviceFilter::Active);
         }},
        {"loadObjects",
         [&] {
             EXPECT_EQ(db.loadObjects(first), 0);
             EXPECT_EQ(first.parameters.size(), 3u);
             db.releaseObjects(first);
         }},
        {"countObjects", [&] { EXPECT_EQ(db.countObjects(first), 3); }},
        {"update(devices)",
         [&] {
             db.update(3, true, 50, 1, DeviceAddress{});
             EXPECT_EQ(test_support::query_rows(path, "SELECT active FROM devices WHERE id = 3")
                           .at(0)
                           .at(0),
                       "1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::LockHolder holder(path, {.hold = 300ms});
        ASSERT_TRUE(holder.locked());
        c.run();
        for (const std::string& line : log.take()) EXPECT_THAT(line, StartsWith("info")) << line;
    }
    db.releaseDevices(DeviceFilter::All);
}

// The poll and the write thread's pattern (load, walk, release, whatever the load said)
// through a lock that outlasts the busy timeout, and a device that turns active meanwhile.
TEST_F(LockTest, ALongLockFailsTheDeviceLoadButTheUsesStayPaired) {
    db.set_busy_timeout(50ms);
    {
        test_support::LockHolder holder(path, {.hold = 30s});
        ASSERT_TRUE(holder.locked());
        for (int cycle = 0; cycle < 2; ++cycle) {
            SCOPED_TRACE(cycle);
            EXPECT_EQ(db.loadDevices(DeviceFilter::Active), -1);  // the poll thread
            EXPECT_EQ(db.loadDevices(DeviceFilter::Active), 0);   // the write thread shares it
            EXPECT_THAT(db.active_devices, IsEmpty());
            db.releaseDevices(DeviceFilter::Active);
            db.releaseDevices(DeviceFilter::Active);
            EXPECT_THAT(
                log.take(),
                ElementsAre(StartsWith("error loadDevices error : "),
                            "info Устройства уже загружены [2]",
                            "info АКТИВНЫЕ устройства используются, удаление невозможно [1]",
                            "info АКТИВНЫЕ устройства удалены [0]"));
        }
    }
    db.update(3, true, 50, 1, DeviceAddress{});
    EXPECT_EQ(db.loadDevices(DeviceFilter::Active), 0);
    EXPECT_THAT(ids(db.active_devices), ElementsAre(1u, 2u, 3u));
    db.releaseDevices(DeviceFilter::Active);
    EXPECT_THAT(db.active_devices, IsEmpty());
    EXPECT_THAT(log.take(), ElementsAre("info АКТИВНЫЕ устройства загружены [1] в количестве 3",
                                        "info АКТИВНЫЕ устройства удалены [0]"));
}

TEST_F(LockTest, ALongLockFailsTheParameterLoadButTheUsesStayPaired) {
    db.set_busy_timeout(50ms);
    ASSERT_EQ(db.loadDevices(DeviceFilter::Active), 0);
    Device& d = db.active_devices.at(0);
    log.take();
    {
        test_support::LockHolder holder(path, {.hold = 30s});
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(db.loadObjects(d), -1);
        // Not read again while its first user holds the empty list.
        EXPECT_EQ(db.loadObjects(d), 0);
        EXPECT_THAT(d.parameters, IsEmpty());
        db.releaseObjects(d);
        db.releaseObjects(d);
        EXPECT_THAT(log.take(),
                    ElementsAre(StartsWith("error loadObjects error: "),
                                "info Объекты устройства 1 уже загружены",
                                "info Oбъекты устройства 1 используются, удаление невозможно",
                                "info Oбъекты устройства 1 удалены"));
    }
    EXPECT_EQ(db.loadObjects(d), 0);
    EXPECT_EQ(d.parameters.size(), 3u);
    db.releaseObjects(d);
    EXPECT_THAT(d.parameters, IsEmpty());
    db.releaseDevices(DeviceFilter::Active);
}

// Both engine threads at full speed while another process takes and drops its lock over
// and over: every walk sees either nothing or whole, intact lists, whether its load failed,
// shared a list or read it; once the lock is gone the counts are back at zero.
TEST_F(LockTest, EngineThreadsThroughAFlickeringLockNeverLoseTheirLists) {
    db.set_busy_timeout(5ms);
    std::atomic<bool> stop{false};
    std::atomic<int> bad_walks{0};
    std::atomic<int> failed_loads{0};
    std::atomic<int> good_walks{0};
    const auto engine_thread = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;  // a bound, never reached
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            if (db.loadDevices(DeviceFilter::Active) != 0) ++failed_loads;
            for (Device& d : db.active_devices) {
                if (d.name != "dev" + std::to_string(d.id) || (d.id != 1 && d.id != 2)) ++bad_walks;
                if (db.loadObjects(d) != 0) ++failed_loads;
                std::size_t walked = 0;
                for (const Parameter& p : d.parameters) {
                    walked += p.topic_in == "/devices/d/controls/" + p.name + "/on" ? 1 : 0;
                }
                if (walked != d.parameters.size() || (walked != 0 && walked != 3)) ++bad_walks;
                if (walked == 3) ++good_walks;
                db.releaseObjects(d);
            }
            db.releaseDevices(DeviceFilter::Active);
        }
    };
    {
        test_support::LockHolder holder(path, {.hold = 30ms, .gap = 15ms, .times = 25});
        ASSERT_TRUE(holder.locked());
        std::thread poll(engine_thread);
        std::thread write(engine_thread);
        holder.wait();
        stop = true;
        poll.join();
        write.join();
    }
    EXPECT_EQ(bad_walks.load(), 0);
    EXPECT_GT(failed_loads.load(), 0) << "the lock never made a load fail";
    EXPECT_GT(good_walks.load(), 0) << "no load got through between the locks";
    EXPECT_THAT(db.active_devices, IsEmpty());
    const auto lines = log.take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("warning", 0) == 0; }),
              0)
        << "a release found no use to give back";
    ASSERT_EQ(db.loadDevices(DeviceFilter::Active), 0);
    EXPECT_THAT(ids(db.active_devices), ElementsAre(1u, 2u));
    db.releaseDevices(DeviceFilter::Active);
    EXPECT_THAT(log.take(), ElementsAre("info АКТИВНЫЕ устройства загружены [1] в количестве 2",
                                        "info АКТИВНЫЕ устройства удалены [0]"));
}

}  // namespace
