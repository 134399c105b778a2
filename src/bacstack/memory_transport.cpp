/*
 * Implements the scripted test transport. send_to records each datagram in `sent` and can be made
 * to fail, receive pops the oldest queued datagram from `inbox`, and wait only looks at the inbox
 * and polls the signal descriptor without blocking, tallying the time a real link would have
 * slept.
 */
#include "bacstack/memory_transport.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace bacstack {

long MemoryTransport::send_to(const Endpoint& to, std::span<const std::uint8_t> datagram) {
    // An injected failure returns -1 with that errno and records nothing.
    if (fail_send_errno != 0) {
        errno = fail_send_errno;
        return -1;
    }
    sent.push_back(Datagram{to, {datagram.begin(), datagram.end()}, false});
    if (on_send) on_send(sent.back());
    return static_cast<long>(datagram.size());
}

Received MemoryTransport::receive(std::span<std::uint8_t> buffer, unsigned wait_ms) {
    if (inbox.empty()) {
        waited_ms += wait_ms;
        return {};
    }
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    const std::size_t n = std::min(buffer.size(), d.bytes.size());
    std::copy_n(d.bytes.begin(), n, buffer.begin());
    // Reports the datagram's full length even when only n octets fit in the buffer, so a caller
    // can see the cut.
    return Received{d.bytes.size(), d.peer, d.via_broadcast};
}

void MemoryTransport::queue(const Endpoint& from, std::span<const std::uint8_t> bytes,
                            bool via_broadcast) {
    inbox.push_back(Datagram{from, {bytes.begin(), bytes.end()}, via_broadcast});
}

Wake MemoryTransport::wait(std::chrono::milliseconds timeout, int signal_fd) {
    ++waits;
    if (!inbox.empty()) return Wake::Datagram;
    if (signal_fd >= 0) {
        pollfd fd{signal_fd, POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) return Wake::Signal;
    }
    // A negative timeout counts as 0 in the tally.
    waited_ms += static_cast<unsigned long long>(std::max<std::int64_t>(timeout.count(), 0));
    return Wake::Timeout;
}

}  // namespace bacstack
