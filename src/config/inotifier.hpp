// config::Inotifier: watches the configuration file with inotify until it is modified,
// written and closed, or deleted; the gateway then restarts itself.
#pragma once

#include <cstdint>

namespace config {

// IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF: what the gateway watches for.
inline constexpr std::uint32_t kConfigEvents = 1034;

class Inotifier {
  public:
    // `path` must outlive the object (the entry point's configuration path does).
    Inotifier(const char* watched, std::uint32_t events) : path(watched), mask(events) {}

    // Sets a watch on `path` and polls once a second until an event of `mask` arrives:
    // true then; false when inotify or the watch cannot be set up.
    bool run_notifier();

    const char* path;
    std::uint32_t mask;
};

}  // namespace config
