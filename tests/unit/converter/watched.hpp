// Helpers of the converter tests: conversions watched against a bound of their own, and
// the processes this one has started.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "converter/converter.hpp"

namespace converter_test {

using namespace std::chrono_literals;

// Endless scripts must come back by themselves; should the bound ever break, the test
// process ends instead of hanging. The conversion runs on the calling thread: a worker
// dies with the thread that started it, and a thread that ends mid-test would hand the
// next conversion a new worker.
template <typename Convert>
inline converter::Conversion watched(std::string_view script, std::chrono::milliseconds limit,
                                     Convert&& convert) {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, limit + 30s, [&] { return finished; })) {
            std::fprintf(stderr, "conversion of '%.*s' never came back\n",
                         static_cast<int>(script.size()), script.data());
            std::_Exit(3);
        }
    });
    converter::Conversion result = convert();
    {
        const std::lock_guard lock(mutex);
        finished = true;
    }
    changed.notify_one();
    watchdog.join();
    return result;
}

inline converter::Conversion convert_watched(std::string_view value, std::string_view script,
                                             std::chrono::milliseconds limit) {
    return watched(script, limit, [&] { return converter::convertValue(value, script, limit); });
}

inline converter::Conversion convert_watched(converter::Runner& runner, std::string_view value,
                                             std::string_view script,
                                             std::chrono::milliseconds limit) {
    return watched(script, limit, [&] { return runner.convert(value, script, limit); });
}

// The processes whose parent is this one, by id and name, from /proc/<pid>/stat
// ("pid (name) state ppid ..."). A worker that was ended but not reaped counts.
inline std::map<pid_t, std::string> children() {
    std::map<pid_t, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
            continue;
        if (std::atol(line.c_str() + close + 4) == ::getpid())
            found[pid] = line.substr(open + 1, close - open - 1);
    }
    return found;
}

}  // namespace converter_test
