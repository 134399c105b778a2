#include "logging/append_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging/owned_file.hpp"

namespace logging {
namespace {

// Log files hold what the devices and the operators' commands did: not for every user.
constexpr mode_t kLogMode = 0640;

// Lines are written when this much is buffered, and at every flush (once a second).
constexpr std::size_t kBuffer = 16 * 1024;

// Opens as open_owned_file does (no links followed, regular files only, a file created by
// root in the service's directory given to the service) and keeps the descriptor off 0-2,
// so that the compressor's standard streams can be put in place without one overwriting
// the other. On failure the reason is in `reason`.
support::UniqueFd open_file(const std::string& path, int flags, std::string& reason,
                            mode_t mode = 0) {
    support::UniqueFd fd = open_owned_file(path, flags, mode, reason);
    if (fd.valid() && fd.get() <= 2) {
        support::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
        if (!moved) reason = std::strerror(errno);
        return moved;
    }
    return fd;
}

std::string open_error(const std::string& path, const std::string& reason) {
    return fmt::format("не удалось открыть файл журнала {0}: {1}", path, reason);
}

// Rotation trouble cannot go to the log it concerns; standard error reaches the journal.
template <typename... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

std::shared_ptr<AppendFileSink> AppendFileSink::open(const std::string& path, std::string& error,
                                                     RotationPolicy policy) {
    assert(policy.generations >= 1 && !policy.compressor.empty());
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            error = open_error(path, ec.message());
            return nullptr;
        }
    }
    std::string reason;
    support::UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND, reason, kLogMode);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = open_error(path, fd ? std::strerror(errno) : reason);
        return nullptr;
    }
    auto sink = std::shared_ptr<AppendFileSink>(new AppendFileSink(
        path, std::move(fd), static_cast<std::uint64_t>(st.st_size), std::move(policy)));
    // Left by an image replaced during a compression: its compressor, if still running,
    // reads through its descriptor and finishes name.1.gz all the same. The generations of
    // a file another program rotates are that program's.
    if (sink->policy_.rotate) ::unlink(sink->staging().c_str());
    return sink;
}

AppendFileSink::~AppendFileSink() {
    write_pending();
    // Lets the last generation finish (a second or so for 20 MiB) rather than leaving a
    // half-written name.1.gz behind.
    finish_compression();
}

void AppendFileSink::finish_compression() {
    const std::lock_guard lock(mutex_);
    if (compressor_ < 0) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(compressor_, &status, 0);
    } while (r < 0 && errno == EINTR);
    settle_compression(r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

std::string AppendFileSink::generation(int n) const { return fmt::format("{}.{}", path_, n); }

std::string AppendFileSink::staging() const { return path_ + ".1.compressing"; }

void AppendFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    int error = 0;
    if (pending_.size() + formatted.size() > kBuffer) error = write_pending();
    pending_.append(formatted.data(), formatted.size());
    size_ += formatted.size();
    if (error != 0) {
        // Reported by the logger's error handler on standard error; the caller goes on.
        throw spdlog::spdlog_ex(fmt::format("Failed writing to file {}", path_), error);
    }
    // A writer that does not rotate follows the others' rotations at its flush, once a
    // second, like a quiet writer does.
    if (size_ < policy_.max_size || !policy_.rotate) return;
    // Only now ask the file itself: logrotate may have truncated it meanwhile.
    if (write_pending() != 0) return;
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return;
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ < policy_.max_size) return;
    // Another writer of the same file (the collector beside the gateway) may have rotated
    // it already: then follow the name instead of rotating the other's fresh file.
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
        rotate();
    } else {
        reopen();
    }
}

