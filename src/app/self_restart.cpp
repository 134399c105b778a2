#include "app/self_restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "logging/logging.hpp"

namespace app {

std::string self_exe_path() {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + std::to_string(::getpid()) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

void close_on_exec_above_stdio() {
    // One call on kernels that know CLOSE_RANGE_CLOEXEC (5.11 on); otherwise each open
    // descriptor in turn.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

void watch_and_restart(config::Inotifier& watcher, char** argv) {
    const auto log = logging::get("config");
    for (;;) {
        if (watcher.run_notifier()) {
            const std::string path = self_exe_path();
            log->info("Перезапуск программы {0}", path);
            log->flush();
            // sleep_for resumes after signals with the time left.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            close_on_exec_above_stdio();
            ::execv(path.c_str(), argv);
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace app
