/*
 * Sends NPDUs through the transport wrapped in a BVLL header, and unwraps received datagrams back
 * into NPDUs. Outgoing frames go as Original-Unicast, Original-Broadcast or, from a foreign
 * device, Distribute-Broadcast-To-Network to the BBMD. receive() reads one datagram into rx_ and
 * passes it to accept(), which checks the header, filters on function and sender, and gives
 * BVLC-Results to handle_result. Foreign-device state lives in foreign_: maintain() runs on
 * registration and at the start of every send and receive, and sends Register-Foreign-Device
 * whenever `due` has passed. handle_result moves `due` according to the BBMD's answer, and
 * diagnostics are throttled per result code through tell_limited.
 */
#include "bacstack/bip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bacstack/bytes.hpp"
#include "bacstack/npdu.hpp"
#include "bacstack/udp_transport.hpp"

namespace bacstack {

namespace {

// Reads the 4-octet IP and then the 2-octet port; `e` is left untouched when either read fails.
bool read_endpoint(Reader& r, Endpoint& e) {
    std::uint32_t ip;
    std::uint16_t port;
    if (!r.read_u32(ip) || !r.read_u16(port)) return false;
    e = Endpoint{ip, port};
    return true;
}

}  // namespace

BipLink::BipLink(std::unique_ptr<Transport> transport, Endpoint own, Endpoint broadcast)
    : transport_(std::move(transport)), own_(own), broadcast_(broadcast) {
    // send_pdu rejects any frame over kMaxMpdu, so frames built into frame_ never grow it past
    // this reservation.
    frame_.reserve(kMaxMpdu);
}

Address BipLink::broadcast_address() const {
    Address a = Address::ipv4(broadcast_.ip, broadcast_.port);
    // DNET 0xFFFF makes send_pdu broadcast whatever the MAC says.
    a.net = kBroadcastNetwork;
    return a;
}

// --- foreign device ----------------------------------------------------------------------

void BipLink::register_foreign_device(Endpoint bbmd, std::uint16_t time_to_live_s, Clock clock,
                                      Diagnostics diagnostics, ForeignDeviceTiming timing) {
    ForeignDevice f;
    f.bbmd = bbmd;
    f.time_to_live_s = time_to_live_s;
    f.clock = std::move(clock);
    f.diagnostics = std::move(diagnostics);
    f.timing = timing;
    // Due now, so the maintain() call just below sends the first registration at once.
    f.due = f.clock();
    foreign_ = std::move(f);
    maintain();
}

bool BipLink::registered() const {
    return foreign_ && foreign_->state == ForeignDevice::State::Registered;
}

std::string BipLink::bbmd_text() const {
    return ipv4_text(foreign_->bbmd.ip) + ":" + std::to_string(foreign_->bbmd.port);
}

void BipLink::tell(const std::string& message) const {
    if (foreign_->diagnostics) foreign_->diagnostics(message);
}

void BipLink::tell_limited(std::uint16_t kind, const std::string& message) {
    // A BBMD (or whoever speaks from its address) can answer every broadcast with a NAK:
    // the first line says what happened, the flood behind it is only counted.
    constexpr auto kQuiet = std::chrono::seconds(60);
    ForeignDevice& f = *foreign_;
    const auto now = f.clock();
    // The first message of a kind is always told. Example: a NAK at 0 s is told, NAKs at 10 s and
    // 20 s only count (repeats 2), and one at 70 s is told with "(2 more since ...)".
    auto [it, fresh] = f.told.try_emplace(kind);
    ForeignDevice::Told& t = it->second;
    if (!fresh && now - t.at < kQuiet) {
        ++t.repeats;
        return;
    }
    std::string line = message;
    if (t.repeats > 0)
        line += " (" + std::to_string(t.repeats) + " more since the last such message)";
    t.at = now;
    t.repeats = 0;
    tell(line);
}

bool BipLink::upkeep_due() const {
    // While a Result is awaited this reports upkeep at once so the caller keeps polling;
    // maintain() still resends only once `due` has passed.
    return foreign_ && (foreign_->awaiting || foreign_->clock() >= foreign_->due);
}

void BipLink::maintain() {
    if (!foreign_) return;
    ForeignDevice& f = *foreign_;
    const auto now = f.clock();
    if (now < f.due) return;
    // Still awaiting when `due` comes means the last registration went unanswered. The note is
    // said once until an answer clears silence_told.
    if (f.awaiting && !f.silence_told) {
        tell("BACnet/IP: no answer from BBMD " + bbmd_text() +
             " to Register-Foreign-Device; trying again every " +
             std::to_string(f.timing.retry.count() / 1000) + " s");
        f.silence_told = true;
    }
    // J.2.6: Register-Foreign-Device, BVLL header and the time to live in seconds.
    std::vector<std::uint8_t> frame;
    Writer w(frame);
    w.u8(kBvlcTypeBip);
    w.u8(static_cast<std::uint8_t>(BvlcFunction::RegisterForeignDevice));
    // The length is the header plus the 2-octet time to live.
    w.u16(kBvlcHeader + 2);
    w.u16(f.time_to_live_s);
    // A failed send still sets awaiting and `due` below, so it is retried after timing.retry like
    // a lost one. It shares silence_told with the no-answer note, so only one of the two is said
    // per outage.
    if (transport_->send_to(f.bbmd, frame) < 0 && !f.silence_told) {
        tell("BACnet/IP: cannot send Register-Foreign-Device to BBMD " + bbmd_text() + " (" +
             std::strerror(errno) + ")");
        f.silence_told = true;
    }
    f.awaiting = true;
    f.sent_at = now;
    f.due = now + f.timing.retry;
}

void BipLink::handle_result(const Endpoint& from, Reader body) {
    std::uint16_t code;
    // Results from any endpoint other than the BBMD, or with no foreign device, are ignored.
    if (!foreign_ || from != foreign_->bbmd || !body.read_u16(code)) return;
    ForeignDevice& f = *foreign_;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", code);
    switch (code) {
        case kBvlcResultSuccess: {
            // Only a registration is acknowledged this way; a stray one changes nothing.
            if (!f.awaiting) return;
            f.awaiting = false;
            // Half the time to live, at least min_renewal, counted from when the registration was
            // sent. Example: a TTL of 60 s renews 30 s after sending, while a TTL of 1 s gives 500
            // ms, which is raised to 1000 ms.
            const auto renewal = std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(f.time_to_live_s * 1000L / 2), f.timing.min_renewal);
            f.due = f.sent_at + renewal;
            // Told on the first success and after an outage was reported, not on each renewal.
            if (f.state != ForeignDevice::State::Registered || f.silence_told)
                tell("BACnet/IP: registered as a foreign device with BBMD " + bbmd_text() +
                     " (time to live " + std::to_string(f.time_to_live_s) + " s)");
            f.state = ForeignDevice::State::Registered;
            f.silence_told = false;
            return;
        }
        case kBvlcResultRegisterForeignDeviceNak:
            if (!f.awaiting) return;
            f.awaiting = false;
            // Retried after after_nak from the refused send; the message is told only on entering
            // Refused.
            f.due = f.sent_at + f.timing.after_nak;
            if (f.state != ForeignDevice::State::Refused)
                tell("BACnet/IP: BBMD " + bbmd_text() +
                     " refused the foreign-device registration (BVLC-Result " + hex +
                     ", Register-Foreign-Device NAK); trying again every " +
                     std::to_string(f.timing.after_nak.count() / 1000) + " s");
            f.state = ForeignDevice::State::Refused;
            f.silence_told = false;
            return;
        case kBvlcResultDistributeBroadcastNak:
            // The BBMD does not know us (restarted, or our entry ran out): register now.
            tell_limited(code, "BACnet/IP: BBMD " + bbmd_text() +
                                   " did not distribute our broadcast (BVLC-Result " + hex +
                                   ", Distribute-Broadcast-To-Network NAK); registering again");
            // A registration already in flight keeps its retry schedule; otherwise the next
            // maintain() registers at once. Leaving Registered makes the next success be told
            // again.
            if (!f.awaiting) f.due = f.clock();
            if (f.state == ForeignDevice::State::Registered)
                f.state = ForeignDevice::State::Unregistered;
            return;
        default:
            tell_limited(code,
                         "BACnet/IP: BBMD " + bbmd_text() + " answered with BVLC-Result " + hex);
            return;
    }
}

