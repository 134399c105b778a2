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
//
// A present value can be changed while the devices run (set_value): ReadProperty and
// ReadPropertyMultiple answer it from then on. With `cov`, a device takes SubscribeCOV as a
// field device does (a SimpleACK, the subscriber's address, process identifier, object and
// lifetime kept; a request without lifetime or confirmation flag cancels) and each change
// goes to every live subscriber of the object as a COV notification, from the socket the
// subscription came in on. The requests taken can be noted with their time, socket,
// service and object, for the benchmarks that count what a gateway asks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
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
#include "bacstack/cov.hpp"
#include "bacstack/limits.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/tag.hpp"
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

// The application-tagged encoding of any REAL.
inline std::array<std::uint8_t, 5> real_value(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {0x44, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

class Responder {
  public:
    using Clock = std::chrono::steady_clock;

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
        // A Who-Is that comes in on socket k is answered with device first_device + k's I-Am
        // alone (each socket then stands for one device behind a link of its own, as
        // through a hub); the broadcast endpoint still answers for all.
        bool who_is_per_socket = false;
        // Offsets k (device first_device + k, socket k) of devices that answer nothing,
        // Who-Is included.
        std::vector<std::uint32_t> dead = {};
        // Offsets of devices that answer their first Who-Is and then nothing at all.
        std::vector<std::uint32_t> silent_after_i_am = {};
        // WriteProperty gets a SimpleACK; without it, it goes unanswered.
        bool acknowledge_writes = false;
        // SubscribeCOV gets a SimpleACK and its subscription is kept, so that set_value()
        // notifies the subscriber; without it, SubscribeCOV goes unanswered.
        bool cov = false;
        // Every confirmed request taken is noted (requests()); without it, none is kept.
        bool note_requests = false;
    };

    // A confirmed request as a device took it in.
    struct Request {
        Clock::time_point at;
        std::size_t socket = 0;
        std::uint8_t service = 0;
        // The object a ReadProperty or SubscribeCOV names (the first one of a
        // ReadPropertyMultiple); all zero for other services.
        bacstack::ObjectId object;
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
    // Confirmed requests taken in, of any service (those dropped as too long, or by a dead
    // or silent device, are not), and Who-Is received.
    std::uint64_t requests_taken() const { return taken_.load(std::memory_order_relaxed); }
    std::uint64_t who_is_received() const { return who_is_.load(std::memory_order_relaxed); }
    // SubscribeCOV requests acknowledged (new, renewed or cancelling) and notifications sent.
    std::uint64_t subscriptions_taken() const { return subscribe_.load(std::memory_order_relaxed); }
    std::uint64_t notifications_sent() const {
        return notifications_.load(std::memory_order_relaxed);
    }

    // The present value of `object` behind socket `socket` becomes `value`: the REAL that
    // reads of it are answered with from now on (21.5 until then). Each live subscriber of
    // the object is sent a notification of it with its status flags (all clear), at once
    // and from that socket: unconfirmed, or confirmed when the subscription asked for it
    // (the acknowledgement is not waited for). Returns the moment the value changed,
    // taken before the first notification leaves. Any thread.
    Clock::time_point set_value(std::size_t socket, bacstack::ObjectId object, float value) {
        // BIT STRING of four bits, all clear: in-alarm, fault, overridden, out-of-service.
        const std::vector<std::uint8_t> clear_flags = {0x82, 0x04, 0x00};
        const std::array<std::uint8_t, 5> real = real_value(value);
        const std::lock_guard lock(state_);
        const Clock::time_point changed = Clock::now();
        values_[value_key(socket, object)] = value;
        any_value_.store(true, std::memory_order_release);
        for (const Subscriber& s : subscribers_) {
            if (s.socket != socket || !(s.object == object) || s.expires <= changed) continue;
            bacstack::CovNotification n;
            n.process_id = s.process_id;
            n.device = device_of(socket);
            n.object = object;
            n.time_remaining_s =
                s.lifetime_s == 0
                    ? 0
                    : static_cast<std::uint32_t>(
                          std::chrono::ceil<std::chrono::seconds>(s.expires - changed).count());
            n.values.push_back({bacstack::property::present_value,
                                bacstack::kArrayAll,
                                {real.begin(), real.end()},
                                {}});
            n.values.push_back(
                {bacstack::property::status_flags, bacstack::kArrayAll, clear_flags, {}});
            std::vector<std::uint8_t> apdu;
            if (s.confirmed) {
                apdu = {0x00, 0x05, ++notify_invoke_id_,
                        bacstack::service::kConfirmedCovNotification};
            } else {
                apdu = {0x10, bacstack::service::kUnconfirmedCovNotification};
            }
            bacstack::Writer w(apdu);
            bacstack::encode_cov_notification(w, n);
            send(sockets_.at(socket).get(), unicast_frame(apdu), s.to);
            notifications_.fetch_add(1, std::memory_order_relaxed);
        }
        return changed;
    }
    // Subscriptions that have not run out: to `object` behind `socket`, and to anything.
    std::size_t subscribers(std::size_t socket, bacstack::ObjectId object) const {
        const std::lock_guard lock(state_);
        const auto now = Clock::now();
        return static_cast<std::size_t>(
            std::count_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) {
                return s.socket == socket && s.object == object && s.expires > now;
            }));
    }
    std::size_t live_subscriptions() const {
        const std::lock_guard lock(state_);
        const auto now = Clock::now();
        return static_cast<std::size_t>(
            std::count_if(subscribers_.begin(), subscribers_.end(),
                          [&](const Subscriber& s) { return s.expires > now; }));
    }
    // The requests noted so far (with `note_requests`), in the order they were taken.
    std::vector<Request> requests() const {
        const std::lock_guard lock(state_);
        return requests_;
    }

  private:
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

    // One SubscribeCOV kept: where notifications go and until when.
    struct Subscriber {
        std::size_t socket = 0;
        sockaddr_in to{};
        std::uint32_t process_id = 0;
        bacstack::ObjectId object;
        bool confirmed = false;
        std::uint32_t lifetime_s = 0;  // 0: until cancelled
        Clock::time_point expires = Clock::time_point::max();
    };

    static std::uint64_t value_key(std::size_t socket, bacstack::ObjectId object) {
        return (static_cast<std::uint64_t>(socket) << 32) |
               (static_cast<std::uint64_t>(object.type & bacstack::kMaxObjectType) << 22) |
               (object.instance & bacstack::kMaxInstance);
    }
    // The device behind socket `socket`, as its notifications name it.
    std::uint32_t device_of(std::size_t socket) const {
        return options_.first_device + (socket < options_.devices ? socket : 0);
    }
    // The present value set for the object, if one was.
    std::optional<float> value_of(std::size_t socket, bacstack::ObjectId object) const {
        if (!any_value_.load(std::memory_order_acquire)) return std::nullopt;
        const std::lock_guard lock(state_);
        const auto found = values_.find(value_key(socket, object));
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    void note(std::size_t socket, std::uint8_t service, bacstack::ObjectId object) {
        taken_.fetch_add(1, std::memory_order_relaxed);
        if (!options_.note_requests) return;
        const std::lock_guard lock(state_);
        requests_.push_back({Clock::now(), socket, service, object});
    }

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
            const std::uint8_t service = apdu[3];
            if (service == bacstack::service::kReadProperty) {
                bacstack::ReadPropertyRequest asked;
                const bool understood = bacstack::decode_read_property(apdu.subspan(4), asked);
                note(index, service, understood ? asked.object : bacstack::ObjectId{});
                std::optional<float> value;
                if (understood && asked.property == bacstack::property::present_value &&
                    asked.array_index == bacstack::kArrayAll) {
                    value = value_of(index, asked.object);
                }
                ack_.assign({0x30, invoke_id, bacstack::service::kReadProperty});
                // Object identifier, property (and array index) as the request has them.
                ack_.insert(ack_.end(), apdu.begin() + 4, apdu.end());
                // {REAL 21.5}, or the value set for the object
                ack_.push_back(0x3e);
                if (value) {
                    const std::array<std::uint8_t, 5> real = real_value(*value);
                    ack_.insert(ack_.end(), real.begin(), real.end());
                } else {
                    ack_.insert(ack_.end(), std::begin(kRealValue), std::end(kRealValue));
                }
                ack_.push_back(0x3f);
                answer(index, fd, unicast_frame(ack_), from, &answered_);
            } else if (service == bacstack::service::kReadPropertyMultiple) {
                read_multiple(index, fd, apdu, from);
            } else if (service == bacstack::service::kWriteProperty) {
                note(index, service, {});
                if (!options_.acknowledge_writes) return;
                const std::uint8_t simple_ack[] = {0x20, invoke_id,
                                                   bacstack::service::kWriteProperty};
                answer(index, fd, unicast_frame(simple_ack), from, nullptr);
            } else if (service == bacstack::service::kSubscribeCov && options_.cov) {
                subscribe(index, fd, apdu, from);
            } else {
                note(index, service, {});
            }
        } else if (type == 1 && apdu[1] == bacstack::service::kWhoIs) {
            who_is_.fetch_add(1, std::memory_order_relaxed);
            if (options_.devices == 0) return;
            std::optional<bacstack::WhoIsRange> range;
            if (!bacstack::decode_who_is(apdu.subspan(2), range)) return;
            for (std::uint32_t k = 0; k < options_.devices; ++k) {
                const std::uint32_t id = options_.first_device + k;
                if (range && (id < range->low || id > range->high)) continue;
                if (quiet(k)) continue;
                if (options_.who_is_per_socket && fd != broadcast_.get() && k != index) continue;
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
        const std::uint8_t invoke_id = apdu[2];
        std::vector<bacstack::ReadAccessSpec> accesses;
        if (!bacstack::decode_read_property_multiple(apdu.subspan(4), accesses)) {
            note(index, bacstack::service::kReadPropertyMultiple, {});
            return;
        }
        note(index, bacstack::service::kReadPropertyMultiple,
             accesses.empty() ? bacstack::ObjectId{} : accesses.front().object);
        std::vector<bacstack::ReadAccessResult> results;
        std::uint64_t properties = 0;
        // The encodings of values set for the objects (the results point into them).
        std::vector<std::array<std::uint8_t, 5>> reals;
        if (any_value_.load(std::memory_order_acquire)) {
            std::size_t asked = 0;
            for (const bacstack::ReadAccessSpec& access : accesses) {
                asked += access.properties.size();
            }
            reals.reserve(asked);
        }
        for (const bacstack::ReadAccessSpec& access : accesses) {
            bacstack::ReadAccessResult& result = results.emplace_back();
            result.object = access.object;
            for (const bacstack::PropertyReference& reference : access.properties) {
                bacstack::PropertyResult& p = result.results.emplace_back();
                p.property = reference.property;
                p.array_index = reference.array_index;
                if (reference.property != bacstack::property::present_value) {
                    p.error = bacstack::PropertyAccessError{bacstack::error_class::property,
                                                            bacstack::error_code::unknown_property};
                } else if (reference.array_index != bacstack::kArrayAll) {
                    p.error = bacstack::PropertyAccessError{
                        bacstack::error_class::property,
                        bacstack::error_code::property_is_not_an_array};
                } else if (const std::optional<float> set = value_of(index, access.object)) {
                    p.application_data = reals.emplace_back(real_value(*set));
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
            const std::uint8_t abort[] = {0x71, invoke_id,
                                          bacstack::abort_reason::segmentation_not_supported};
            answer(index, fd, unicast_frame(abort), from, &aborts_);
            return;
        }
        multiple_properties_.fetch_add(properties, std::memory_order_relaxed);
        answer(index, fd, unicast_frame(ack_), from, &multiple_);
    }

    // 13.14: a SubscribeCOV with lifetime or confirmation flag makes or renews the
    // subscription of this subscriber (address and process identifier) to the object; one
    // with neither cancels it. Both get a SimpleACK.
    void subscribe(std::size_t index, int fd, std::span<const std::uint8_t> apdu,
                   const sockaddr_in& from) {
        constexpr std::uint8_t kTagProcess = 0, kTagObject = 1, kTagConfirmed = 2, kTagLifetime = 3;
        bacstack::Reader r(apdu.subspan(4));
        std::uint64_t process_id = 0;
        bacstack::ObjectId object;
        if (!bacstack::decode_ctx_unsigned(r, kTagProcess, process_id) ||
            !bacstack::decode_ctx_object_id(r, kTagObject, object)) {
            note(index, bacstack::service::kSubscribeCov, {});
            return;
        }
        note(index, bacstack::service::kSubscribeCov, object);
        std::optional<bool> confirmed;
        std::optional<std::uint64_t> lifetime;
        bacstack::Tag t;
        if (bacstack::peek_tag(r, t) && t.is_context(kTagConfirmed)) {
            std::uint8_t octet = 0;
            if (!bacstack::decode_tag(r, t) || t.lvt != 1 || !r.read_u8(octet)) return;
            confirmed = octet != 0;
        }
        if (bacstack::peek_tag(r, t) && t.is_context(kTagLifetime)) {
            std::uint64_t seconds = 0;
            if (!bacstack::decode_ctx_unsigned(r, kTagLifetime, seconds)) return;
            lifetime = seconds;
        }
        {
            const std::lock_guard lock(state_);
            const auto same = [&](const Subscriber& s) {
                return s.socket == index && s.to.sin_addr.s_addr == from.sin_addr.s_addr &&
                       s.to.sin_port == from.sin_port && s.process_id == process_id &&
                       s.object == object;
            };
            std::erase_if(subscribers_, same);
            if (confirmed || lifetime) {
                Subscriber s;
                s.socket = index;
                s.to = from;
                s.process_id = static_cast<std::uint32_t>(process_id);
                s.object = object;
                s.confirmed = confirmed.value_or(false);
                s.lifetime_s = static_cast<std::uint32_t>(lifetime.value_or(0));
                if (s.lifetime_s != 0)
                    s.expires = Clock::now() + std::chrono::seconds(s.lifetime_s);
                subscribers_.push_back(s);
            }
        }
        subscribe_.fetch_add(1, std::memory_order_relaxed);
        const std::uint8_t simple_ack[] = {0x20, apdu[2], bacstack::service::kSubscribeCov};
        answer(index, fd, unicast_frame(simple_ack), from, nullptr);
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
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> who_is_{0};
    std::atomic<std::uint64_t> subscribe_{0};
    std::atomic<std::uint64_t> notifications_{0};
    // Shared with the threads that set values: the values set, the subscriptions held, the
    // requests noted, and the invoke ids of confirmed notifications.
    mutable std::mutex state_;
    std::atomic<bool> any_value_{false};
    std::map<std::uint64_t, float> values_;
    std::vector<Subscriber> subscribers_;
    std::vector<Request> requests_;
    std::uint8_t notify_invoke_id_ = 0;
    std::thread thread_;
};

}  // namespace gateway_bench
