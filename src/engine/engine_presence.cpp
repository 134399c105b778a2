// Availability of each polled device on its own retained topic, and the pace of devices
// that have their own poll interval.
#include <algorithm>

#include "engine/engine.hpp"
#include "engine/engine_runs.hpp"

namespace engine {

std::int64_t Engine::interval_of(std::uint32_t device) const {
    const auto own = options_.poll_intervals.find(device);
    const std::uint64_t ms =
        own != options_.poll_intervals.end() ? own->second : timings_.poll_interval;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX / 4));
}

void Engine::answered_by(std::uint32_t device) {
    if (!options_.availability) return;
    const auto it = presence_.find(device);
    if (it == presence_.end()) return;  // not polled (yet): its first pass tells
    Presence& p = it->second;
    p.answered_ms = now_();
    if (p.up == true) return;
    p.up = true;
    log_->info("[device:{0}][available]", device);
    outlet_.publish_retained("/devices/" + p.name + std::string(kMetaAvailable), "1");
}

void Engine::presence_after_pass(const Run& run) {
    if (!options_.availability) return;
    const std::uint32_t device = run.device->id;
    Presence& p = presence_[device];
    p.name = run.device->name;
    if (p.answered_ms >= run.pass_start_ms) {
        // Answered before its name was known (its first pass).
        if (p.up != true) {
            p.up = true;
            log_->info("[device:{0}][available]", device);
            outlet_.publish_retained("/devices/" + p.name + std::string(kMetaAvailable), "1");
        }
        return;
    }
    // A pass with nothing asked (every channel on change of value) says nothing.
    if (run.pass_requests == 0 || p.up == false) return;
    p.up = false;
    log_->warn("[device:{0}][unavailable] no answer in a whole pass", device);
    outlet_.publish_retained("/devices/" + p.name + std::string(kMetaAvailable), "0");
}

}  // namespace engine
