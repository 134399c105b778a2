/*
 * Runs BACnet/IPv6 over one IPv6 UDP socket. open() finds the interface index, creates and
 * configures the socket, binds the wildcard address at the own port and, if asked, joins the
 * scope's FF0X::BAC0 group; it then hands the socket and index to the transport. send_to() fixes
 * the source to own_ with an IPV6_PKTINFO control message. receive() reads the destination from
 * the same kind of message and uses it to class a datagram as unicast or multicast, or to drop it.
 * wait() polls the socket together with an optional signal descriptor.
 */
#include "bacstack/udp6_transport.hpp"

#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace bacstack {

namespace {

// Copies the 16 address octets unchanged and puts the port in network order. The index reaches
// sin6_scope_id only for link-local unicast or link-scope multicast destinations: bind passes 0,
// send passes the interface index.
sockaddr_in6 to_sockaddr(const Bip6Address& a, unsigned ifindex) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, a.ip.data(), a.ip.size());
    sa.sin6_port = htons(a.port);
    // Link-local and link-scope multicast destinations need the interface named.
    if (IN6_IS_ADDR_LINKLOCAL(&sa.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&sa.sin6_addr))
        sa.sin6_scope_id = ifindex;
    return sa;
}

// The reverse of to_sockaddr: sin6_scope_id is not kept.
Bip6Address from_sockaddr(const sockaddr_in6& sa) {
    Bip6Address a;
    std::memcpy(a.ip.data(), &sa.sin6_addr, a.ip.size());
    a.port = ntohs(sa.sin6_port);
    return a;
}

constexpr std::size_t kControlSpace = 128;  // room for one in6_pktinfo control message

// Reads errno when called, so it must come straight after the failing call.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The scope goes in the second octet, so Site (0x5) gives FF05::BAC0 and LinkLocal (0x2) gives
// FF02::BAC0, both at the given port.
Bip6Address bip6_group(Bip6Scope scope, std::uint16_t port) {
    Bip6Address group;
    group.ip[0] = 0xFF;
    group.ip[1] = static_cast<std::uint8_t>(scope);
    group.ip[14] = 0xBA;
    group.ip[15] = 0xC0;
    group.port = port;
    return group;
}

