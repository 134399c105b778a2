// The log files as the data collector and the gateway open them in a directory that someone
// else may have prepared: nothing is written through a link or into anything but a regular
// file of one link, and root's new files go to the directory's owner.
#include "logging/owned_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "logging/append_file_sink.hpp"
#include "logging/logging.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What an account that owns the log directory can leave at the log's name.
struct Planted {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& target)> plant;
    const char* reason;
    bool target_exists;  // the target a write through the name would reach
};

const Planted kPlanted[] = {
    {"a symbolic link to a file",
     [](const fs::path& name, const fs::path& target) { fs::create_symlink(target, name); },
     "символическая ссылка", true},
    {"a symbolic link to nothing (a write would create it)",
     [](const fs::path& name, const fs::path& target) {
         fs::remove(target);
         fs::create_symlink(target, name);
     },
     "символическая ссылка", false},
    {"a hard link to a file",
     [](const fs::path& name, const fs::path& target) { fs::create_hard_link(target, name); },
     "жёсткие ссылки", true},
    {"a FIFO (a writer would wait for a reader)",
     [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); },
     "No such device or address", true},
};

class OwnedFile : public ::testing::Test {
  protected:
    void TearDown() override { spdlog::shutdown(); }

    void plant(const Planted& p, const fs::path& name) {
        for (const fs::path& f : {name, target_}) {
            std::error_code ec;
            fs::remove(f, ec);
        }
        { std::ofstream(target_) << "root's file\n"; }
        p.plant(name, target_);
    }
    void expect_untouched(const Planted& p) {
        if (p.target_exists) {
            EXPECT_EQ(read_all(target_), "root's file\n");
        } else {
            EXPECT_FALSE(fs::exists(target_));
        }
    }

    test_support::TempDir dir_;
    // Outside the log directory, as /etc/shadow would be.
    test_support::TempDir elsewhere_;
    fs::path target_ = elsewhere_.path() / "target";
    fs::path log_ = dir_.path() / "quillon_eth0.log";
    fs::path debug_ = dir_.path() / "quillon_debug_eth0.log";
};

TEST_F(OwnedFile, WhatIsPlantedAtALogsNameIsRefusedAndNothingIsWrittenThroughIt) {
    for (const Planted& p : kPlanted) {
        SCOPED_TRACE(p.what);
        // The helper itself, for appending and for truncating.
        for (const int flags : {O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC}) {
            plant(p, log_);
            std::string reason;
            const auto started = std::chrono::steady_clock::now();
            const support::UniqueFd fd =
                logging::open_owned_file(log_.string(), flags, 0640, reason);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
            EXPECT_FALSE(fd.valid());
            EXPECT_NE(reason.find(p.reason), std::string::npos) << reason;
            expect_untouched(p);
        }
        // The gateway's set-up, and the collector's on either of its files: refused with the
        // path and the reason, nothing registered.
        plant(p, log_);
        const auto gateway = logging::setup_gateway(log_.string());
        ASSERT_TRUE(gateway.has_value());
        EXPECT_NE(gateway->find(log_.string()), std::string::npos) << *gateway;
        EXPECT_NE(gateway->find(p.reason), std::string::npos) << *gateway;
        EXPECT_EQ(spdlog::get("main"), nullptr);
        for (const fs::path& planted_at : {log_, debug_}) {
            for (const fs::path& f : {log_, debug_}) fs::remove(f);
            plant(p, planted_at);
            const auto collector = logging::setup_collector(debug_.string(), log_.string());
            ASSERT_TRUE(collector.has_value()) << planted_at;
            EXPECT_NE(collector->find(planted_at.string()), std::string::npos) << *collector;
            EXPECT_EQ(spdlog::get("console"), nullptr);
            expect_untouched(p);
        }
        for (const fs::path& f : {log_, debug_}) {
            std::error_code ec;
            fs::remove(f, ec);
        }
    }
}

// A link planted at the name of the compressed generation while the sink runs (one
// generation kept, so that no shift renames it away first): the rotation neither truncates
// nor fills the file it points to, and says why it did not compress.
TEST_F(OwnedFile, ARotationWritesThroughNoPlantedGeneration) {
    std::string error;
    auto sink = logging::AppendFileSink::open(log_.string(), error,
                                              {.max_size = 16 * 1024, .generations = 1});
    ASSERT_NE(sink, nullptr) << error;
    auto logger = std::make_shared<spdlog::logger>("bacnet", sink);
    for (const Planted& p : kPlanted) {
        if (std::string(p.reason) == "No such device or address") continue;  // never read
        SCOPED_TRACE(p.what);
        plant(p, fs::path(log_.string() + ".1.gz"));
        const auto before = sink->rotations();
        ::testing::internal::CaptureStderr();
        while (sink->rotations() == before) logger->info("{}", std::string(100, 'x'));
        sink->finish_compression();
        const std::string reported = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(reported.find(p.reason), std::string::npos) << reported;
        expect_untouched(p);
        std::error_code ec;
        fs::remove(log_.string() + ".1.gz", ec);
    }
}

