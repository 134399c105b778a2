// Size rotation of the log files inside the process, beside logrotate's copytruncate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/append_file_sink.hpp"
#include "logging/logging.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kSmall = 64 * 1024;

const std::regex kDefaultLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[bacnet\] \[info\] строка (\d{7}) x+)");

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool gzip_accepts(const fs::path& file) {
    return std::system(("/bin/gzip -t '" + file.string() + "' 2>/dev/null").c_str()) == 0;
}

std::string gunzip(const fs::path& file) {
    const fs::path out = file.string() + ".out";
    EXPECT_EQ(
        std::system(("/bin/gzip -dc '" + file.string() + "' > '" + out.string() + "'").c_str()), 0);
    std::string text = read_all(out);
    fs::remove(out);
    return text;
}

std::vector<std::string> lines_in(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// File name -> size.
std::map<std::string, std::uintmax_t> listing(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        const auto size = entry.file_size(ec);
        if (!ec) files[entry.path().filename().string()] = size;
    }
    return files;
}

class Rotation : public ::testing::Test {
  protected:
    void TearDown() override {
        logger_.reset();
        sink_.reset();
        spdlog::shutdown();
    }

    void open(logging::RotationPolicy policy) {
        std::string error;
        sink_ = logging::AppendFileSink::open(path_.string(), error, std::move(policy));
        ASSERT_NE(sink_, nullptr) << error;
        logger_ = std::make_shared<spdlog::logger>("bacnet", sink_);
    }

    // One numbered line of about 100 bytes.
    void line() { logger_->info("строка {:07} {}", next_++, std::string(40, 'x')); }

    void write_bytes(std::uint64_t bytes) {
        for (std::uint64_t n = 0; n < bytes; n += 100) line();
    }

    // Flushes (which collects a finished compression) until the generation being compressed
    // is gone; bounded.
    void settle() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            logger_->flush();
            if (!fs::exists(path_.string() + ".1.compressing")) return;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the compression did not end";
    }

    test_support::TempDir dir_;
    fs::path path_ = dir_.path() / "quillon_eth0.log";
    std::shared_ptr<logging::AppendFileSink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    int next_ = 0;
};

TEST_F(Rotation, FiveCompressedGenerationsShiftAndTheFreshFileKeepsTheFormat) {
    ASSERT_NO_FATAL_FAILURE(open({.max_size = kSmall}));
    for (std::uint64_t rotation = 1; rotation <= 8; ++rotation) {
        while (sink_->rotations() < rotation) line();
        settle();  // so that the chain of names is complete before the next one
    }
    for (int i = 0; i < 10; ++i) line();
    logger_->flush();

    std::vector<std::string> names;
    for (const auto& [name, size] : listing(dir_.path())) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"quillon_eth0.log", "quillon_eth0.log.1.gz",
                                               "quillon_eth0.log.2.gz", "quillon_eth0.log.3.gz",
                                               "quillon_eth0.log.4.gz", "quillon_eth0.log.5.gz"}));

    // Oldest first, the generations and the fresh file hold consecutive, whole lines of the
    // default format: nothing lost between two generations, nothing written twice.
    std::vector<std::string> all;
    for (int n = 5; n >= 1; --n) {
        const fs::path generation = path_.string() + "." + std::to_string(n) + ".gz";
        ASSERT_TRUE(gzip_accepts(generation)) << generation;
        const std::string text = gunzip(generation);
        EXPECT_GE(text.size(), kSmall) << generation;
        EXPECT_LT(text.size(), kSmall + 200) << generation;
        for (auto& l : lines_in(text)) all.push_back(std::move(l));
    }
    const auto fresh = lines_in(read_all(path_));
    EXPECT_EQ(fresh.size(), 10u);
    all.insert(all.end(), fresh.begin(), fresh.end());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all.front(), m, kDefaultLine)) << all.front();
    int expected = std::stoi(m[1]);
    EXPECT_GT(expected, 0);  // the first three generations fell off the end
    for (const auto& l : all) {
        ASSERT_TRUE(std::regex_match(l, m, kDefaultLine)) << l;
        ASSERT_EQ(std::stoi(m[1]), expected++);
    }
    EXPECT_EQ(expected, next_);

    // Neither the fresh file nor the generations are world-readable; the fresh descriptor
    // appends and stays out of exec'd images.
    for (const auto& [name, size] : listing(dir_.path())) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_.path() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0007, 0u) << name;
    }
    int seen = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target.parent_path() != dir_.path()) continue;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_EQ(target, path_);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);
        ++seen;
    }
    EXPECT_EQ(seen, 1);
}