std::unique_ptr<Udp6Transport> Udp6Transport::open(const Options& options, SocketCalls& calls,
                                                   std::string& error) {
    // 0 means no interface is named: no multicast interface is set, and the group is joined with
    // ipv6mr_interface 0, which leaves the choice to the kernel.
    unsigned ifindex = 0;
    if (!options.iface.empty()) {
        ifindex = if_nametoindex(options.iface.c_str());
        if (ifindex == 0) {
            error = "interface " + options.iface + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    const int raw = calls.socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (raw < 0) {
        error = failed("socket");
        return nullptr;
    }
    support::UniqueFd fd(raw);
    const int on = 1;
    const int hops = options.hop_limit;
    // As on BACnet/IP, other BACnet software on the host may share the port; the
    // destination of each datagram (IPV6_PKTINFO) says whether it came by multicast.
    if (calls.setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0 ||
        calls.setsockopt(raw, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        calls.setsockopt(raw, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0 ||
        calls.setsockopt(raw, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) < 0) {
        error = failed("setsockopt");
        return nullptr;
    }
    if (ifindex != 0) {
        if (calls.setsockopt(raw, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) < 0) {
            error = failed("multicast interface");
            return nullptr;
        }
        // Best effort, as on BACnet/IP: without the privilege the destination checks keep
        // other interfaces' traffic out.
        (void)calls.setsockopt(raw, SOL_SOCKET, SO_BINDTODEVICE, options.iface.c_str(),
                               static_cast<socklen_t>(options.iface.size()));
    }
    // The unspecified address, so unicasts to own_ and multicasts to the group both arrive on this
    // one socket.
    const Bip6Address any{{}, options.own.port};
    if (calls.bind6(raw, to_sockaddr(any, 0)) < 0) {
        error = "bind port " + std::to_string(options.own.port) + ": " + std::strerror(errno);
        return nullptr;
    }
    if (options.join_group) {
        const Bip6Address group = bip6_group(options.scope, options.own.port);
        ipv6_mreq join{};
        std::memcpy(&join.ipv6mr_multiaddr, group.ip.data(), group.ip.size());
        join.ipv6mr_interface = ifindex;
        if (calls.setsockopt(raw, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) < 0) {
            error = "join " + to_string(group) +
                    (options.iface.empty() ? "" : " on " + options.iface) + ": " +
                    std::strerror(errno);
            return nullptr;
        }
    }
    // The constructor derives group_ from the same scope and port, so receive() matches the group
    // joined here; group_ is set even when join_group is false.
    return std::unique_ptr<Udp6Transport>(
        new Udp6Transport(calls, std::move(fd), options, ifindex));
}

long Udp6Transport::send_to(const Bip6Address& to, std::span<const std::uint8_t> datagram) {
    sockaddr_in6 dest = to_sockaddr(to, ifindex_);
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    // Zeroed so that the padding CMSG_SPACE adds after the pktinfo is defined.
    alignas(cmsghdr) std::uint8_t control[kControlSpace] = {};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Our own address as the source: peers answer to it and the loopback check uses it.
    msg.msg_control = control;
    // Only one header's worth of the buffer is declared, so the kernel sees exactly the one
    // IPV6_PKTINFO message filled in below.
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    assert(c != nullptr);  // the control buffer is sized for it
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, own_.ip.data(), own_.ip.size());
    // With ifindex_ 0 the interface is left to routing.
    info.ipi6_ifindex = ifindex_;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return static_cast<long>(calls_.sendmsg(socket_.get(), msg, 0));
}

Received6 Udp6Transport::receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
    // A positive wait polls first, with no signal descriptor. A timeout or anything else returns
    // an empty Received6 with taken still false. A wait of 0 goes straight to the non-blocking
    // read.
    if (wait.count() > 0 && this->wait(wait, -1) != Wake::Datagram) return {};
    sockaddr_in6 from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::uint8_t control[kControlSpace];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With MSG_TRUNC, n is the datagram's full length even when it exceeds the buffer. A
    // 1600-octet datagram read into 1500 octets gives n = 1600, so r.size can exceed
    // buffer.size().
    const ssize_t n = calls_.recvmsg(socket_.get(), msg, MSG_TRUNC | MSG_DONTWAIT);
    // A failed read, or a sender address that is short or not IPv6, is reported as nothing taken.
    if (n <= 0 || msg.msg_namelen < sizeof from || from.sin6_family != AF_INET6) return {};
    std::optional<Bip6Address> dest;
    // If several IPV6_PKTINFO messages were present, the last one would win.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            dest = Bip6Address{};
            std::memcpy(dest->ip.data(), &info.ipi6_addr, dest->ip.size());
        }
    }
    Received6 r;
    // Set once a datagram has been consumed, even if it is dropped below. This lets a caller tell
    // an empty socket from a discarded datagram.
    r.taken = true;
    if (!dest) return r;
    if (dest->ip == own_.ip) {
        r.via_multicast = false;
    } else if (dest->ip == group_.ip) {
        r.via_multicast = true;
    } else {
        return r;  // for another address of this host, or another group
    }
    r.from = from_sockaddr(from);
    // Compares the sender's address and port with own_. Our own multicast comes back through
    // loopback and is consumed without a size.
    if (r.from == own_) return r;  // our own multicast, looped back
    r.size = static_cast<std::size_t>(n);
    return r;
}

// A negative signal_fd polls the socket alone.
Wake Udp6Transport::wait(std::chrono::milliseconds timeout, int signal_fd) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const nfds_t count = signal_fd >= 0 ? 2 : 1;
    // Negative timeouts become 0 (return at once). Anything above INT32_MAX ms is capped there.
    const auto ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX));
    const int n = ::poll(fds, count, ms);
    if (n <= 0) return Wake::Timeout;  // an interrupted wait is one that ended early
    // The signal is checked before the socket, so a pending signal wins even when a datagram is
    // also ready.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return Wake::Signal;
    // POLLERR counts as a datagram, so the following receive call is what meets the error.
    return (fds[0].revents & (POLLIN | POLLERR)) != 0 ? Wake::Datagram : Wake::Timeout;
}

}  // namespace bacstack
