// Fast simulated BACnet/IP devices for the gateway benchmarks: UDP sockets on loopback that
// answer every ReadProperty with a REAL present value (a ComplexACK that echoes the
// request's object and property), every ReadPropertyMultiple with a ComplexACK of one result
// per property asked for, and, when asked to, every Who-Is broadcast with the I-Am of each
// simulated device instance in its range. One thread serves every socket.
//
// By default every answer leaves at once, every I-Am from the first socket, and a device
// takes any request. Each of these can be made more like a field device: socket k serving
// device first_device + k alone (its I-Am sent from there, so the gateway binds each device
// to its own port), an answer time per device (requests to one device are answered one
// after another, each `answer_delay` after the device got to it, while the other devices
// go on answering), a max APDU that limits the requests taken and the answers given (an
// answer too long for it is an Abort, as from a device without segmentation), devices that
// never answer anything, and devices that announce themselves once and then fall silent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <queue>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bacstack/apdu.hpp"
#include "bacstack/bytes.hpp"
#include "bacstack/limits.hpp"
#include "bacstack/read_property_multiple.hpp"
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

// A REAL's application-tagged encoding: 21.5.
inline constexpr std::uint8_t kRealValue[] = {0x44, 0x41, 0xac, 0x00, 0x00};

class Responder {
  public:
    struct Options {
        std::size_t sockets = 1;  // unicast sockets on 127.0.0.1, each on a free port
        // Who-Is on this broadcast endpoint (shared with the gateway's socket) is answered
        // with the I-Am of every device in [first_device, first_device + devices) that the
        // range holds, from the first unicast socket (or see i_am_from_own_socket).
        std::optional<std::uint16_t> who_is_port = std::nullopt;
        std::uint32_t first_device = 0;
        std::uint32_t devices = 0;
        // Device first_device + k sends its I-Am from socket k (there must be a socket per
        // device), so that the gateway sends its requests to that socket.
        bool i_am_from_own_socket = false;
        // The time a device (a socket) takes for each confirmed request. Its requests are
        // answered in turn: one that arrives while the device is busy waits for the ones
        // before. Zero: each answer leaves as soon as its request has been read.
        std::chrono::microseconds answer_delay{0};
        // Announced in the I-Am (1476 or 480). A request longer than this is dropped (the
        // device could not take it in) and an answer longer than this or than the
        // requester accepts becomes an Abort segmentation-not-supported.
        unsigned max_apdu = 1476;
        // Offsets k (device first_device + k, socket k) of devices that answer nothing,
        // Who-Is included.
        std::vector<std::uint32_t> dead = {};
        // Offsets of devices that answer their first Who-Is and then nothing at all.
        std::vector<std::uint32_t> silent_after_i_am = {};
        // WriteProperty gets a SimpleACK; without it, it goes unanswered.
        bool acknowledge_writes = false;
    };

