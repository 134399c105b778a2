// The real gateway binary for the benchmarks, run in namespaces of the benchmark's own: a
// private loopback where it owns the BACnet port and a tmpfs /var for its cache and log.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "responder.hpp"

namespace gateway_bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole file as text (empty when it cannot be read).
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The items of a comma-separated list, empty ones left out (command-line options).
inline std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The private namespaces: our own loopback (brought up) and mounts, with /var a tmpfs
// holding the directories the gateway writes its cache and default log into. Must run
// before any thread starts.
inline bool isolate(std::string& error) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        error = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0) {
        error = std::string("mount: ") + std::strerror(errno);
        return false;
    }
    std::error_code ec;
    fs::create_directories("/var/morvel/quillon", ec);
    fs::create_directories("/var/log/quillon", ec);
    fs::create_directories("/var/tmp", ec);
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.get() < 0 || ::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0) {
        error = std::string("loopback: ") + std::strerror(errno);
        return false;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0) {
        error = std::string("loopback up: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The gateway process: its log and standard error in `dir` (its console copy of the log
// to /dev/null), working directory `dir`, ended when the object ends.
class GatewayProcess {
  public:
    GatewayProcess(const std::string& binary, const fs::path& dir, const fs::path& config) {
        const std::vector<std::string> args = {binary, "-c", config.string(), "-l",
                                               (dir / "quillon.log").string()};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && ::clock_getcpuclockid(pid_, &cpu_clock_) != 0) cpu_clock_ = -1;
    }
    ~GatewayProcess() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
    // Processor time of all its threads, ended ones included (user + system), in seconds.
    double cpu_s() const {
        timespec t{};
        if (cpu_clock_ == -1 || ::clock_gettime(cpu_clock_, &t) != 0) return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    // User and system time apart, from /proc/<pid>/stat, in seconds.
    std::pair<double, double> user_system_s() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) return {0, 0};
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        // Fields 3 to 13 come before utime (14) and stime (15).
        for (int i = 3; i <= 13 && rest >> field; ++i) {
        }
        rest >> user >> system;
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return {static_cast<double>(user) / tick, static_cast<double>(system) / tick};
    }
    // VmRSS in kB, 0 when unknown.
    long rss_kb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
        }
        return 0;
    }

  private:
    pid_t pid_ = -1;
    clockid_t cpu_clock_ = -1;
    bool exited_ = false;
};

}  // namespace gateway_bench