// logrotate's copytruncate: copy to name.1, truncate in place, compress the copy.
TEST_F(Rotation, CopytruncateOfLogrotateIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(open({.max_size = kSmall}));
    write_bytes(kSmall * 3 / 4);
    logger_->flush();
    fs::copy_file(path_, path_.string() + ".1");
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    ASSERT_EQ(std::system(("/bin/gzip '" + path_.string() + ".1'").c_str()), 0);

    // More than the threshold written in all, but not since the truncation: no rotation,
    // and the new lines start the file (no hole of zeros before them).
    write_bytes(kSmall / 2);
    logger_->flush();
    EXPECT_EQ(sink_->rotations(), 0u);
    const std::string text = read_all(path_);
    EXPECT_LT(text.size(), kSmall);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    for (const auto& l : lines_in(text)) ASSERT_TRUE(std::regex_match(l, kDefaultLine)) << l;

    // The file fills again: rotated, and logrotate's generation moves up by one.
    while (sink_->rotations() == 0) line();
    settle();
    EXPECT_TRUE(gzip_accepts(path_.string() + ".1.gz"));
    EXPECT_GE(gunzip(path_.string() + ".1.gz").size(), kSmall);
    EXPECT_TRUE(gzip_accepts(path_.string() + ".2.gz"));
    EXPECT_LT(gunzip(path_.string() + ".2.gz").size(), kSmall);
    EXPECT_EQ(listing(dir_.path()).size(), 3u);
}

// The collector run beside the gateway writes the same log file through a sink of its own:
// whichever fills it rotates, and the other follows the name instead of rotating the
// fresh file, so every generation is a full one.
TEST_F(Rotation, TwoWritersOfOneFileShareItsGenerations) {
    ASSERT_NO_FATAL_FAILURE(open({.max_size = kSmall}));
    std::string error;
    auto other_sink = logging::AppendFileSink::open(path_.string(), error, {.max_size = kSmall});
    ASSERT_NE(other_sink, nullptr) << error;
    auto other = std::make_shared<spdlog::logger>("bacnet", other_sink);
    const auto settle_both = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (fs::exists(path_.string() + ".1.compressing") &&
               std::chrono::steady_clock::now() < deadline) {
            logger_->flush();
            other->flush();
            std::this_thread::sleep_for(10ms);
        }
    };
    // Each writes most of the lines in turn, so that each has files to rotate.
    for (std::uint64_t rotation = 1; rotation <= 7; ++rotation) {
        for (int i = 0; sink_->rotations() + other_sink->rotations() < rotation; ++i) {
            const bool mine = (i % 10 == 0) == (rotation % 2 == 0);
            if (mine) {
                line();
            } else {
                other->info("строка {:07} {}", 9999999, std::string(40, 'x'));
            }
        }
        settle_both();
    }
    EXPECT_GT(sink_->rotations(), 0u);
    EXPECT_GT(other_sink->rotations(), 0u);
    for (int n = 1; n <= 5; ++n) {
        const fs::path generation = path_.string() + "." + std::to_string(n) + ".gz";
        ASSERT_TRUE(gzip_accepts(generation)) << generation;
        const std::string text = gunzip(generation);
        EXPECT_GE(text.size(), kSmall - 8 * 1024) << generation;  // less a buffer at most
        for (const auto& l : lines_in(text)) ASSERT_TRUE(std::regex_match(l, kDefaultLine)) << l;
    }
    EXPECT_EQ(listing(dir_.path()).size(), 6u);
    other.reset();
}

