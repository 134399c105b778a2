// What the network layer needs from a data link, whichever it is (BACnet/IP, BACnet/IPv6,
// BACnet/SC): hand an NPDU to an address, take the next NPDU meant for us with its sender
// and how it arrived, wait on the link and another descriptor at once, and do the link's own
// timed work (registrations, address resolution, heartbeats) when it is due.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bacstack/address.hpp"
#include "bacstack/transport.hpp"

namespace bacstack {

// How a packet reached us, as the data link saw it. The layers above decide from this,
// never from an address written inside the packet, whether a PDU may be taken: an answer
// to one of our requests only as Unicast from the address the request went to.
enum class Arrival : std::uint8_t {
    Unicast,    // sent to us alone; the link's source is the sender
    Broadcast,  // sent to everyone
    Forwarded,  // forwarded by a BBMD we trust; the sender is its "original source"
};

class Datalink {
  public:
    virtual ~Datalink() = default;

    // Octets of the NPDU handed to the network (sent or queued by the link), or -1 with
    // errno. No MAC, or DNET 0xFFFF: a broadcast on this link.
    virtual int send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) = 0;
    // Waits at most wait_ms for one packet. Returns the length of the NPDU copied to the
    // start of `pdu`, src's MAC set to the sender's (net/len/adr cleared) and how it arrived;
    // 0 when nothing came for the layers above.
    virtual std::size_t receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                                Arrival& arrival) = 0;
    // True when the last receive() took something off the link at all (used or not): a
    // caller draining the link goes on while this holds.
    virtual bool last_receive_had_datagram() const = 0;
    // Sleeps until a packet waits, `signal_fd` (-1: none) is readable, or `timeout` passed.
    virtual Wake wait(std::chrono::milliseconds timeout, int signal_fd) = 0;

    virtual Address my_address() const = 0;
    // The global broadcast on this link.
    virtual Address broadcast_address() const = 0;

    // Whether the link has timed work of its own at all; a caller that sleeps long then
    // wakes at least every second to let it run. Never changes once the link is open.
    virtual bool has_upkeep() const { return false; }
    // Whether that work is due now.
    virtual bool upkeep_due() const { return false; }
    // Does the due work (sends registrations, resolutions, heartbeats); never waits.
    virtual void maintain() {}
    // A BACnet/IP foreign device (its broadcasts go through a BBMD).
    virtual bool is_foreign_device() const { return false; }
};

}  // namespace bacstack