int AppendFileSink::write_pending() {
    std::string_view rest(pending_);
    int error = 0;
    while (!rest.empty()) {
        const ssize_t n = ::write(file_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pending_.clear();
    return error;
}

void AppendFileSink::reopen() {
    std::string reason;
    support::UniqueFd file = open_file(path_, O_WRONLY | O_CREAT | O_APPEND, reason, kLogMode);
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) {
        report("журнал {0}: не удалось открыть новый файл: {1}", path_,
               file ? std::strerror(errno) : reason);
        size_ = 0;  // try again after another full file
        return;
    }
    file_ = std::move(file);
    size_ = static_cast<std::uint64_t>(st.st_size);
}

void AppendFileSink::follow_name() {
    struct stat open {};
    struct stat named {};
    if (::fstat(file_.get(), &open) != 0) return;
    if (::stat(path_.c_str(), &named) == 0 && named.st_dev == open.st_dev &&
        named.st_ino == open.st_ino)
        return;
    reopen();
}

void AppendFileSink::flush_() {
    // The flusher comes here once a second: a good moment to collect a finished compression,
    // and to notice that another writer of the file (the collector beside the gateway) has
    // rotated it, before the lines go into a generation already being compressed.
    reap_compressor(false);
    follow_name();
    if (const int error = write_pending(); error != 0) {
        throw spdlog::spdlog_ex(fmt::format("Failed flush to file {}", path_), error);
    }
}

void AppendFileSink::rotate() {
    if (!reap_compressor(true)) {
        // The compressor cannot keep up with the writers. A second uncompressed generation
        // would let the directory grow with the rate; the lines of the full file go instead,
        // and the writers are held up no longer than the wait.
        write_pending();
        if (::ftruncate(file_.get(), 0) == 0) {
            ++dropped_;
            report("журнал {0}: сжатие предыдущего файла не успевает, {1} байт журнала отброшено",
                   path_, size_);
        }
        size_ = 0;
        return;
    }
    write_pending();
    // Whatever happens below, the next attempt comes only after another full file.
    size_ = 0;
    // name.4.gz -> name.5.gz ... name.1.gz -> name.2.gz; the last one is overwritten.
    for (int n = policy_.generations - 1; n >= 1; --n) {
        const std::string from = generation(n) + ".gz";
        if (::rename(from.c_str(), (generation(n + 1) + ".gz").c_str()) != 0 && errno != ENOENT) {
            report("журнал {0}: не удалось переименовать {1}: {2}", path_, from,
                   std::strerror(errno));
        }
    }
    const std::string first = staging();
    if (::rename(path_.c_str(), first.c_str()) != 0) {
        report("журнал {0}: не удалось переименовать в {1}: {2}", path_, first,
               std::strerror(errno));
        return;
    }
    std::string reason;
    support::UniqueFd fresh = open_file(path_, O_WRONLY | O_CREAT | O_APPEND, reason, kLogMode);
    if (!fresh) {
        report("журнал {0}: не удалось открыть новый файл: {1}", path_, reason);
        ::rename(first.c_str(), path_.c_str());  // go on in the old one
        return;
    }
    file_ = std::move(fresh);
    ++rotations_;
    start_compression();
}

void AppendFileSink::start_compression() {
    const std::string source = staging();
    const std::string target = generation(1) + ".gz";
    std::string reason;
    const support::UniqueFd in = open_file(source, O_RDONLY, reason);
    const support::UniqueFd out =
        in ? open_file(target, O_WRONLY | O_CREAT | O_TRUNC, reason, kLogMode)
           : support::UniqueFd();
    int error = 0;
    if (in && out) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
        // Only the three standard streams: sockets of other subsystems may lack O_CLOEXEC.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // The compressor starts with default signal handling whatever the logging thread
        // has blocked or ignored.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (std::string& word : policy_.compressor) argv.push_back(word.data());
        argv.push_back(nullptr);
        char* empty_environment[] = {nullptr};
        pid_t pid = -1;
        error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), empty_environment);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error == 0) compressor_ = pid;
    }
    if (error != 0) reason = std::strerror(error);
    if (!reason.empty()) {
        // The generation stays uncompressed until the next rotation replaces it. Only a
        // file this call opened is removed: never one it refused (a link planted there).
        if (out) ::unlink(target.c_str());
        report("журнал {0}: не удалось сжать {1}: {2}", path_, source, reason);
    }
}

bool AppendFileSink::reap_compressor(bool wait) {
    if (compressor_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + policy_.compression_wait;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(compressor_, &status, WNOHANG);
        if (r == compressor_ || (r < 0 && errno == ECHILD)) {
            // ECHILD: reaped by someone else (SIGCHLD ignored); the output is all we have.
            settle_compression(r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
            return true;
        }
        if (!wait || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void AppendFileSink::settle_compression(bool succeeded) {
    compressor_ = -1;
    if (succeeded) {
        ::unlink(staging().c_str());
        return;
    }
    ::unlink((generation(1) + ".gz").c_str());
    report("журнал {0}: не удалось сжать {1}", path_, staging());
}

}  // namespace logging
