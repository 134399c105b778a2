// The VMAC table of a BACnet/IPv6 node (Annex U, H.7): our own VMAC, and which B/IPv6
// address each VMAC heard from lives at, learnt from every message received. It answers
// "where does a unicast to this VMAC go" and notices when someone else uses our VMAC.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "bacstack/bvlc6.hpp"

namespace bacstack {

// H.7.2: a node without a device instance takes a random VMAC with the top two bits 01.
// The device instances (top bits 00, up to 0x3FFFFF) can never be drawn.
inline constexpr Vmac kRandomVmacFirst = 0x400000;
inline constexpr Vmac kRandomVmacLast = 0x7FFFFF;
// Entries kept; past it the one heard from longest ago goes (a local matter).
inline constexpr std::size_t kVmacTableCapacity = 255;
// An entry not heard from for this long is forgotten and resolved again (a local matter).
inline constexpr std::chrono::seconds kVmacEntryLifetime{3600};
// A VMAC heard from its address this recently is not moved to another one by a message from
// there: a node that really moved has gone quiet at its old address by then (a local matter).
inline constexpr std::chrono::seconds kVmacMoveHold{10};
// Draws before choose_new_vmac() settles for a value that is merely not our current one.
inline constexpr int kVmacDrawAttempts = 8;

// Where a unicast goes: to a known address, or first an Address-Resolution for the
// target multicast to the link's group (U.5, H.7.1); the NPDU waits or is dropped.
struct SendTo {
    Bip6Address address;
    bool operator==(const SendTo&) const = default;
};
struct ResolveFirst {
    Vmac target = 0;
    bool operator==(const ResolveFirst&) const = default;
};
using VmacRoute = std::variant<SendTo, ResolveFirst>;

enum class VmacObservation : std::uint8_t {
    Learnt,     // the sender's VMAC now maps to its address
    Own,        // our own message, looped back or forwarded back to us
    Collision,  // our VMAC used from another address: see VmacTable::observe
    Nothing,    // a message without a sender VMAC (unknown function)
};

class VmacTable {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Uniformly random 32-bit values; only the low 22 bits are used.
    using RandomSource = std::function<std::uint32_t()>;

    // Draws our VMAC from `random` at once.
    VmacTable(Clock clock, RandomSource random, std::size_t capacity = kVmacTableCapacity,
              std::chrono::seconds lifetime = kVmacEntryLifetime);

    // The operating system's random numbers.
    static RandomSource system_random();

    Vmac own() const { return own_; }
    bool own_is_random() const { return !instance_; }
    // H.7.2: with a device instance the VMAC is the instance, kept for good.
    void use_device_instance(std::uint32_t instance);
    // Takes back a random VMAC kept from an earlier run; false (and the drawn one kept) for
    // a value outside kRandomVmacFirst..kRandomVmacLast or when the VMAC is an instance.
    bool restore(Vmac vmac);
    // Our own B/IPv6 address: a message from it carrying our VMAC is our own looped back.
    void set_own_address(const Bip6Address& address) { own_address_ = address; }

    // After a collision: a new random VMAC, different from the old one and, when the
    // source allows within kVmacDrawAttempts draws, from every VMAC in the table. An
    // instance VMAC is kept (a duplicate instance is reported, not fixed here).
    Vmac choose_new_vmac();

    // Learns the sender of one received message: its source VMAC at the UDP source
    // `from`, or for Forwarded-Address-Resolution and Forwarded-NPDU, the original
    // source at the address inside. Collision when that VMAC is ours and the address is
    // not our own: with a random VMAC the caller calls choose_new_vmac(), with an
    // instance VMAC it reports a duplicate device instance. An Address-Resolution-ACK
    // from another node for our VMAC is such a case.
    VmacObservation observe(const Bvlc6Message& message, const Bip6Address& from);

    // Whether the sender of `message` from `from` is a VMAC (not ours) the table knows at
    // another address and heard from there less than `hold` ago: a claim to be believed
    // neither as that node's message nor as its new address.
    bool claimed_elsewhere(const Bvlc6Message& message, const Bip6Address& from,
                           std::chrono::steady_clock::duration hold) const;

    // Where a unicast to `destination` goes now. Expired entries are dropped on the way.
    VmacRoute route(Vmac destination);

    void forget(Vmac vmac) { entries_.erase(vmac); }
    // Drops every entry past its lifetime.
    void expire();
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        Bip6Address address;
        std::chrono::steady_clock::time_point last_heard;
    };
    Vmac draw() const;
    void learn(Vmac vmac, const Bip6Address& address);
    bool expired(const Entry& e, std::chrono::steady_clock::time_point now) const;

    Clock clock_;
    RandomSource random_;
    std::size_t capacity_;
    std::chrono::seconds lifetime_;
    Vmac own_ = 0;
    std::optional<std::uint32_t> instance_;
    std::optional<Bip6Address> own_address_;
    std::map<Vmac, Entry> entries_;
};

}  // namespace bacstack
