/*
 * Blocks the caller until the watched path sees an event in `mask`, reading a non-blocking inotify
 * descriptor once a second. UniqueFd owns the descriptor, so it is closed on every return: false
 * when setup fails, true at the first matching event; otherwise the loop never ends.
 */
#include "config/inotifier.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "logging/logging.hpp"
#include "support/unique_fd.hpp"

namespace config {

namespace {

constexpr std::size_t kEventBuffer = 57344;

}  // namespace

bool Inotifier::run_notifier() {
    const auto log = logging::get("config");
    // Close-on-exec: the watch must not survive into the restarted image.
    const support::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) {
        log->error("config::Inotifier::run_notifier : Не удалось проинициализировать");
        return false;
    }
    log->info("config::Inotifier::run_notifier : инициализация ОК");
    const int watch = ::inotify_add_watch(fd.get(), path, mask);
    if (watch < 0) {
        log->error("config::Inotifier::run_notifier : Не удалось добавить отслеживание за {0}",
                   path);
        return false;
    }
    log->info("config::Inotifier::run_notifier : Добавлено отслеживание за {0}", path);

    alignas(inotify_event) std::array<char, kEventBuffer> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        std::size_t at = 0;
        // A read of -1 (nothing pending on the non-blocking descriptor) skips the loop, as does a
        // remainder shorter than one header.
        while (n > 0 && at + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
            inotify_event event;
            // Copied out so the header is read correctly at any offset in the buffer.
            std::memcpy(&event, buffer.data() + at, sizeof event);
            if ((event.mask & mask) != 0) {
                ::inotify_rm_watch(fd.get(), watch);
                return true;
            }
            // Each record is a fixed header followed by `len` bytes of name.
            at += sizeof(inotify_event) + event.len;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace config
