// Fast simulated BACnet/IP devices for the gateway benchmarks: UDP sockets on loopback that
// answer every ReadProperty at once with a REAL present value (a ComplexACK that echoes the
// request's object and property) and, when asked to, every Who-Is broadcast with the I-Am
// of each simulated device instance in its range. One thread serves every socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bacstack/bytes.hpp"
#include "bacstack/who_is.hpp"

namespace gateway_bench {

inline constexpr std::uint32_t kLoopback = 0x7F000001;           // 127.0.0.1
inline constexpr std::uint32_t kLoopbackBroadcast = 0x7FFFFFFF;  // 127.255.255.255

// A descriptor closed when its owner ends.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

inline sockaddr_in ipv4_address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// A close-on-exec UDP socket bound to ip:port (port 0: any free one); throws on failure.
inline UniqueFd udp_socket(std::uint32_t ip, std::uint16_t port, bool reuse_address = false) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    if (reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = ipv4_address(ip, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("bind port " + std::to_string(port) + ": " + std::strerror(errno));
    }
    return fd;
}

inline std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The APDU of a BVLC unicast or broadcast frame, past its NPCI; empty for anything else
// (network-layer messages included).
inline std::span<const std::uint8_t> frame_apdu(std::span<const std::uint8_t> f) {
    if (f.size() < 6 || f[0] != 0x81 || (f[1] != 0x0a && f[1] != 0x0b)) return {};
    const std::size_t length = (std::size_t{f[2]} << 8) | f[3];
    if (length > f.size() || length < 6 || f[4] != 0x01) return {};
    const std::uint8_t control = f[5];
    if (control & 0x80) return {};
    std::size_t at = 6;
    if (control & 0x20) at += 3 + (at + 2 < length ? f[at + 2] : 0);  // DNET, DLEN, DADR
    if (control & 0x08) at += 3 + (at + 2 < length ? f[at + 2] : 0);  // SNET, SLEN, SADR
    if (control & 0x20) at += 1;                                      // hop count
    if (at >= length) return {};
    return f.subspan(at, length - at);
}

// BVLC unicast and a local NPCI around `apdu`.
inline std::vector<std::uint8_t> unicast_frame(std::span<const std::uint8_t> apdu) {
    const std::size_t length = 6 + apdu.size();
    std::vector<std::uint8_t> f = {
        0x81, 0x0a, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
        0x01, 0x00};
    f.insert(f.end(), apdu.begin(), apdu.end());
    return f;
}

class Responder {
  public:
    struct Options {
        std::size_t sockets = 1;  // unicast sockets on 127.0.0.1, each on a free port
        // Who-Is on this broadcast endpoint (shared with the gateway's socket) is answered
        // from the first unicast socket with the I-Am of every device in
        // [first_device, first_device + devices) that the range holds.
        std::optional<std::uint16_t> who_is_port;
        std::uint32_t first_device = 0;
        std::uint32_t devices = 0;
    };

    explicit Responder(const Options& options) : options_(options) {
        for (std::size_t i = 0; i < options.sockets; ++i) {
            sockets_.push_back(udp_socket(kLoopback, 0));
            ports_.push_back(bound_port(sockets_.back().get()));
        }
        if (options.who_is_port) {
            broadcast_ = udp_socket(kLoopbackBroadcast, *options.who_is_port, true);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::uint16_t port(std::size_t socket) const { return ports_.at(socket); }
    // ReadProperty requests answered so far.
    std::uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }
    std::uint64_t i_ams_sent() const { return i_ams_.load(std::memory_order_relaxed); }

  private:
    void run() {
        std::vector<pollfd> fds;
        for (const UniqueFd& s : sockets_) fds.push_back({s.get(), POLLIN, 0});
        if (broadcast_.get() >= 0) fds.push_back({broadcast_.get(), POLLIN, 0});
        std::uint8_t buf[1600];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0) break;
                    handle(p.fd, std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                           from);
                }
            }
        }
    }

    void handle(int fd, std::span<const std::uint8_t> frame, const sockaddr_in& from) {
        const std::span<const std::uint8_t> apdu = frame_apdu(frame);
        if (apdu.size() < 2) return;
        const std::uint8_t type = apdu[0] >> 4;
        if (type == 0 && fd != broadcast_.get()) {
            // Confirmed request, unsegmented: type, max segments/APDU, invoke id, service.
            if (apdu.size() < 4 || (apdu[0] & 0x08) || apdu[3] != 12) return;
            ack_.assign({0x30, apdu[2], 12});
            // Object identifier, property (and array index) as the request has them.
            ack_.insert(ack_.end(), apdu.begin() + 4, apdu.end());
            // {REAL 21.5}
            ack_.insert(ack_.end(), {0x3e, 0x44, 0x41, 0xac, 0x00, 0x00, 0x3f});
            // Counted before it leaves, so a client that has its answer sees it counted.
            answered_.fetch_add(1, std::memory_order_relaxed);
            send(fd, unicast_frame(ack_), from);
        } else if (type == 1 && apdu[1] == 8 && options_.devices > 0) {
            std::optional<bacstack::WhoIsRange> range;
            if (!bacstack::decode_who_is(apdu.subspan(2), range)) return;
            for (std::uint32_t k = 0; k < options_.devices; ++k) {
                const std::uint32_t id = options_.first_device + k;
                if (range && (id < range->low || id > range->high)) continue;
                std::vector<std::uint8_t> i_am;
                bacstack::Writer w(i_am);
                bacstack::encode_i_am(w, bacstack::IAm{id, 1476, bacstack::kSegmentationNone, 260});
                send(sockets_.front().get(), unicast_frame(i_am), from);
                i_ams_.fetch_add(1, std::memory_order_relaxed);
                // A burst of hundreds of datagrams could overrun the gateway's receive buffer.
                if (k % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    static void send(int fd, const std::vector<std::uint8_t>& frame, const sockaddr_in& to) {
        ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

    Options options_;
    std::vector<UniqueFd> sockets_;
    std::vector<std::uint16_t> ports_;
    UniqueFd broadcast_;
    std::vector<std::uint8_t> ack_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> i_ams_{0};
    std::thread thread_;
};

}  // namespace gateway_bench
