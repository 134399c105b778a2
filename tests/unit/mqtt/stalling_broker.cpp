/*
 * Accepts one loopback connection at a time and answers just enough MQTT to keep a client going. A
 * single serving thread, started by the constructor, reads the connection into input_, cuts the
 * bytes into packets in handle_input and answers them in handle_packet. Test threads steer it only
 * through the mutex-guarded flags, and each setter then writes to the eventfd so that the blocked
 * poll returns at once. The per-connection fields are used only by the serving thread. Results
 * flow back through connections_ and received_, which are updated under the mutex with changed_
 * notified. A stall means leaving the connection out of poll, so unread bytes pile up in the small
 * kernel receive buffer until the client's sends block.
 */
#include "stalling_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

namespace quillon::testing {

namespace {

using Clock = std::chrono::steady_clock;

// MQTT 3.1.1 control packet types (the high nibble of the first octet).
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kPublish = 3;
constexpr std::uint8_t kPubrel = 6;
constexpr std::uint8_t kSubscribe = 8;
constexpr std::uint8_t kPingreq = 12;
constexpr std::uint8_t kDisconnect = 14;
// Nothing the tests send comes near this; a larger length means a broken stream.
constexpr std::size_t kMaxPacket = 64 * 1024 * 1024;
// A small receive buffer, so that a client's publications stop flowing soon after the
// double stops reading.
constexpr int kReceiveBuffer = 16 * 1024;
// Bounds each poll wait, so the loop rechecks the lifetime deadline at least this often even with
// no traffic and no wake.
constexpr int kPollMs = 50;

// Big-endian: octets 0x01 0x02 give 258; the caller must already have checked that both octets are
// there.
std::uint16_t read_u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                      static_cast<std::uint8_t>(s[at + 1]));
}

// Type octet, remaining length 2, then the packet id high octet first: ack(0x40, 0x1234) gives 40
// 02 12 34.
std::string ack(std::uint8_t first, std::uint16_t id) {
    return {static_cast<char>(first), 2, static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
}

}  // namespace

StallingBroker::StallingBroker(bool reading, bool answering, std::chrono::seconds lifetime)
    : reading_(reading), answering_(answering) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Any failure from here returns early, leaving port_ at 0 and no thread started, so the
    // destructor's join is skipped.
    if (!listener_ || !wake_) return;
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays zero from the value-initialisation, so bind picks a free port, which
    // getsockname reports back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, once every descriptor is in place; the deadline is fixed now, so serve returns
    // by itself after the lifetime.
    thread_ = std::thread(&StallingBroker::serve, this, Clock::now() + lifetime);
}

// stopping_ is raised under the lock before the wake, so serve sees it on its next pass instead of
// sleeping out the poll timeout.
StallingBroker::~StallingBroker() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

void StallingBroker::wake() {
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter, which keeps the wake descriptor readable until serve drains
    // it.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void StallingBroker::set_reading(bool reading) {
    {
        const std::lock_guard lock(mutex_);
        reading_ = reading;
    }
    wake();
}

void StallingBroker::set_answering(bool answering) {
    {
        const std::lock_guard lock(mutex_);
        answering_ = answering;
    }
    wake();
}

void StallingBroker::drop_connection() {
    {
        const std::lock_guard lock(mutex_);
        // Only a flag: the connection descriptor belongs to the serving thread, which closes it at
        // the top of its next pass.
        drop_ = true;
    }
    wake();
}

std::size_t StallingBroker::connections() {
    const std::lock_guard lock(mutex_);
    return connections_;
}

bool StallingBroker::wait_connections(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Woken by the notify that follows each CONNACK; false if fewer than n were counted when the
    // timeout ran out.
    return changed_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

std::vector<StallingBroker::Publication> StallingBroker::received() {
    const std::lock_guard lock(mutex_);
    return received_;
}

// Runs only on the serving thread; clearing the per-connection state makes the next accepted
// connection send its CONNECT first again.
void StallingBroker::close_connection() {
    connection_.reset();
    input_.clear();
    connect_read_ = false;
    connack_sent_ = false;
}

void StallingBroker::send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(connection_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client reads its acknowledgements; a failure ends the link
        sent += static_cast<std::size_t>(n);
    }
}

