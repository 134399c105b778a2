// Bindings: what an I-Am may do to the address a polled device is bound to. An I-Am carries
// nothing that proves who sent it, so the binding stays with the address that answers the
// gateway's requests; another address claiming the instance takes it over only once the bound
// one has failed a transaction (the Who-Is after that failure finds a device that really
// moved). Every change is logged, two addresses answering for one instance are reported, and
// the cache is written when a binding changes, at most once a minute a device.
#include <algorithm>

#include "bacstack/who_is.hpp"
#include "engine/engine.hpp"

namespace engine {

namespace {

// An I-Am this soon after a Who-Is on the wire is taken for its answer. Devices answer
// within a second or two; some spread their answers over a few.
constexpr std::int64_t kIAmAnswerWindowMs = 3000;
// Each kind of binding warning is logged at most this often for a device.
constexpr std::int64_t kBindingLogEveryMs = 60000;
// What an I-Am says is written to the cache at most this often for a device.
constexpr std::int64_t kCacheWriteEveryMs = 60000;
// Polled devices watched at most (configurations hold a few hundred).
constexpr std::size_t kMaxWatchedDevices = 65536;

DeviceAddress cache_address(const bacstack::Address& src) {
    DeviceAddress a;
    a.mac_len = std::min<std::uint8_t>(src.mac_len, DeviceAddress::kMaxLen);
    std::copy_n(src.mac.begin(), a.mac_len, a.mac.begin());
    a.net = src.net;
    a.len = std::min<std::uint8_t>(src.len, DeviceAddress::kMaxLen);
    std::copy_n(src.adr.begin(), a.len, a.adr.begin());
    return a;
}

}  // namespace

void Engine::expect_device(std::uint32_t device) {
    if (bindings_.size() >= kMaxWatchedDevices) return;
    const auto [it, added] = bindings_.try_emplace(device);
    if (!added || it->second.address) return;
    // Bound before it was watched (an earlier I-Am, the address file): that address holds.
    unsigned max_apdu = 0;
    bacstack::Address bound;
    if (stack_.bind_request(device, max_apdu, bound)) {
        it->second.address = bound;
        it->second.max_apdu = max_apdu;
    }
}

void Engine::onIAm(std::span<const std::uint8_t> service, const bacstack::Address& src) {
    bacstack::IAm i_am;
    if (!bacstack::decode_i_am(service, i_am)) return;
    const std::uint32_t id = i_am.device_id;
    unsigned max_apdu = 0;
    bacstack::Address bound;
    const bool known = stack_.bind_request(id, max_apdu, bound);
    const Claim claim = weigh_claim(id, src);
    if (claim == Claim::Kept || claim == Claim::Ignored) {
        // The layer may have let the binding go meanwhile (its entries age): the address
        // that answers is put back rather than leaving the device to whoever claims it.
        const auto b = bindings_.find(id);
        if (!known && b != bindings_.end() && b->second.address)
            stack_.add_binding(id, std::max(b->second.max_apdu, 1u), *b->second.address);
        return;
    }
    const auto fixed = options_.fixed_addresses.find(id);
    if (fixed != options_.fixed_addresses.end()) {
        stack_.address_cache().add_static(id, i_am.max_apdu, src);
    } else {
        stack_.add_binding(id, i_am.max_apdu, src);
    }
    note_in_cache(id, i_am.max_apdu, i_am.vendor_id, src);
    // An I-Am that nobody asked for is how a device says it has (re)started; one at a new
    // address comes from a device that has moved. Either may have lost its subscriptions.
    const bool moved = !known || !(bound == src) || claim == Claim::Moved;
    const bool asked = now_() - who_is_seen_ms_ < kIAmAnswerWindowMs;
    resubscribe(id, moved || !asked);
}

Engine::Claim Engine::weigh_claim(std::uint32_t device, const bacstack::Address& src) {
    const std::int64_t now = now_();
    const auto fixed = options_.fixed_addresses.find(device);
    const auto it = bindings_.find(device);
    if (fixed != options_.fixed_addresses.end()) {
        if (src == fixed->second) {
            if (it != bindings_.end()) {
                it->second.address = src;
                it->second.heard_ms = now;
            }
            return Claim::Bind;
        }
        // Without an entry (an instance nobody polls) the claim is just as void, but told
        // about only for devices that are watched.
        if (it == bindings_.end()) return Claim::Ignored;
        Binding& b = it->second;
        if (now - b.ignored_logged_ms < kBindingLogEveryMs) {
            ++b.ignored_unlogged;
            return Claim::Ignored;
        }
        if (b.ignored_unlogged == 0) {
            log_->warn("[device:{0}][address fixed] I-Am from {1} ignored, the device is at {2}",
                       device, bacstack::to_string(src), bacstack::to_string(fixed->second));
        } else {
            log_->warn(
                "[device:{0}][address fixed] I-Am from {1} ignored, the device is at {2} (and {3} "
                "more)",
                device, bacstack::to_string(src), bacstack::to_string(fixed->second),
                b.ignored_unlogged);
        }
        b.ignored_logged_ms = now;
        b.ignored_unlogged = 0;
        return Claim::Ignored;
    }
    if (it == bindings_.end()) return Claim::Bind;  // not polled: the plain rule
    Binding& b = it->second;
    if (!b.address) {
        b.address = src;
        b.heard_ms = now;
        return Claim::Bind;
    }
    if (*b.address == src) {
        b.heard_ms = now;
        if (b.contender && now - b.contender_ms < duplicate_window_ms()) report_duplicate(device);
        return Claim::Bind;
    }
    if (!silent(device)) {
        // The bound address answers: this one waits. Should the bound one be heard from
        // again while this claim is fresh, two hosts answer for the instance.
        b.contender = src;
        b.contender_ms = now;
        return Claim::Kept;
    }
    report_move(device, *b.address, src);
    b.address = src;
    b.heard_ms = now;
    b.contender.reset();
    return Claim::Moved;
}

std::int64_t Engine::duplicate_window_ms() const {
    // Long enough for the bound address to be heard from once more by the polls.
    const auto three_passes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(timings_.poll_interval, INT64_MAX / 8) * 3);
    return std::max<std::int64_t>(kBindingLogEveryMs, three_passes);
}

