#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/database.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

Parameter make_parameter(const std::string& name, std::uint32_t instance,
                         std::uint32_t object_type = 2) {
    Parameter p;
    p.name = name;
    p.instance = instance;
    p.object_type = object_type;
    p.object_name = "analog-value";
    p.tag = "real";
    p.read_only = true;
    p.property = 85;
    p.topic_out = "/devices/d/controls/" + name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(db.create_database(path), 0); }

    // A second, independent connection sees only what has been committed.
    test_support::Rows rows(const std::string& sql) const {
        return test_support::query_rows(path, sql);
    }
    std::string one(const std::string& sql) const { return *rows(sql).at(0).at(0); }

    test_support::TempDir dir;
    std::string path = dir.file("cache.db");
    test_support::RecordedLogger log{"cache"};
    DatabaseBacnet db;
};

TEST_F(CacheTest, ADeviceIdIsInsertedOnceAndTheFirstRowWins) {
    db.insert(7u, false, "first");
    DeviceAddress address;
    db.update(7, true, 480, 260, address);
    db.insert(7u, false, "second");
    EXPECT_EQ(
        rows("SELECT id, active, name, max_apdu, vendor FROM devices"),
        (std::vector<std::vector<std::optional<std::string>>>{{"7", "1", "first", "480", "260"}}));
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(CacheTest, ParameterIdentityIsDeviceInstanceTypeAndName) {
    Parameter converted = make_parameter("t", 1);
    converted.topics = {{"/devices/d/controls/t_f", "value * 2"}};
    db.insert(1, converted);
    db.insert(1, converted);                        // same identity: nothing, no second topic row
    db.insert(1, make_parameter("t", 1, 3));        // other object type
    db.insert(1, make_parameter("t", 2));           // other instance
    db.insert(2, make_parameter("t", 1));           // other device
    db.insert(1, make_parameter("other-name", 1));  // other name
    EXPECT_EQ(one("SELECT COUNT(*) FROM objects"), "5");
    EXPECT_EQ(one("SELECT COUNT(*) FROM topics_out"), "1");
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(CacheTest, NullRulesForTagTopicsAndConverters) {
    Parameter plain = make_parameter("plain", 1);
    plain.tag.clear();
    db.insert(1, plain);

    Parameter converted = make_parameter("conv", 2);
    converted.read_only = false;
    converted.topics = {{"/devices/d/controls/conv_a", ""},
                        {"", "dropped: empty topic"},
                        {"/devices/d/controls/conv_b", "value + 1"}};
    db.insert(1, converted);

    using Row = std::vector<std::optional<std::string>>;
    EXPECT_EQ(rows("SELECT name, tag, read_only, topic_out FROM objects ORDER BY id"),
              (std::vector<Row>{{"plain", std::nullopt, "1", "/devices/d/controls/plain"},
                                {"conv", "real", "0", std::nullopt}}));
    EXPECT_EQ(rows("SELECT o.name, t.topic, t.converter_read, typeof(t.converter_read) FROM "
                   "topics_out t JOIN objects o ON o.id = t.object_id ORDER BY t.rowid"),
              (std::vector<Row>{{"conv", "/devices/d/controls/conv_a", "", "text"},
                                {"conv", "/devices/d/controls/conv_b", "value + 1", "text"}}));
}

TEST_F(CacheTest, UnsignedValuesAreStoredAsNonNegativeIntegers) {
    Parameter p = make_parameter("big", 4000000000u, 4000000001u);
    p.property = 4000000002u;
    db.insert(-5, p);
    db.insert(4294967295u, false, "max id");
    DeviceAddress address;
    db.update(4294967295u, true, 4294967294u, 65535, address);
    EXPECT_EQ(
        rows("SELECT device, instance, object_type, property, typeof(instance) FROM objects").at(0),
        (std::vector<std::optional<std::string>>{"-5", "4000000000", "4000000001", "4000000002",
                                                 "integer"}));
    EXPECT_EQ(one("SELECT id || ' ' || max_apdu || ' ' || vendor FROM devices"),
              "4294967295 4294967294 65535");
}

TEST_F(CacheTest, UpdateStoresTheSourceAddressAsBlobs) {
    db.insert(10u, false, "local");
    db.insert(20u, false, "routed");

    DeviceAddress local;
    local.mac_len = 6;
    local.mac = {10, 78, 0, 11, 0xBA, 0xC0, 0xFF};
    db.update(10, true, 1476, 999, local);

    DeviceAddress routed;
    routed.mac_len = 6;
    routed.mac = {10, 78, 0, 1, 0xBA, 0xC0};
    routed.net = 5;
    routed.len = 2;
    routed.adr = {0x12, 0x34, 0xEE};
    db.update(20, true, 480, 7, routed);
    db.update(30, true, 1, 1, routed);  // no such device: nothing, nothing logged

    using Row = std::vector<std::optional<std::string>>;
    EXPECT_EQ(rows("SELECT id, active, net, hex(adr), typeof(adr), adr_len, hex(mac), mac_len "
                   "FROM devices ORDER BY id"),
              (std::vector<Row>{{"10", "1", "0", "", "blob", "0", "0A4E000BBAC0", "6"},
                                {"20", "1", "5", "1234", "blob", "2", "0A4E0001BAC0", "6"}}));
    EXPECT_EQ(one("SELECT name FROM devices WHERE id = 20"), "routed");
    EXPECT_THAT(log.take(), IsEmpty());
}

TEST_F(CacheTest, AnIAmThatChangesNothingWritesNothing) {
    db.insert(10u, false, "local");
    DeviceAddress local;
    local.mac_len = 6;
    local.mac = {10, 78, 0, 11, 0xBA, 0xC0};
    db.update(10, true, 1476, 999, local);
    // A reader's lock makes any write fail at once (no busy timeout): the repeated I-Am,
    // and one from a device the cache does not know, must not even try.
    SQLite::Database reader(path, SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM devices").getInt(), 1);
    db.update(10, true, 1476, 999, local);
    db.update(11, true, 1476, 999, local);
    EXPECT_THAT(log.take(), IsEmpty());
    // Anything that differs is written (and here fails on the lock, which shows it tried).
    const auto changed = [&](auto change) {
        DeviceAddress a = local;
        bool active = true;
        std::uint32_t max_apdu = 1476;
        std::uint16_t vendor = 999;
        change(a, active, max_apdu, vendor);
        db.update(10, active, max_apdu, vendor, a);
        return log.take().size();
    };
    EXPECT_EQ(changed([](auto&, bool& active, auto&, auto&) { active = false; }), 1u);
    EXPECT_EQ(changed([](auto&, auto&, std::uint32_t& m, auto&) { m = 480; }), 1u);
    EXPECT_EQ(changed([](auto&, auto&, auto&, std::uint16_t& v) { v = 7; }), 1u);
    EXPECT_EQ(changed([](DeviceAddress& a, auto&, auto&, auto&) { a.mac[3] = 12; }), 1u);
    EXPECT_EQ(changed([](DeviceAddress& a, auto&, auto&, auto&) { a.net = 5; }), 1u);
    EXPECT_EQ(changed([](DeviceAddress& a, auto&, auto&, auto&) { a.len = 1; }), 1u);
    reader.exec("COMMIT");
    EXPECT_EQ(one("SELECT max_apdu FROM devices WHERE id = 10"), "1476");
}

TEST_F(CacheTest, CountObjectsCountsTheRowsOfOneDevice) {
    db.insert(1, make_parameter("a", 1));
    db.insert(1, make_parameter("b", 2));
    db.insert(2, make_parameter("a", 1));
    Device device;
    device.id = 1;
    EXPECT_EQ(db.countObjects(device), 2);
    device.id = 3;
    EXPECT_EQ(db.countObjects(device), 0);
}

TEST(CacheFailures, ReportedWithTheirMessages) {
    test_support::TempDir dir;
    test_support::RecordedLogger log{"cache"};
    DatabaseBacnet db;
    Device device;
    device.id = 1;

    // Nothing open yet: every operation fails without throwing.
    EXPECT_EQ(db.countObjects(device), -1);
    db.insert(1u, false, "x");
    db.insert(1, make_parameter("x", 1));
    db.update(1, true, 1, 1, DeviceAddress{});
    EXPECT_THAT(log.take(), ElementsAre(StartsWith("error countObjects error: "),
                                        StartsWith("error insert(device) error: "),
                                        StartsWith("error insert(parameter) error: "),
                                        StartsWith("error update(devices) error: ")));

    // A directory that does not exist.
    EXPECT_EQ(db.create_database(dir.file("missing/cache.db")), 1);
    EXPECT_THAT(log.take(), ElementsAre(StartsWith("error create_database error: ")));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // A good cache, then a file that is not a database: the new connection stays in place
    // and its queries fail.
    ASSERT_EQ(db.create_database(dir.file("good.db")), 0);
    db.insert(1, make_parameter("x", 1));
    EXPECT_EQ(db.countObjects(device), 1);
    { std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x'); }
    EXPECT_EQ(db.create_database(dir.file("garbage.db")), 1);
    EXPECT_THAT(log.take(), ElementsAre(AllOf(StartsWith("error create_database error: "),
                                              HasSubstr("not a database"))));
    EXPECT_EQ(db.countObjects(device), -1);
    EXPECT_THAT(log.take(), ElementsAre(StartsWith("error countObjects error: ")));

    // The old connection is kept when the new one cannot even be opened.
    ASSERT_EQ(db.create_database(dir.file("good.db")), 0);
    EXPECT_EQ(db.create_database(dir.file("missing/cache.db")), 1);
    EXPECT_EQ(db.countObjects(device), 1);
}

TEST(CacheFailures, AnOldCacheThatCannotTakeTheIndexesIsUsedWithoutThem) {
    test_support::TempDir dir;
    const std::string path = dir.file("old.db");
    Device device;
    device.id = 1;
    {
        // A file of an earlier build: the tables and a parameter, no indexes.
        DatabaseBacnet earlier;
        ASSERT_EQ(earlier.create_database(path), 0);
        earlier.insert(1, make_parameter("x", 1));
        SQLite::Database raw(path, SQLite::OPEN_READWRITE);
        raw.exec(
            "DROP INDEX objects_identity; DROP INDEX topics_out_object; DROP INDEX objects_device; "
            "DROP INDEX objects_topic_in;");
    }
    const auto count_indexes = [&] {
        return test_support::query_rows(path,
                                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'")
            .at(0)
            .at(0)
            .value_or("");
    };
    ASSERT_EQ(count_indexes(), "0");

    // Opened read-only (as a file in a directory that has become read-only is): the
    // tables exist, so only the indexes would write. One warning, and the cache works.
    test_support::RecordedLogger log{"cache"};
    DatabaseBacnet db;
    EXPECT_EQ(db.create_database("file:" + path + "?mode=ro"), 0);
    EXPECT_THAT(log.take(), ElementsAre(AllOf(StartsWith("warning create_database: no index: "),
                                              HasSubstr("readonly"))));
    EXPECT_EQ(db.countObjects(device), 1);
    EXPECT_THAT(log.take(), IsEmpty());
    EXPECT_EQ(count_indexes(), "0");

    // Writable again: the indexes are made, silently.
    EXPECT_EQ(db.create_database(path), 0);
    EXPECT_THAT(log.take(), IsEmpty());
    EXPECT_EQ(count_indexes(), "4");
}

TEST_F(CacheTest, ABatchIsOneTransactionThatKeepsWhatWasWritten) {
    {
        DatabaseBacnet::Batch batch(db);
        db.insert(1u, false, "d");
        for (std::uint32_t i = 0; i < 50; ++i) {
            db.insert(1, make_parameter("p" + std::to_string(i), i));
        }
        db.insert(1, make_parameter("p0", 0));  // duplicates are still refused inside it
        EXPECT_EQ(one("SELECT COUNT(*) FROM objects"), "0");  // not committed yet
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM objects"), "50");
    EXPECT_EQ(one("SELECT COUNT(*) FROM devices"), "1");
    EXPECT_THAT(log.take(), IsEmpty());
}

// Someone reading the file (an operator's sqlite3) while the rebuild commits: the commit
// waits for the reader instead of leaving the rows in a transaction that never ends.
TEST_F(CacheTest, ABatchCommitWaitsForAReader) {
    SQLite::Database reader(path, SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM objects").getInt(), 0);  // holds its lock
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader.exec("COMMIT");
    });
    {
        DatabaseBacnet::Batch batch(db);
        db.insert(1, make_parameter("p", 1));
    }
    release.join();
    EXPECT_EQ(one("SELECT COUNT(*) FROM objects"), "1");
    EXPECT_THAT(log.take(), IsEmpty());
    db.insert(1, make_parameter("q", 2));  // and the connection is back in autocommit mode
    EXPECT_EQ(one("SELECT COUNT(*) FROM objects"), "2");
}

// The cache names every device and topic: a file the gateway makes is not for every local
// user, a file that was there before keeps the mode its owner gave it, and the journal
// follows the database.
TEST(CacheFiles, ANewCacheIsReadableByItsGroupAtMost) {
    test_support::TempDir dir;
    const auto mode = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
    };
    const std::string made = dir.file("made.db");
    const std::string kept = dir.file("kept.db");
    ASSERT_EQ(::close(::open(kept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    {
        DatabaseBacnet db;
        ASSERT_EQ(db.create_database(made), 0);
        EXPECT_EQ(mode(made) & ~0640u, 0u) << std::oct << mode(made);
        DatabaseBacnet::Batch batch(db);
        db.insert(1u, false, "d");
        EXPECT_EQ(mode(made + "-journal") & ~0640u, 0u) << std::oct << mode(made + "-journal");
    }
    DatabaseBacnet db;
    ASSERT_EQ(db.create_database(kept), 0);
    EXPECT_EQ(mode(kept), 0644u) << std::oct << mode(kept);
}

// Whoever owns the cache's directory cannot make a root gateway write elsewhere: a link or
// anything but a regular file of one link at the cache's name is refused, and nothing is
// written through it.
TEST(CacheFiles, WhatIsPlantedAtTheCachesNameIsRefused) {
    test_support::TempDir dir;
    test_support::TempDir elsewhere;
    const fs::path target = elsewhere.path() / "target";
    const fs::path cache = dir.path() / "quillon_eth0.db";
    struct Case {
        const char* what;
        void (*plant)(const fs::path& name, const fs::path& target);
        const char* reason;
    };
    const Case cases[] = {
        {"a symbolic link to a file",
         [](const fs::path& name, const fs::path& to) { fs::create_symlink(to, name); },
         "символическая ссылка"},
        {"a symbolic link to nothing",
         [](const fs::path& name, const fs::path& to) {
             fs::remove(to);
             fs::create_symlink(to, name);
         },
         "символическая ссылка"},
        {"a hard link",
         [](const fs::path& name, const fs::path& to) { fs::create_hard_link(to, name); },
         "жёсткие ссылки"},
        {"a FIFO", [](const fs::path& name, const fs::path&) { ::mkfifo(name.c_str(), 0600); },
         "это не обычный файл"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(cache, ec);
        { std::ofstream(target) << "root's file\n"; }
        const bool existed = std::string(c.what) != "a symbolic link to nothing";
        c.plant(cache, target);
        test_support::RecordedLogger log{"cache"};
        DatabaseBacnet db;
        EXPECT_EQ(db.create_database(cache.string()), 1);
        EXPECT_THAT(
            log.take(),
            ElementsAre(AllOf(StartsWith("error create_database error: " + cache.string() + ": "),
                              HasSubstr(c.reason))));
        if (existed) {
            std::ifstream in(target);
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "root's file");
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// Root building the cache in the service's directory (the gateway run by hand) leaves a
// file the service can open; its rollback journal follows the database's owner.
TEST(CacheFiles, RootBuildsTheCacheInTheServicesDirectoryForTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for an operator";
    test_support::TempDir dir;
    constexpr uid_t kService = 65534;
    ASSERT_EQ(::chown(dir.path().c_str(), kService, kService), 0);
    const std::string path = dir.file("quillon_eth0.db");
    const auto owner = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_uid : ~uid_t{0};
    };
    DatabaseBacnet db;
    ASSERT_EQ(db.create_database(path), 0);
    EXPECT_EQ(owner(path), kService);
    DatabaseBacnet::Batch batch(db);
    db.insert(1u, false, "d");
    EXPECT_EQ(owner(path + "-journal"), kService);
}

// A build that loses rows says so, so that its cache is not served: a failed insert (here
// a hook that refuses every parameter, as a full disk would), a batch without a connection.
// After the first failure the batch's other inserts are skipped without a message each.
// remove_database throws the file away and a new create_database starts a clean build.
TEST_F(CacheTest, AFailedBuildIsReportedAndItsFileCanBeRemoved) {
    EXPECT_FALSE(db.build_failed());
    {
        SQLite::Database hook(path, SQLite::OPEN_READWRITE);
        hook.exec(
            "CREATE TRIGGER full BEFORE INSERT ON objects BEGIN SELECT RAISE(FAIL, 'database or "
            "disk is full'); END;");
    }
    {
        DatabaseBacnet::Batch batch(db);
        db.insert(1u, false, "d");
        for (std::uint32_t i = 0; i < 20; ++i)
            db.insert(1, make_parameter("p" + std::to_string(i), i));
        db.insert(2u, false, "e");
    }
    EXPECT_TRUE(db.build_failed());
    EXPECT_THAT(log.take(), ElementsAre(AllOf(StartsWith("error insert(parameter) error: "),
                                              HasSubstr("full"))));
    EXPECT_EQ(one("SELECT COUNT(*) FROM devices"), "1");  // the rows before it stay

    { std::ofstream(path + "-journal") << "left by a crash"; }
    EXPECT_EQ(db.remove_database(path), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + "-journal"));
    EXPECT_FALSE(db.build_failed());
    Device device;
    device.id = 1;
    EXPECT_EQ(db.countObjects(device), -1);  // no connection any more
    log.take();

    // A fresh build succeeds.
    ASSERT_EQ(db.create_database(path), 0);
    {
        DatabaseBacnet::Batch batch(db);
        db.insert(1u, false, "d");
        db.insert(1, make_parameter("p", 1));
    }
    EXPECT_FALSE(db.build_failed());
    EXPECT_EQ(db.countObjects(device), 1);

    // Outside a batch every failure is still reported on its own.
    DatabaseBacnet closed;
    { DatabaseBacnet::Batch batch(closed); }
    EXPECT_TRUE(closed.build_failed());
    closed.insert(1u, false, "x");
    EXPECT_THAT(log.take(), ElementsAre(StartsWith("error insert(device) error: ")));
    // Removing a file that is not there is no failure.
    EXPECT_EQ(closed.remove_database(dir.file("never.db")), 0);
    EXPECT_FALSE(closed.build_failed());
}

TEST_F(CacheTest, DatabaseDescriptorsAreCloseOnExec) {
    DatabaseBacnet::Batch batch(db);  // keeps the rollback journal open as well
    db.insert(1u, false, "d");
    int seen = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target.string().rfind(dir.path().string(), 0) != 0) continue;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
        ++seen;
    }
    EXPECT_GE(seen, 2);  // the database and its journal
}

}  // namespace