// --- frames ------------------------------------------------------------------------------------

int BipLink::send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) {
    // A registration that is due goes out before this frame.
    maintain();
    if (npdu.size() + kBvlcHeader > kMaxMpdu) {
        errno = EMSGSIZE;
        return -1;
    }
    Endpoint to = broadcast_;
    BvlcFunction function = BvlcFunction::OriginalBroadcastNpdu;
    std::uint32_t ip;
    std::uint16_t port;
    // A destination with DNET 0xFFFF or without a 6-octet MAC stays a broadcast. A unicast address
    // equal to the subnet broadcast is also sent as a broadcast.
    if (dest.net != kBroadcastNetwork && dest.to_ipv4(ip, port)) {
        to = Endpoint{ip, port};
        function = to == broadcast_ ? BvlcFunction::OriginalBroadcastNpdu
                                    : BvlcFunction::OriginalUnicastNpdu;
    }
    // J.5.2: a foreign device broadcasts through its BBMD only.
    if (foreign_ && function == BvlcFunction::OriginalBroadcastNpdu) {
        to = foreign_->bbmd;
        function = BvlcFunction::DistributeBroadcastToNetwork;
    }
    frame_.clear();
    Writer w(frame_);
    w.u8(kBvlcTypeBip);
    w.u8(static_cast<std::uint8_t>(function));
    w.u16(static_cast<std::uint16_t>(npdu.size() + kBvlcHeader));
    w.bytes(npdu);
    const long sent = transport_->send_to(to, frame_);
    if (sent < 0) return -1;
    // Counts NPDU octets, not the BVLL header.
    return static_cast<int>(npdu.size());
}

