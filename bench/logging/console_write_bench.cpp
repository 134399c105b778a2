// Write system calls the console costs per 10,000 info lines when standard output is a pipe
// (as under systemd or `| tee`): spdlog's colour console sink, which flushes every line,
// against the console sink of the set-ups, gathered for the flusher and on the journal.
// Counts come from the process's own I/O accounting (/proc/self/io, syscw).
//   bench_console_writes [lines=10000] [rounds=5]
// Prints its figures; it fails nothing.
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "logging/console_sink.hpp"

using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::uint64_t> write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return std::nullopt;
}

struct Figures {
    std::uint64_t writes = 0;
    double ns_per_line = 0;
};

// `lines` info lines of a poll, as the engine writes them, then one flush as the flusher
// does once a second (at 92,000 lines a second, 10,000 lines take a ninth of one).
Figures run(spdlog::logger& log, int lines) {
    const std::uint64_t before = write_calls().value_or(0);
    const auto start = Clock::now();
    for (int n = 0; n < lines; ++n) {
        log.info("[request][device:{0}][property:{1}][{2}:{3}][instance:{4}]", 2222,
                 "present-value", "analog-value", 2, n % 1000);
    }
    log.flush();
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return {write_calls().value_or(0) - before, elapsed / lines};
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!write_calls()) {
        std::fprintf(stderr, "no /proc/self/io (task I/O accounting) on this kernel\n");
        return 1;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    // Standard output becomes the pipe, as under a service manager; a reader empties it.
    const int saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    std::fflush(stdout);
    ::dup2(fds[1], STDOUT_FILENO);
    std::atomic<std::uint64_t> bytes = 0;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes += n;
    });

    const logging::Console console = logging::detect_console();
    auto per_line = std::make_shared<spdlog::logger>(
        "bacnet", std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    auto gathered =
        std::make_shared<spdlog::logger>("bacnet", std::make_shared<logging::ConsoleSink>(console));
    auto journal_sink = std::make_shared<logging::ConsoleSink>(console);
    journal_sink->set_level(spdlog::level::warn);  // as the gateway's set-up on the journal
    auto journal = std::make_shared<spdlog::logger>("bacnet", journal_sink);
    for (auto* log : {per_line.get(), gathered.get(), journal.get()}) {
        log->set_level(spdlog::level::debug);
    }

    Figures results[3];
    for (int round = 0; round < rounds; ++round) {
        int i = 0;
        for (auto* log : {per_line.get(), gathered.get(), journal.get()}) {
            const Figures f = run(*log, lines);
            results[i].writes += f.writes;
            results[i].ns_per_line += f.ns_per_line;
            ++i;
        }
    }
    per_line.reset();
    gathered.reset();
    journal.reset();

    std::fflush(stdout);
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::printf("console on a pipe (terminal: %s, journal stream: %s), %d info lines, %d rounds\n",
                console.terminal ? "yes" : "no", console.journal ? "yes" : "no", lines, rounds);
    std::printf("%-44s %14s %12s\n", "", "writes/round", "ns/line");
    const char* names[] = {"before: colour sink, flush per line", "after: gathered, flushed once",
                           "after: journal (info lines not sent)"};
    for (int i = 0; i < 3; ++i) {
        std::printf("%-44s %14.1f %12.0f\n", names[i],
                    static_cast<double>(results[i].writes) / rounds,
                    results[i].ns_per_line / rounds);
    }
    std::printf("bytes through the pipe: %llu\n", static_cast<unsigned long long>(bytes.load()));
    return 0;
}