// A writer that logs little (the collector beside a busy gateway) follows the other's
// rotation at its next flush: its line lands in the fresh file, not in a generation that is
// already being compressed and then removed.
TEST_F(Rotation, AQuietWriterFollowsTheOthersRotationAtItsNextFlush) {
    ASSERT_NO_FATAL_FAILURE(open({.max_size = kSmall}));
    std::string error;
    auto quiet_sink = logging::AppendFileSink::open(path_.string(), error, {.max_size = kSmall});
    ASSERT_NE(quiet_sink, nullptr) << error;
    auto quiet = std::make_shared<spdlog::logger>("bacnet", quiet_sink);
    write_bytes(kSmall + 200);  // the busy writer rotates
    ASSERT_EQ(sink_->rotations(), 1u);
    quiet->info("строка {:07} {}", 7777777, std::string(40, 'x'));
    quiet->flush();
    settle();
    logger_->flush();
    EXPECT_NE(read_all(path_).find("строка 7777777"), std::string::npos);
    quiet.reset();
}

// The package's logrotate timer running meanwhile, with a lower threshold than the sink's
// so that it does rotate: both write the same generations, and neither breaks the other.
TEST_F(Rotation, LogrotateRunningMeanwhileBreaksNothing) {
    const char* logrotate = "/usr/sbin/logrotate";
    if (!fs::exists(logrotate)) GTEST_SKIP() << "logrotate is not installed";
    const fs::path policy = dir_.path() / "policy";
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    path_ = logs / "quillon_eth0.log";
    std::ofstream(policy) << logs.string()
                          << "/*.log {\n    size 24k\n    rotate 5\n    compress\n"
                             "    missingok\n    notifempty\n    copytruncate\n}\n";
    const std::string command = std::string(logrotate) + " -s '" +
                                (dir_.path() / "status").string() + "' '" + policy.string() +
                                "' 2>/dev/null";
    ASSERT_NO_FATAL_FAILURE(open({.max_size = kSmall}));
    for (int round = 0; round < 40; ++round) {
        write_bytes(kSmall / 3);
        logger_->flush();
        // Every fifth round: the sink rotates in between, logrotate at its smaller size.
        if (round % 5 == 4) (void)std::system(command.c_str());
        std::uintmax_t total = 0;
        for (const auto& [name, size] : listing(logs)) total += size;
        ASSERT_LE(total, 4 * kSmall) << round;
    }
    EXPECT_GE(sink_->rotations(), 4u);
    EXPECT_TRUE(fs::exists(dir_.path() / "status"));  // logrotate did run
    settle();
    // Whole lines of the format, in order, in the current file; every generation valid.
    const std::string text = read_all(path_);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    int previous = -1;
    for (const auto& l : lines_in(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kDefaultLine)) << l;
        EXPECT_GT(std::stoi(m[1]), previous);
        previous = std::stoi(m[1]);
    }
    int generations = 0;
    for (const auto& [name, size] : listing(logs)) {
        if (name == path_.filename()) continue;
        ASSERT_TRUE(name.ends_with(".gz")) << name;
        EXPECT_TRUE(gzip_accepts(logs / name)) << name;
        ++generations;
    }
    EXPECT_EQ(generations, 5);
}