// The data collector writes into the gateway's log but never rotates it, however much it
// writes: the gateway (as its own user) and logrotate do. It follows their rotations.
TEST_F(OwnedFile, TheCollectorNeverRotatesTheGatewaysLog) {
    constexpr std::uint64_t kSmall = 16 * 1024;
    std::string error;
    logging::RotationPolicy collector_policy{.max_size = kSmall};
    collector_policy.rotate = false;
    auto collector = logging::AppendFileSink::open(log_.string(), error, collector_policy);
    ASSERT_NE(collector, nullptr) << error;
    auto collector_log = std::make_shared<spdlog::logger>("console", collector);
    for (int i = 0; i < 1000; ++i) collector_log->info("коллектор {}", std::string(100, 'c'));
    collector_log->flush();
    EXPECT_EQ(collector->rotations(), 0u);
    EXPECT_GT(fs::file_size(log_), 5 * kSmall);
    EXPECT_FALSE(fs::exists(log_.string() + ".1.gz"));
    EXPECT_FALSE(fs::exists(log_.string() + ".1.compressing"));

    // The gateway's sink rotates the full file at its next line; the collector's next line
    // after its flush lands in the fresh file.
    auto gateway = logging::AppendFileSink::open(log_.string(), error, {.max_size = kSmall});
    ASSERT_NE(gateway, nullptr) << error;
    auto gateway_log = std::make_shared<spdlog::logger>("main", gateway);
    while (gateway->rotations() == 0) gateway_log->info("шлюз {}", std::string(100, 'g'));
    gateway->finish_compression();
    gateway_log->flush();
    collector_log->flush();
    collector_log->info("после поворота");
    collector_log->flush();
    EXPECT_NE(read_all(log_).find("после поворота"), std::string::npos);
    EXPECT_EQ(collector->rotations(), 0u);
    EXPECT_TRUE(fs::exists(log_.string() + ".1.gz"));
}

#define REQUIRE_ROOT()                                                                    \
    if (::geteuid() != 0) {                                                               \
        GTEST_SKIP() << "needs root to stand for an operator in the service's directory"; \
    }

constexpr uid_t kService = 65534;  // nobody: any account other than root will do
constexpr gid_t kServiceGroup = 65534;

struct Owner {
    uid_t uid;
    gid_t gid;
};
Owner owner_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return {st.st_uid, st.st_gid};
}

// Root running the collector (or the gateway by hand) in the service's directory: the files
// it creates, fresh logs and compressed generations alike, are the service's, so the
// gateway can open them at its next start; a file that exists keeps its owner.
TEST_F(OwnedFile, RootCreatesFilesInTheServicesDirectoryForTheService) {
    REQUIRE_ROOT();
    ASSERT_EQ(::chown(dir_.path().c_str(), kService, kServiceGroup), 0);
    { std::ofstream(debug_) << "an earlier run's line\n"; }  // root's, from before
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(logging::setup_collector(debug_.string(), log_.string()), std::nullopt);
    spdlog::get("all")->info("строка");
    spdlog::shutdown();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(owner_of(log_).uid, kService);
    EXPECT_EQ(owner_of(log_).gid, kServiceGroup);
    EXPECT_EQ(owner_of(debug_).uid, 0u);  // not re-owned
    EXPECT_NE(read_all(log_).find("строка"), std::string::npos);

    // A rotation by root: the fresh file and the compressed generation go to the service.
    std::string error;
    auto sink = logging::AppendFileSink::open(debug_.string(), error, {.max_size = 16 * 1024});
    ASSERT_NE(sink, nullptr) << error;
    auto logger = std::make_shared<spdlog::logger>("file", sink);
    while (sink->rotations() == 0) logger->info("{}", std::string(100, 'x'));
    sink->finish_compression();
    EXPECT_EQ(owner_of(debug_).uid, kService);
    EXPECT_EQ(owner_of(debug_.string() + ".1.gz").uid, kService);
    EXPECT_EQ(owner_of(debug_.string() + ".1.gz").gid, kServiceGroup);

    // In root's own directory nothing is handed over.
    const fs::path own = elsewhere_.path() / "own.log";
    std::string reason;
    const support::UniqueFd fd =
        logging::open_owned_file(own.string(), O_WRONLY | O_CREAT | O_APPEND, 0640, reason);
    ASSERT_TRUE(fd.valid()) << reason;
    EXPECT_EQ(owner_of(own).uid, 0u);
}

}  // namespace
