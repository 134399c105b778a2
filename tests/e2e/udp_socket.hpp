// A plain UDP peer for end-to-end tests: a socket in one of the test LAN's namespaces that
// sends hand-made BACnet/IP frames to port 47808 and collects what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "test_lan.hpp"

namespace testlan {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket bound to `port` on `address` in namespace `ns`, without SO_REUSEADDR unless
// asked; closed when the object goes.
class UdpSocket {
  public:
    UdpSocket(const std::string& ns, const std::string& address, int port, bool reuse = false) {
        InNamespace in(ns);
        if (!in.ok()) return;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    bool bound() const { return bound_; }

    bool send(const std::string& to, const Bytes& frame) const {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(47808);
        ::inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
        return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                        sizeof dest) == static_cast<ssize_t>(frame.size());
    }

    // Datagrams already waiting, dropped without waiting; how many.
    std::size_t drain() const {
        std::size_t n = 0;
        Bytes buf(2048);
        while (::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++n;
        return n;
    }

    // Every datagram that arrives within `limit`, as received.
    std::vector<Bytes> receive(std::chrono::milliseconds limit) const {
        std::vector<Bytes> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            Bytes buf(2048);
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) continue;
            buf.resize(static_cast<std::size_t>(n));
            out.push_back(std::move(buf));
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace testlan