std::size_t BipLink::accept(const Received& meta, std::span<const std::uint8_t> datagram,
                            Address& src, std::span<std::uint8_t> pdu, Arrival& arrival) {
    // meta.size larger than the buffer means the transport truncated the datagram.
    if (meta.size == 0 || meta.size > datagram.size()) return 0;  // nothing, or truncated
    Reader r(datagram.first(meta.size));
    std::uint8_t type, function_octet;
    std::uint16_t length;
    if (!r.read_u8(type) || type != kBvlcTypeBip || !r.read_u8(function_octet) ||
        !r.read_u16(length))
        return 0;
    // J.2: the length covers the whole BVLL message; trailing octets beyond it are ignored.
    if (length < kBvlcHeader || length > meta.size) return 0;
    // Body starts after the fixed header, so a Forwarded-NPDU's 6-octet source is read from it
    // first.
    Reader body(datagram.subspan(kBvlcHeader, length - kBvlcHeader));
    Endpoint origin = meta.from;
    Arrival how;
    switch (static_cast<BvlcFunction>(function_octet)) {
        case BvlcFunction::OriginalUnicastNpdu:
            // An Original-Unicast that came in on the broadcast socket is dropped.
            if (meta.via_broadcast) return 0;
            how = Arrival::Unicast;
            break;
        case BvlcFunction::OriginalBroadcastNpdu:
            how = Arrival::Broadcast;
            break;
        case BvlcFunction::ForwardedNpdu:
            // The "original source" inside is only as true as whoever forwarded it: a
            // foreign device trusts its own BBMD, a plain node a BBMD of its subnet, whose
            // forwards reach it by broadcast. Anyone else could write any address there.
            if (foreign_ ? meta.from != foreign_->bbmd : !meta.via_broadcast) return 0;
            if (!read_endpoint(body, origin)) return 0;
            how = Arrival::Forwarded;
            break;
        case BvlcFunction::Result:
            handle_result(meta.from, body);
            return 0;
        default:
            return 0;  // messages for a BBMD: we are none
    }
    // Compares the original source, so our own broadcast is also dropped when forwarded back by a
    // BBMD.
    if (origin == own_) return 0;  // our own broadcast looped back
    const std::span<const std::uint8_t> npdu = body.rest();
    if (npdu.empty() || npdu.size() > pdu.size()) return 0;
    // Confirmed services are always unicast; one that came otherwise is not answered.
    if (how != Arrival::Unicast && npdu_is_confirmed_request(npdu)) return 0;
    // memmove, since the caller's pdu buffer may overlap the datagram.
    std::memmove(pdu.data(), npdu.data(), npdu.size());
    // Only the MAC is set; net, len and adr keep Address's zero defaults.
    src = Address::ipv4(origin.ip, origin.port);
    arrival = how;
    return npdu.size();
}

std::size_t BipLink::receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                             Arrival& arrival) {
    maintain();
    const Received meta = transport_->receive(rx_, wait_ms);
    // Set even when accept drops the datagram.
    last_had_datagram_ = meta.size > 0;
    return accept(meta, std::span<const std::uint8_t>(rx_.data(), rx_.size()), src, pdu, arrival);
}

}  // namespace bacstack
