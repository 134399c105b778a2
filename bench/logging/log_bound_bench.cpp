// The log directory's size while the gateway's file sink is written as fast as spdlog can
// format and write lines, with its size rotation and the real gzip: the peak of the
// directory (sampled every 10 ms) against the 200 MB bound, and the rate that got there.
//   bench_log_bound [seconds=20] [files=1] [dir]
// files=2 writes two logs from two threads, as the collector's log and debug files.
// Without a dir it works in a fresh directory under /tmp and removes it afterwards.
// Prints its figures; it fails nothing.
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/append_file_sink.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
    std::uint64_t disk = 0;      // allocated blocks
    std::uint64_t apparent = 0;  // sizes
    int plain = 0;               // files that are not .gz
};

Usage usage_of(const fs::path& dir) {
    Usage u;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;  // renamed under us
        u.disk += static_cast<std::uint64_t>(st.st_blocks) * 512u;
        u.apparent += static_cast<std::uint64_t>(st.st_size);
        if (it->path().extension() != ".gz") ++u.plain;
    }
    return u;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int files = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 2) : 1;
    bool own_dir = argc <= 3;
    fs::path dir;
    if (own_dir) {
        std::string pattern = (fs::temp_directory_path() / "quillon-log-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = pattern;
    } else {
        dir = argv[3];
    }
    const char* names[] = {"quillon_eth0.log", "quillon_debug_eth0.log"};

    std::vector<std::shared_ptr<logging::AppendFileSink>> sinks;
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    for (int i = 0; i < files; ++i) {
        std::string error;
        auto sink = logging::AppendFileSink::open((dir / names[i]).string(), error);
        if (!sink) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        sinks.push_back(sink);
        auto logger = std::make_shared<spdlog::logger>(i == 0 ? "bacnet" : "all", sink);
        spdlog::register_logger(logger);
        loggers.push_back(logger);
    }
    spdlog::set_level(spdlog::level::debug);
    spdlog::flush_every(std::chrono::seconds(1));  // as both set-ups do

    std::atomic<bool> stop = false;
    Usage peak;
    std::uint64_t samples = 0;
    int peak_plain = 0;
    std::thread sampler([&] {
        while (!stop) {
            const Usage u = usage_of(dir);
            peak.disk = std::max(peak.disk, u.disk);
            peak.apparent = std::max(peak.apparent, u.apparent);
            peak_plain = std::max(peak_plain, u.plain);
            ++samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // A poll's two lines, as the engine writes them for one read.
    std::vector<std::uint64_t> lines(static_cast<std::size_t>(files), 0);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> writers;
    for (int i = 0; i < files; ++i) {
        writers.emplace_back([&, i] {
            auto& log = *loggers[static_cast<std::size_t>(i)];
            std::uint64_t n = 0;
            while (Clock::now() < deadline) {
                for (int k = 0; k < 256; ++k, n += 2) {
                    log.info("[request][device:{0}][property:{1}][{2}:{3}][instance:{4}]", 2222,
                             "present-value", "analog-value", 2, n % 1000);
                    log.info("[response][device:{0}] analog-value:{1} present-value = {2:.6f}",
                             2222, n % 1000, static_cast<double>(n % 10007) / 7.0);
                }
            }
            lines[static_cast<std::size_t>(i)] = n;
        });
    }
    for (auto& w : writers) w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Bytes written: whole files rotated or dropped, plus what the current file holds.
    std::uint64_t written = 0;
    std::uint64_t rotations = 0;
    std::uint64_t dropped = 0;
    std::uint64_t total_lines = 0;
    for (int i = 0; i < files; ++i) {
        loggers[static_cast<std::size_t>(i)]->flush();
        const auto& sink = *sinks[static_cast<std::size_t>(i)];
        rotations += sink.rotations();
        dropped += sink.dropped();
        written += (sink.rotations() + sink.dropped()) * logging::RotationPolicy{}.max_size +
                   fs::file_size(dir / names[i]);
        total_lines += lines[static_cast<std::size_t>(i)];
    }
    // Keep sampling until the last compression has ended.
    loggers.clear();
    sinks.clear();
    spdlog::shutdown();
    stop = true;
    sampler.join();

    std::uint64_t plain_bytes = 0;
    std::uint64_t gz_bytes = 0;
    int generations = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".gz") {
            gz_bytes += entry.file_size();
            ++generations;
        } else {
            plain_bytes += entry.file_size();
        }
    }

    std::printf("log files: %d, %d s, writers as fast as spdlog goes through the file sink\n",
                files, seconds);
    std::printf("lines written: %llu (%.0f lines/s)\n",
                static_cast<unsigned long long>(total_lines),
                static_cast<double>(total_lines) / elapsed);
    std::printf("rate: %.1f MB/s, %.2f GB in %.1f s\n", mb(written) / elapsed, mb(written) / 1000.0,
                elapsed);
    std::printf("rotations: %llu, full files dropped (compression behind): %llu\n",
                static_cast<unsigned long long>(rotations),
                static_cast<unsigned long long>(dropped));
    std::printf("uncompressed files at once (max): %d\n", peak_plain);
    std::printf("at the end: %d compressed generations, %.1f MB; %.1f MB uncompressed\n",
                generations, mb(gz_bytes), mb(plain_bytes));
    std::printf("directory peak: %.1f MB on disk, %.1f MB apparent (%llu samples); bound 200 MB\n",
                mb(peak.disk), mb(peak.apparent), static_cast<unsigned long long>(samples));
    if (own_dir) fs::remove_all(dir);
    return 0;
}
