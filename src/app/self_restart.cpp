#include "app/self_restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "logging/logging.hpp"

namespace app {

ssize_t RestartCalls::readlink(const char* path, char* buffer, std::size_t size) {
    return ::readlink(path, buffer, size);
}

bool RestartCalls::exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

int RestartCalls::execv(const char* path, char* const argv[]) { return ::execv(path, argv); }

void RestartCalls::exit(int status) { ::_exit(status); }

std::string self_exe_path(RestartCalls& calls) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + std::to_string(::getpid()) + "/exe";
    const ssize_t n = calls.readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // The kernel's mark of an unlinked image. A file that really has such a name exists.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted) && !calls.exists(path.c_str())) {
        std::string replaced = path.substr(0, path.size() - kDeleted.size());
        if (calls.exists(replaced.c_str())) return replaced;
    }
    return path;
}

std::string self_exe_path() {
    RestartCalls calls;
    return self_exe_path(calls);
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

void restart_self(char** argv, RestartCalls& calls, std::chrono::milliseconds pause) {
    const auto log = logging::get("config");
    const std::string path = self_exe_path(calls);
    log->info("Перезапуск программы {0}", path);
    log->flush();
    // sleep_for resumes after signals with the time left.
    std::this_thread::sleep_for(pause);
    logging::finish_compressions();
    close_on_exec_above_stdio();
    calls.execv(path.c_str(), argv);
    const int error = errno;
    // system_category's text is strerror's, taken without its shared buffer.
    const std::string reason = std::system_category().message(error);
    log->error("Не удалось перезапустить программу {0}: {1}", path, reason);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    calls.exit(1);
    ::_exit(1);  // not reached: exit does not return
}

void watch_and_restart(config::Inotifier& watcher, char** argv) {
    RestartCalls calls;
    // A file that could not be watched because it was missing (never there, or deleted and
    // not yet written again): its appearance is the change, or it would only be watched for
    // the next one and the gateway would idle without it.
    bool missing = false;
    for (;;) {
        if (missing && calls.exists(watcher.path)) {
            restart_self(argv, calls, std::chrono::seconds(3));
        }
        if (watcher.run_notifier()) {
            restart_self(argv, calls, std::chrono::seconds(3));
        }
        missing = !calls.exists(watcher.path);
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace app
