// What the BACnet/IPv6 data link needs from UDP over IPv6: send a datagram to a B/IPv6
// address or the link's multicast group, wait for one. The UDP implementation opens a real
// socket; the in-memory one lets tests script the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "bacstack/bvlc6.hpp"
#include "bacstack/transport.hpp"

namespace bacstack {

struct Received6 {
    std::size_t size = 0;  // octets of the datagram (may exceed the buffer: truncated)
    Bip6Address from;
    bool via_multicast = false;  // sent to the group rather than to our own address
    // A datagram was taken off the network, whether or not it is handed on (size 0 then):
    // a caller draining the socket goes on while this holds.
    bool taken = false;
};

class Transport6 {
  public:
    virtual ~Transport6() = default;
    // Octets sent, or -1 with errno set.
    virtual long send_to(const Bip6Address& to, std::span<const std::uint8_t> datagram) = 0;
    // Waits at most `wait` for one datagram; size 0 when none came (or one was dropped).
    virtual Received6 receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
    // Sleeps until a datagram waits, `signal_fd` (-1: none) is readable, or `timeout` passed.
    virtual Wake wait(std::chrono::milliseconds timeout, int signal_fd) = 0;
    // Where a local broadcast goes: the group FF0X::BAC0 at the link's port (Annex U.4).
    virtual Bip6Address group() const = 0;
    // The address our datagrams leave from; one from it is our own, looped back.
    virtual Bip6Address own() const = 0;
};

}  // namespace bacstack
