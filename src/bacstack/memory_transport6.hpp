// A scripted IPv6 network for unit tests: datagrams queued by the test come out of
// receive() at once, sent ones are kept for inspection. Never sleeps.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "bacstack/transport6.hpp"

namespace bacstack {

class MemoryTransport6 final : public Transport6 {
  public:
    struct Datagram {
        Bip6Address peer;  // destination of a sent datagram, source of a queued one
        std::vector<std::uint8_t> bytes;
        bool via_multicast = false;
    };

    MemoryTransport6(const Bip6Address& own, const Bip6Address& group) : own_(own), group_(group) {}

    long send_to(const Bip6Address& to, std::span<const std::uint8_t> datagram) override;
    Received6 receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override;
    Wake wait(std::chrono::milliseconds timeout, int signal_fd) override;
    Bip6Address group() const override { return group_; }
    Bip6Address own() const override { return own_; }

    void queue(const Bip6Address& from, std::span<const std::uint8_t> bytes,
               bool via_multicast = false);

    // Called for every sent datagram after it is recorded; a test peer can queue its answer.
    std::function<void(const Datagram&)> on_send;
    // When set, send_to fails with this errno.
    int fail_send_errno = 0;

    std::vector<Datagram> sent;
    std::deque<Datagram> inbox;

  private:
    Bip6Address own_;
    Bip6Address group_;
};

}  // namespace bacstack
