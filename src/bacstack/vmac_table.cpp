/*
 * Implements VmacTable. The constructor draws our own VMAC; use_device_instance, restore or
 * choose_new_vmac may replace it later. Each of these erases the chosen value from entries_, so
 * our own VMAC never sits in the table. Received messages go through sender_of into observe, which
 * either classifies them as ours or passes the sender to learn. learn stamps each entry with
 * clock_(), evicting expired entries and then the oldest when the table is full. route and
 * claimed_elsewhere read those timestamps against lifetime_.
 */
#include "bacstack/vmac_table.hpp"

#include <algorithm>
#include <cassert>
#include <random>
#include <type_traits>

namespace bacstack {

namespace {

struct Sender {
    Vmac vmac;
    Bip6Address address;
};

// Who sent a message: the source VMAC at the UDP source, except where a BBMD passes
// on a message and names the original source and its address inside (U.2.5, U.2.9).
std::optional<Sender> sender_of(const Bvlc6Message& message, const Bip6Address& from) {
    // Bvlc6Unknown yields no sender. Forwarded types use the address carried inside the message,
    // and every other type uses the UDP source.
    return std::visit(
        [&](const auto& m) -> std::optional<Sender> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Bvlc6Unknown>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Bvlc6ForwardedAddressResolution> ||
                                 std::is_same_v<T, Bvlc6ForwardedNpdu>) {
                return Sender{m.original_source, m.original_source_address};
            } else if constexpr (std::is_same_v<T, Bvlc6DistributeBroadcastToNetwork>) {
                // This message names the original source VMAC but carries no address, so the UDP
                // source stands in.
                return Sender{m.original_source, from};
            } else {
                return Sender{m.source, from};
            }
        },
        message);
}

}  // namespace

VmacTable::VmacTable(Clock clock, RandomSource random, std::size_t capacity,
                     std::chrono::seconds lifetime)
    : clock_(std::move(clock)),
      random_(std::move(random)),
      capacity_(capacity),
      lifetime_(lifetime) {
    // A full table always evicts before inserting, so there must be room for at least one entry.
    assert(capacity_ > 0);
    own_ = draw();
}

VmacTable::RandomSource VmacTable::system_random() {
    return [] {
        std::random_device device;
        return static_cast<std::uint32_t>(device());
    };
}

Vmac VmacTable::draw() const {
    // 2^22 values in the range, and the low 22 bits of a uniform draw pick one of them
    // with equal chance: no modulo bias.
    constexpr std::uint32_t kSpan = kRandomVmacLast - kRandomVmacFirst;  // 0x3FFFFF
    // The OR equals an addition because 0x400000 and 0x3FFFFF share no bits. A raw value of 0
    // gives 0x400000, and 0xFFFFFFFF gives 0x7FFFFF.
    return kRandomVmacFirst | (random_() & kSpan);
}

void VmacTable::use_device_instance(std::uint32_t instance) {
    assert(instance < kMaxInstance);  // 4194303 is "no instance"
    instance_ = instance;
    // From here on, restore and choose_new_vmac leave own_ alone, because instance_ is set.
    own_ = instance;
    entries_.erase(own_);
}

bool VmacTable::restore(Vmac vmac) {
    if (instance_ || vmac < kRandomVmacFirst || vmac > kRandomVmacLast) return false;
    own_ = vmac;
    entries_.erase(own_);
    return true;
}

Vmac VmacTable::choose_new_vmac() {
    if (instance_) return own_;
    const Vmac old = own_;
    Vmac candidate = old;
    // Draws equal to the old value are skipped, and the loop stops at the first draw not in the
    // table. Otherwise the last differing draw is kept. If all 8 draws equal the old value, own_
    // stays unchanged.
    for (int i = 0; i < kVmacDrawAttempts; ++i) {
        const Vmac v = draw();
        if (v == old) continue;
        candidate = v;
        if (!entries_.contains(v)) break;
    }
    own_ = candidate;
    entries_.erase(own_);
    return own_;
}

bool VmacTable::expired(const Entry& e, std::chrono::steady_clock::time_point now) const {
    // An age equal to the lifetime already counts as expired: with 3600 s, an entry heard at t is
    // gone at t+3600 s.
    return now - e.last_heard >= lifetime_;
}

void VmacTable::expire() {
    const auto now = clock_();
    std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second, now); });
}

void VmacTable::learn(Vmac vmac, const Bip6Address& address) {
    const auto now = clock_();
    // An existing entry is refreshed in place, so no capacity check is needed.
    if (auto it = entries_.find(vmac); it != entries_.end()) {
        // The latest address wins: a node that moved is reached where it now is.
        it->second = Entry{address, now};
        return;
    }
    // Expired entries are swept only when the table is full. If none has expired, the least
    // recently heard entry is evicted.
    if (entries_.size() >= capacity_) expire();
    if (entries_.size() >= capacity_) {
        const auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.last_heard < b.second.last_heard; });
        entries_.erase(oldest);
    }
    entries_.emplace(vmac, Entry{address, now});
}

VmacObservation VmacTable::observe(const Bvlc6Message& message, const Bip6Address& from) {
    const std::optional<Sender> sender = sender_of(message, from);
    if (!sender) return VmacObservation::Nothing;
    // Until set_own_address is called, every message carrying our VMAC counts as a Collision.
    if (sender->vmac == own_) {
        if (own_address_ && sender->address == *own_address_) return VmacObservation::Own;
        return VmacObservation::Collision;
    }
    learn(sender->vmac, sender->address);
    return VmacObservation::Learnt;
}

bool VmacTable::claimed_elsewhere(const Bvlc6Message& message, const Bip6Address& from,
                                  std::chrono::steady_clock::duration hold) const {
    const std::optional<Sender> sender = sender_of(message, from);
    if (!sender || sender->vmac == own_) return false;
    const auto it = entries_.find(sender->vmac);
    // This only applies to a VMAC already known at a different address. An unknown VMAC, or one
    // heard from its known address, is accepted.
    if (it == entries_.end() || it->second.address == sender->address) return false;
    const auto now = clock_();
    // With a hold of 10 s, an entry last heard 4 s ago gives true and one heard 12 s ago gives
    // false. An expired entry always gives false.
    return !expired(it->second, now) && now - it->second.last_heard < hold;
}

VmacRoute VmacTable::route(Vmac destination) {
    const auto it = entries_.find(destination);
    if (it == entries_.end()) return ResolveFirst{destination};
    // An expired entry is erased on lookup, so the caller must resolve the address again.
    if (expired(it->second, clock_())) {
        entries_.erase(it);
        return ResolveFirst{destination};
    }
    return SendTo{it->second.address};
}

}  // namespace bacstack