    explicit Responder(const Options& options) : options_(options) {
        if (options.i_am_from_own_socket && options.sockets < options.devices) {
            throw std::invalid_argument("a socket per device is needed");
        }
        for (std::size_t i = 0; i < options.sockets; ++i) {
            sockets_.push_back(udp_socket(kLoopback, 0));
            ports_.push_back(bound_port(sockets_.back().get()));
        }
        if (options.who_is_port) {
            broadcast_ = udp_socket(kLoopbackBroadcast, *options.who_is_port, true);
        }
        busy_until_.assign(sockets_.size(), Clock::time_point{});
        i_am_sent_.assign(options.devices, false);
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
    // ReadPropertyMultiple requests answered with a Complex-ACK, and the properties in them
    // (values and errors).
    std::uint64_t multiple_answered() const { return multiple_.load(std::memory_order_relaxed); }
    std::uint64_t multiple_properties() const {
        return multiple_properties_.load(std::memory_order_relaxed);
    }
    // Aborts sent for answers that would not fit, and requests dropped as too long.
    std::uint64_t aborts() const { return aborts_.load(std::memory_order_relaxed); }
    std::uint64_t too_long() const { return too_long_.load(std::memory_order_relaxed); }

  private:
    using Clock = std::chrono::steady_clock;

    // An answer waiting for its device to have taken its time.
    struct Delayed {
        Clock::time_point due;
        std::uint64_t order = 0;  // answers due at the same time leave in arrival order
        int fd = -1;
        sockaddr_in to{};
        std::vector<std::uint8_t> frame;
        std::atomic<std::uint64_t>* counter = nullptr;  // counted when it leaves
    };
    struct Later {
        bool operator()(const Delayed& a, const Delayed& b) const {
            return a.due != b.due ? a.due > b.due : a.order > b.order;
        }
    };

    static bool listed(const std::vector<std::uint32_t>& offsets, std::size_t k) {
        for (const std::uint32_t o : offsets) {
            if (o == k) return true;
        }
        return false;
    }
    // Whether socket `index` stays quiet: the device behind it is dead, or silent now.
    bool quiet(std::size_t index) const {
        if (listed(options_.dead, index)) return true;
        return listed(options_.silent_after_i_am, index) && index < i_am_sent_.size() &&
               i_am_sent_[index];
    }

    void run() {
        std::vector<pollfd> fds;
        for (const UniqueFd& s : sockets_) fds.push_back({s.get(), POLLIN, 0});
        if (broadcast_.get() >= 0) fds.push_back({broadcast_.get(), POLLIN, 0});
        std::uint8_t buf[1600];
        while (!stop_) {
            send_due();
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(50));
            if (!delayed_.empty()) {
                wait = std::min(
                    wait, std::max(std::chrono::nanoseconds(0),
                                   std::chrono::nanoseconds(delayed_.top().due - Clock::now())));
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
            const timespec timeout{static_cast<time_t>(seconds.count()),
                                   static_cast<long>((wait - seconds).count())};
            if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const pollfd& p = fds[i];
                if (!(p.revents & POLLIN)) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0) break;
                    handle(i, p.fd, std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                           from);
                }
            }
        }
    }

    void send_due() {
        const auto now = Clock::now();
        while (!delayed_.empty() && delayed_.top().due <= now) {
            const Delayed& d = delayed_.top();
            if (d.counter != nullptr) d.counter->fetch_add(1, std::memory_order_relaxed);
            send(d.fd, d.frame, d.to);
            delayed_.pop();
        }
    }

    // Sends the answer at once, or queues it behind the device's earlier answers.
    void answer(std::size_t index, int fd, std::vector<std::uint8_t> frame, const sockaddr_in& to,
                std::atomic<std::uint64_t>* counter) {
        if (options_.answer_delay.count() == 0) {
            // Counted before it leaves, so a client that has its answer sees it counted.
            if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
            send(fd, frame, to);
            return;
        }
        Clock::time_point& busy = busy_until_[index];
        busy = std::max(busy, Clock::now()) + options_.answer_delay;
        delayed_.push(Delayed{busy, ++order_, fd, to, std::move(frame), counter});
    }

    void handle(std::size_t index, int fd, std::span<const std::uint8_t> frame,
                const sockaddr_in& from) {
        const std::span<const std::uint8_t> apdu = frame_apdu(frame);
        if (apdu.size() < 2) return;
        const std::uint8_t type = apdu[0] >> 4;
        if (type == 0 && fd != broadcast_.get()) {
            if (quiet(index)) return;
            // Confirmed request, unsegmented: type, max segments/APDU, invoke id, service.
            if (apdu.size() < 4 || (apdu[0] & 0x08)) return;
            if (apdu.size() > options_.max_apdu) {
                too_long_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            const std::uint8_t invoke_id = apdu[2];
            if (apdu[3] == bacstack::service::kReadProperty) {
                ack_.assign({0x30, invoke_id, bacstack::service::kReadProperty});
                // Object identifier, property (and array index) as the request has them.
                ack_.insert(ack_.end(), apdu.begin() + 4, apdu.end());
                // {REAL 21.5}
                ack_.push_back(0x3e);
                ack_.insert(ack_.end(), std::begin(kRealValue), std::end(kRealValue));
                ack_.push_back(0x3f);
                answer(index, fd, unicast_frame(ack_), from, &answered_);
            } else if (apdu[3] == bacstack::service::kReadPropertyMultiple) {
                read_multiple(index, fd, apdu, from);
            } else if (apdu[3] == bacstack::service::kWriteProperty &&
                       options_.acknowledge_writes) {
                const std::uint8_t simple_ack[] = {0x20, invoke_id,
                                                   bacstack::service::kWriteProperty};
                answer(index, fd, unicast_frame(simple_ack), from, nullptr);
            }
        } else if (type == 1 && apdu[1] == bacstack::service::kWhoIs && options_.devices > 0) {
            std::optional<bacstack::WhoIsRange> range;
            if (!bacstack::decode_who_is(apdu.subspan(2), range)) return;
            for (std::uint32_t k = 0; k < options_.devices; ++k) {
                const std::uint32_t id = options_.first_device + k;
                if (range && (id < range->low || id > range->high)) continue;
                if (quiet(k)) continue;
                std::vector<std::uint8_t> i_am;
                bacstack::Writer w(i_am);
                bacstack::encode_i_am(
                    w, bacstack::IAm{id, options_.max_apdu, bacstack::kSegmentationNone, 260});
                const int from_fd =
                    options_.i_am_from_own_socket ? sockets_[k].get() : sockets_.front().get();
                send(from_fd, unicast_frame(i_am), from);
                i_am_sent_[k] = true;
                i_ams_.fetch_add(1, std::memory_order_relaxed);
                // A burst of hundreds of datagrams could overrun the gateway's receive buffer.
                if (k % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // 15.7: one ReadAccessResult per object asked for, a value for each present value read
    // whole and a propertyAccessError for anything else. Sent only when it fits the smaller
    // of our max APDU and the one the request accepts; otherwise the device cannot segment
    // it and aborts.
    void read_multiple(std::size_t index, int fd, std::span<const std::uint8_t> apdu,
                       const sockaddr_in& from) {
        constexpr std::uint32_t kPresentValue = 85;
        constexpr std::uint32_t kErrorClassProperty = 2;
        constexpr std::uint32_t kUnknownProperty = 32;
        constexpr std::uint32_t kPropertyIsNotAnArray = 50;
        constexpr std::uint8_t kAbortSegmentationNotSupported = 4;
        const std::uint8_t invoke_id = apdu[2];
        std::vector<bacstack::ReadAccessSpec> accesses;
        if (!bacstack::decode_read_property_multiple(apdu.subspan(4), accesses)) return;
        std::vector<bacstack::ReadAccessResult> results;
        std::uint64_t properties = 0;
        for (const bacstack::ReadAccessSpec& access : accesses) {
            bacstack::ReadAccessResult& result = results.emplace_back();
            result.object = access.object;
            for (const bacstack::PropertyReference& reference : access.properties) {
                bacstack::PropertyResult& p = result.results.emplace_back();
                p.property = reference.property;
                p.array_index = reference.array_index;
                if (reference.property != kPresentValue) {
                    p.error = bacstack::PropertyAccessError{kErrorClassProperty, kUnknownProperty};
                } else if (reference.array_index != bacstack::kArrayAll) {
                    p.error =
                        bacstack::PropertyAccessError{kErrorClassProperty, kPropertyIsNotAnArray};
                } else {
                    p.application_data = kRealValue;
                }
                ++properties;
            }
        }
        ack_.clear();
        bacstack::Writer w(ack_);
        bacstack::encode_read_property_multiple_ack(w, invoke_id, results);
        const unsigned accepted = bacstack::max_apdu_from_code(apdu[1] & 0x0F);
        if (ack_.size() > std::min(options_.max_apdu, accepted)) {
            // Abort from the server: type 7 with the server bit, invoke id, reason.
            const std::uint8_t abort[] = {0x71, invoke_id, kAbortSegmentationNotSupported};
            answer(index, fd, unicast_frame(abort), from, &aborts_);
            return;
        }
        multiple_properties_.fetch_add(properties, std::memory_order_relaxed);
        answer(index, fd, unicast_frame(ack_), from, &multiple_);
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
    // Serving thread only: when each socket's device is free again, the answers waiting
    // for their time, and which devices have announced themselves.
    std::vector<Clock::time_point> busy_until_;
    std::priority_queue<Delayed, std::vector<Delayed>, Later> delayed_;
    std::uint64_t order_ = 0;
    std::vector<bool> i_am_sent_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> i_ams_{0};
    std::atomic<std::uint64_t> multiple_{0};
    std::atomic<std::uint64_t> multiple_properties_{0};
    std::atomic<std::uint64_t> aborts_{0};
    std::atomic<std::uint64_t> too_long_{0};
    std::thread thread_;
};

}  // namespace gateway_bench