void Engine::heard_from(std::uint32_t device) {
    const auto it = bindings_.find(device);
    if (it == bindings_.end()) return;
    Binding& b = it->second;
    const std::int64_t now = now_();
    b.heard_ms = now;
    if (b.contender && now - b.contender_ms < duplicate_window_ms()) report_duplicate(device);
}

void Engine::report_move(std::uint32_t device, const bacstack::Address& from,
                         const bacstack::Address& to) {
    // A device that really moves says so once; a host that keeps re-binding it is told at
    // most once a minute, with how many changes the minute held.
    Binding& b = bindings_[device];
    const std::int64_t now = now_();
    if (now - b.move_logged_ms < kBindingLogEveryMs) {
        ++b.moves_unlogged;
        return;
    }
    if (b.moves_unlogged == 0) {
        log_->warn("[device:{0}][address changed] {1} -> {2}", device, bacstack::to_string(from),
                   bacstack::to_string(to));
    } else {
        log_->warn("[device:{0}][address changed] {1} -> {2} (and {3} more changes)", device,
                   bacstack::to_string(from), bacstack::to_string(to), b.moves_unlogged);
    }
    b.move_logged_ms = now;
    b.moves_unlogged = 0;
}

void Engine::report_duplicate(std::uint32_t device) {
    Binding& b = bindings_[device];
    const std::int64_t now = now_();
    if (!b.address || !b.contender || now - b.duplicate_logged_ms < kBindingLogEveryMs) return;
    log_->warn(
        "[device:{0}][duplicate instance] {1} and {2} both answer for it; the binding stays "
        "with {1}",
        device, bacstack::to_string(*b.address), bacstack::to_string(*b.contender));
    b.duplicate_logged_ms = now;
}

void Engine::note_in_cache(std::uint32_t device, std::uint32_t max_apdu, std::uint16_t vendor,
                           const bacstack::Address& address) {
    const auto it = bindings_.find(device);
    if (it == bindings_.end()) {
        // Not polled: the cache keeps no row for it, and changes nothing.
        cache_.update(device, true, max_apdu, vendor, cache_address(address));
        return;
    }
    Binding& b = it->second;
    const bool same = b.cache_written_ms != kLongAgo && b.max_apdu == max_apdu &&
                      b.vendor == vendor && b.cached == address;
    b.max_apdu = max_apdu;
    b.vendor = vendor;
    b.cached = address;
    if (same && !b.cache_dirty) return;
    b.cache_dirty = true;
    flush_cache_note(device);
}

void Engine::flush_cache_note(std::uint32_t device) {
    const auto it = bindings_.find(device);
    if (it == bindings_.end() || !it->second.cache_dirty) return;
    Binding& b = it->second;
    const std::int64_t now = now_();
    if (now - b.cache_written_ms < kCacheWriteEveryMs) return;
    cache_.update(device, true, b.max_apdu, b.vendor, cache_address(b.cached));
    b.cache_written_ms = now;
    b.cache_dirty = false;
}

}  // namespace engine