// Each pass copies the shared flags under the lock, acts on them, then polls for at most kPollMs;
// it returns on stopping_, on a poll failure other than EINTR, or once `end` has passed.
void StallingBroker::serve(Clock::time_point end) {
    while (Clock::now() < end) {
        bool reading = false;
        bool answering = false;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
            // std::exchange clears drop_ as it reads it, so one drop_connection call closes one
            // connection.
            if (std::exchange(drop_, false)) close_connection();
            reading = reading_;
            answering = answering_;
        }
        // CONNACK (0x20, length 2, no session present, return code 0) is sent once per connection,
        // only after its CONNECT and only while answering is on; connections_ counts it after the
        // send.
        if (connection_ && connect_read_ && !connack_sent_ && answering) {
            send_raw(std::string{0x20, 2, 0, 0});
            connack_sent_ = true;
            const std::lock_guard lock(mutex_);
            ++connections_;
            changed_.notify_all();
        }
        // Before its CONNACK a connection is read only up to its CONNECT.
        const bool read_now = connection_ && (connack_sent_ ? reading : !connect_read_);
        // Buffered packets are handled before polling, since poll will not report them again: a
        // PUBLISH that came with the CONNECT, or bytes left while reading was off.
        if (read_now && !input_.empty() && !handle_input()) {
            close_connection();
            continue;
        }
        // poll ignores the -1 entry, so a connection not being read is not watched at all and its
        // data waits in the kernel.
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (!connection_) {
            fds[1].fd = listener_.get();
        } else if (read_now) {
            fds[1].fd = connection_.get();
        }
        if (::poll(fds, 2, kPollMs) < 0 && errno != EINTR) return;
        // Reading the eventfd resets its counter; otherwise poll would return at once on every
        // pass.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wake_.get(), &count, sizeof count);
        }
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!connection_) {
            // A failed accept leaves connection_ empty, so the next pass polls the listener again.
            connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            continue;
        }
        char buffer[64 * 1024];
        const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close_connection();
            continue;
        }
        input_.append(buffer, static_cast<std::size_t>(n));
        if (!handle_input()) close_connection();
    }
}

// Remaining lengths use seven bits per octet, low group first, with the high bit meaning another
// octet follows; the walk stops at the first incomplete packet, and what lies before `at` is
// erased even when a packet failed.
bool StallingBroker::handle_input() {
    std::size_t at = 0;
    bool ok = true;
    while (ok) {
        // Fixed header: the type octet and a remaining length of up to four octets.
        std::size_t length = 0;
        std::size_t shift = 0;
        std::size_t pos = at + 1;
        bool complete = false;
        for (; pos < input_.size() && pos < at + 5; ++pos) {
            const auto octet = static_cast<std::uint8_t>(input_[pos]);
            // For example, length octets 0xC1 0x02 give 0x41 + (2 << 7) = 321, and pos ends just
            // past the 0x02.
            length |= static_cast<std::size_t>(octet & 0x7f) << shift;
            shift += 7;
            if ((octet & 0x80) == 0) {
                complete = true;
                ++pos;
                break;
            }
        }
        if (!complete) {
            // Four length octets that all carry the continuation bit are an error; fewer only
            // means the rest has not arrived.
            if (pos >= at + 5) ok = false;
            break;
        }
        if (length > kMaxPacket) {
            ok = false;
            break;
        }
        if (input_.size() - pos < length) break;
        const auto header = static_cast<std::uint8_t>(input_[at]);
        ok = handle_packet(header, input_.substr(pos, length));
        at = pos + length;
        // A CONNECT is answered (or held) before anything after it is read.
        if (header >> 4 == kConnect) break;
    }
    input_.erase(0, at);
    return ok;
}

// Dispatches on the type in the high nibble; false asks the caller to close the connection.
bool StallingBroker::handle_packet(std::uint8_t header, const std::string& body) {
    switch (header >> 4) {
        case kConnect:
            connect_read_ = true;
            return true;
        case kPublish: {
            if (body.size() < 2) return false;
            Publication p;
            // Header 0x33 gives type 3, qos (0x33 >> 1) & 3 = 1 and retain 1.
            p.qos = (header >> 1) & 3;
            p.retain = (header & 1) != 0;
            const std::size_t topic_length = read_u16(body, 0);
            std::size_t at = 2 + topic_length;
            // The topic and, for QoS above 0, the two-octet packet id must both fit in the body
            // before either is read.
            if (at + (p.qos > 0 ? 2 : 0) > body.size()) return false;
            p.topic = body.substr(2, topic_length);
            if (p.qos > 0) {
                const std::uint16_t id = read_u16(body, at);
                at += 2;
                // QoS 1 gets PUBACK (0x40), any other nonzero QoS gets PUBREC (0x50); the
                // publication is recorded right away, not held back until a PUBREL.
                send_raw(ack(p.qos == 1 ? 0x40 : 0x50, id));
            }
            p.payload = body.substr(at);
            const std::lock_guard lock(mutex_);
            received_.push_back(std::move(p));
            changed_.notify_all();
            return true;
        }
        case kPubrel:
            if (body.size() < 2) return false;
            send_raw(ack(0x70, read_u16(body, 0)));
            return true;
        case kSubscribe: {
            if (body.size() < 2) return false;
            // One granted QoS per requested filter: each is a length, the filter, a QoS octet.
            std::string granted;
            // After the packet id, `at` jumps over each filter's length and text onto its QoS
            // octet: for body 00 01 00 03 'a' '/' 'b' 01, at goes from 2 to 7, body[7] is 1, and
            // at ends at 8.
            for (std::size_t at = 2; at + 2 <= body.size();) {
                at += 2 + read_u16(body, at);
                if (at >= body.size()) return false;
                granted += static_cast<char>(body[at] & 3);
                ++at;
            }
            // The remaining length counts the echoed packet id plus one granted octet per filter.
            std::string suback{static_cast<char>(0x90), static_cast<char>(2 + granted.size()),
                               body[0], body[1]};
            send_raw(suback + granted);
            return true;
        }
        case kPingreq:
            send_raw(std::string{static_cast<char>(0xd0), 0});
            return true;
        case kDisconnect:
            // DISCONNECT closes the connection the same way a protocol error does.
            return false;
        default:
            return true;
    }
}

}  // namespace quillon::testing