// However the compressor does, the directory never holds more than the current file and
// one uncompressed generation besides the compressed ones.
TEST_F(Rotation, TheBoundHoldsWhateverTheCompressorDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> compressor;
        bool drops;            // the writers outrun it
        bool compressed;       // .gz generations remain
        const char* reported;  // on standard error
    };
    const Case cases[] = {
        {"gzip", {"/bin/gzip", "-1", "-c"}, false, true, nullptr},
        {"slower than the writers",
         {"/bin/sh", "-c", "sleep 1; exec /bin/gzip -1 -c"},
         true,
         true,
         "отброшено"},
        {"failing", {"/bin/false"}, false, false, "не удалось сжать"},
        {"missing", {"/nonexistent/gzip"}, false, false, "не удалось сжать"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
        ASSERT_NO_FATAL_FAILURE(open({.max_size = kSmall,
                                      .compressor = c.compressor,
                                      .compression_wait = c.drops ? 20ms : 2000ms}));
        ::testing::internal::CaptureStderr();
        std::uintmax_t peak = 0;
        for (int i = 0; i < 30 * static_cast<int>(kSmall / 100); ++i) {
            line();
            if (i % 50 != 0) continue;
            const auto files = listing(dir_.path());
            std::uintmax_t total = 0;
            int plain = 0;
            int compressed = 0;
            for (const auto& [name, size] : files) {
                total += size;
                if (name.ends_with(".gz")) {
                    ++compressed;
                    EXPECT_LE(size, kSmall) << name;
                } else {
                    ++plain;
                    EXPECT_LE(size, kSmall + 200) << name;
                }
            }
            ASSERT_LE(plain, 2) << i;
            ASSERT_LE(compressed, 5) << i;
            peak = std::max(peak, total);
        }
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_GE(sink_->rotations() + sink_->dropped(), 25u);
        EXPECT_EQ(sink_->dropped() > 0, c.drops) << sink_->dropped();
        EXPECT_LE(peak, 7 * kSmall);
        if (c.reported) {
            EXPECT_NE(errors.find(c.reported), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
        if (c.compressed) {
            settle();
        } else {
            // The failed compressor is collected by a flush; bounded.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (fs::exists(path_.string() + ".1.gz") &&
                   std::chrono::steady_clock::now() < deadline) {
                logger_->flush();
                std::this_thread::sleep_for(10ms);
            }
        }
        bool any_gz = false;
        for (const auto& [name, size] : listing(dir_.path())) {
            if (!name.ends_with(".gz")) continue;
            any_gz = true;
            EXPECT_TRUE(gzip_accepts(dir_.path() / name)) << name;
        }
        EXPECT_EQ(any_gz, c.compressed);
    }
}

// Both set-ups rotate their own files at logrotate's 20 MiB: the gateway its log, the
// collector its debug file. The collector never rotates the gateway's log, which it only
// adds to: an operator's root collector would leave the gateway a fresh file it cannot open.
TEST(RotationSetUp, GatewayAndCollectorRotateTheirOwnFilesAt20MiB) {
    test_support::TempDir dir;
    const fs::path log = dir.path() / "quillon_eth0.log";
    const fs::path debug = dir.path() / "quillon_debug_eth0.log";
    struct Case {
        const char* logger;
        fs::path file;
        bool collector;
        bool rotates;
    };
    const Case cases[] = {
        {"bacnet", log, false, true},
        {"file", debug, true, true},
        {"console", log, true, false},
    };
    const std::string filler(100, 'y');
    constexpr std::uint64_t k20MiB = 20u * 1024 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logger);
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        ::testing::internal::CaptureStdout();  // the console's copy of the lines
        ASSERT_EQ(c.collector ? logging::setup_collector(debug.string(), log.string())
                              : logging::setup_gateway(log.string()),
                  std::nullopt);
        auto logger = spdlog::get(c.logger);
        const fs::path first = c.file.string() + ".1.gz";
        // Rotation happens in the call that fills the file: look every thousand lines. A
        // file that is not rotated is filled to 21 MiB.
        const int lines = static_cast<int>((c.rotates ? 2 * k20MiB : k20MiB + 1024 * 1024) / 100);
        for (int i = 0; i < lines; ++i) {
            logger->info("{}", filler);
            if (i % 1000 == 0 && fs::exists(first)) break;
        }
        logger->info("после поворота");
        logger.reset();
        spdlog::shutdown();  // the last owner of the sinks: waits for the compressor
        ::testing::internal::GetCapturedStdout();

        if (!c.rotates) {
            EXPECT_FALSE(fs::exists(first));
            EXPECT_FALSE(fs::exists(c.file.string() + ".1.compressing"));
            EXPECT_GT(fs::file_size(c.file), k20MiB);
            continue;
        }
        ASSERT_TRUE(fs::exists(first));
        EXPECT_TRUE(gzip_accepts(first));
        EXPECT_FALSE(fs::exists(c.file.string() + ".1.compressing"));
        const auto rest = lines_in(read_all(c.file));
        ASSERT_FALSE(rest.empty());
        EXPECT_LT(fs::file_size(c.file), 1024u * 1024);
        const std::string last = rest.back();
        if (std::string(c.logger) == "file") {
            EXPECT_EQ(last, "после поворота");
        } else {
            EXPECT_TRUE(std::regex_match(
                last, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)" +
                                 std::string(c.logger) + R"(\] (\[info\] )?после поворота)")))
                << last;
        }
    }
}

}  // namespace
