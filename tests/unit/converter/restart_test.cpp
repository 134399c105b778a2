// A gateway that re-executes itself (execv keeps the process and its children) must not
// collect its predecessor's converter workers, running or dead. The first run starts two
// workers, as the gateway's poll thread and main thread would, and executes itself again;
// the second run finds neither of them, among its children or anywhere, and converts.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "converter/converter.hpp"

namespace {

constexpr const char* after_restart = "--after-restart";

// The name and parent of a process, from /proc/<pid>/stat ("pid (name) state ppid ...");
// false when there is no such process.
bool process_status(long pid, std::string& name, long& parent) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
        return false;
    name = line.substr(open + 1, close - open - 1);
    parent = std::atol(line.c_str() + close + 4);
    return true;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

int first_run(char* self) {
    // The poll thread's worker: started by a thread that lives until the execv.
    std::mutex mutex;
    std::condition_variable started;
    pid_t poll_worker = 0;
    converter::Runner poll_runner;
    std::thread poll([&] {
        const bool ok = poll_runner.convert("2", "value * 2").payload == "4";
        std::unique_lock lock(mutex);
        poll_worker = ok ? poll_runner.worker() : -1;
        started.notify_one();
        // Parked like the poll thread between passes; the execv ends it.
        started.wait(lock, [] { return false; });
    });
    poll.detach();
    // The main thread's worker: its thread does the execv and lives on.
    pid_t main_worker = 0;
    converter::Runner main_runner;
    if (main_runner.convert("5", "value * 2").payload == "10") main_worker = main_runner.worker();
    {
        std::unique_lock lock(mutex);
        if (!started.wait_for(lock, std::chrono::seconds(30), [&] { return poll_worker != 0; }))
            return fail("the poll thread's conversion never came back");
    }
    if (poll_worker <= 0 || main_worker <= 0) return fail("a conversion before the restart failed");
    const std::string poll_pid = std::to_string(poll_worker);
    const std::string main_pid = std::to_string(main_worker);
    char* argv[] = {self, const_cast<char*>(after_restart), const_cast<char*>(poll_pid.c_str()),
                    const_cast<char*>(main_pid.c_str()), nullptr};
    ::execv("/proc/self/exe", argv);
    return fail("execv failed");
}

int second_run(int argc, char** argv) {
    const long self = ::getpid();
    for (int i = 2; i < argc; ++i) {
        std::string name;
        long parent = 0;
        const long pid = std::atol(argv[i]);
        if (process_status(pid, name, parent) && name == "quillon-convert") {
            return fail("worker " + std::to_string(pid) + " of the first run is still there" +
                        (parent == self ? " as a child" : ""));
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name;
        long parent = 0;
        const long pid = std::atol(entry.path().filename().c_str());
        if (pid > 0 && process_status(pid, name, parent) && parent == self)
            return fail("child " + std::to_string(pid) + " (" + name + ") left from the first run");
    }
    if (converter::convertValue("7", "value * 2").payload != "14")
        return fail("no conversion after the restart");
    std::puts("no worker outlived the restart; converting again");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == after_restart) return second_run(argc, argv);
    return first_run(argv[0]);
}
