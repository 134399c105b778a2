/*
 * Implements the scripted IPv6 test transport: sent datagrams are recorded, queued ones are handed
 * out oldest first, and neither receive nor wait ever blocks or keeps a tally of time asked for.
 */
#include "bacstack/memory_transport6.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace bacstack {

long MemoryTransport6::send_to(const Bip6Address& to, std::span<const std::uint8_t> datagram) {
    if (fail_send_errno != 0) {
        errno = fail_send_errno;
        return -1;
    }
    // A datagram sent to the group address is marked as multicast, so a test can tell group sends
    // from unicast ones.
    sent.push_back(Datagram{to, {datagram.begin(), datagram.end()}, to == group_});
    if (on_send) on_send(sent.back());
    return static_cast<long>(datagram.size());
}

Received6 MemoryTransport6::receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds) {
    // An empty inbox returns a default Received6 at once; the wait time is ignored.
    if (inbox.empty()) return {};
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    const std::size_t n = std::min(buffer.size(), d.bytes.size());
    std::copy_n(d.bytes.begin(), n, buffer.begin());
    return Received6{d.bytes.size(), d.peer, d.via_multicast, true};
}

Wake MemoryTransport6::wait(std::chrono::milliseconds, int signal_fd) {
    if (!inbox.empty()) return Wake::Datagram;
    if (signal_fd >= 0) {
        pollfd fd{signal_fd, POLLIN, 0};
        // poll with a zero timeout only checks whether the descriptor is readable; it never
        // sleeps.
        if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) return Wake::Signal;
    }
    return Wake::Timeout;
}

void MemoryTransport6::queue(const Bip6Address& from, std::span<const std::uint8_t> bytes,
                             bool via_multicast) {
    inbox.push_back(Datagram{from, {bytes.begin(), bytes.end()}, via_multicast});
}

}  // namespace bacstack
