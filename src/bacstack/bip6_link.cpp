/*
 * Implements the BACnet/IPv6 data link on top of a Transport6 and a VmacTable. Sends go through
 * unicast() or broadcast(), which both run maintain() first; a unicast to a VMAC with no known
 * route waits in pending_ while an Address-Resolution goes out, rate-limited through asked_. Each
 * received datagram passes through accept(): messages naming a VMAC the table knows at another
 * address are refused, the table observes the sender, requests are answered and NPDUs waiting for
 * the sender are released before an NPDU is handed up. frame_ and rx_ are buffers shared by every
 * send and receive.
 */
#include "bacstack/bip6_link.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <type_traits>

namespace bacstack {

namespace {

// Six upper-case hex digits, zero-padded, so VMAC 0x00ABCD prints as 00ABCD; 16 chars hold any
// unsigned value.
std::string vmac_text(Vmac vmac) {
    char text[16];
    std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(vmac));
    return text;
}

// The BVLC-Result NAK a node that is no BBMD answers to the BBMD's own functions (U.2.1.1).
std::optional<std::uint16_t> nak_for(const Bvlc6Message& message) {
    if (std::holds_alternative<Bvlc6RegisterForeignDevice>(message))
        return kBvlc6RegisterForeignDeviceNak;
    if (std::holds_alternative<Bvlc6DeleteForeignDeviceTableEntry>(message))
        return kBvlc6DeleteForeignDeviceTableEntryNak;
    if (std::holds_alternative<Bvlc6DistributeBroadcastToNetwork>(message))
        return kBvlc6DistributeBroadcastToNetworkNak;
    return std::nullopt;
}

// Four upper-case hex digits, zero-padded: a result code of 48 prints as 0030.
std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

const char* to_string(Bip6SendStatus status) {
    switch (status) {
        case Bip6SendStatus::Sent:
            return "sent";
        case Bip6SendStatus::Queued:
            return "queued for address resolution";
        case Bip6SendStatus::QueueFull:
            return "address resolution queue full";
        case Bip6SendStatus::TooLong:
            return "NPDU too long";
        case Bip6SendStatus::NoAddress:
            return "no VMAC";
        case Bip6SendStatus::TransportError:
            return "transport error";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

// Packs the VMAC most significant octet first: 0x123456 gives mac 12 34 56; net stays at Address's
// default.
Address vmac_address(Vmac vmac) {
    assert(vmac <= kMaxVmac);
    Address a;
    a.mac_len = kVmacSize;
    a.mac[0] = static_cast<std::uint8_t>(vmac >> 16);
    a.mac[1] = static_cast<std::uint8_t>(vmac >> 8);
    a.mac[2] = static_cast<std::uint8_t>(vmac);
    return a;
}

std::optional<Vmac> address_vmac(const Address& address) {
    if (address.mac_len != kVmacSize) return std::nullopt;
    // The inverse of vmac_address: mac 12 34 56 gives 0x123456; net and the other fields are not
    // looked at.
    return (Vmac{address.mac[0]} << 16) | (Vmac{address.mac[1]} << 8) | Vmac{address.mac[2]};
}

// table_ is built from clock_ after clock_ was moved in; this holds because clock_ is declared
// before table_ in the class, and reordering the members would hand the table a moved-from clock.
Bip6Link::Bip6Link(std::unique_ptr<Transport6> transport, Clock clock,
                   VmacTable::RandomSource random, Diagnostics diagnostics,
                   Bip6PendingLimits limits)
    : transport_(std::move(transport)),
      clock_(std::move(clock)),
      diagnostics_(std::move(diagnostics)),
      limits_(limits),
      table_(clock_, std::move(random)) {
    assert(transport_ != nullptr);
    assert(limits_.per_vmac > 0 && limits_.vmacs > 0);
    // The table learns our transport address before any message reaches observe().
    table_.set_own_address(transport_->own());
}

void Bip6Link::tell(const std::string& message) const {
    if (diagnostics_) diagnostics_(message);
}

Address Bip6Link::broadcast_address() const {
    Address a;
    a.net = kBroadcastNetwork;
    return a;
}

// frame_ is cleared because encode_bvlc6 appends; encoding fails only when the message exceeds
// kMaxBvlc6Message, reported as TooLong, and a negative send_to leaves errno as the transport set
// it.
Bip6SendStatus Bip6Link::send(const Bip6Address& to, const Bvlc6Message& message) {
    frame_.clear();
    if (!encode_bvlc6(message, frame_)) return Bip6SendStatus::TooLong;
    if (transport_->send_to(to, frame_) < 0) return Bip6SendStatus::TransportError;
    return Bip6SendStatus::Sent;
}

Bip6SendStatus Bip6Link::send_unicast(const Bip6Address& to, Vmac destination,
                                      std::span<const std::uint8_t> npdu) {
    // The span is copied into the message because Bvlc6OriginalUnicastNpdu holds its NPDU in its
    // own vector.
    return send(to, Bvlc6OriginalUnicastNpdu{table_.own(), destination,
                                             std::vector<std::uint8_t>(npdu.begin(), npdu.end())});
}

// With a 1000 ms interval, a VMAC asked at t=0 is not asked again at t=400 but is at t=1000; the
// time is recorded even when the send fails, so a failed request also waits out the interval.
void Bip6Link::resolve(Vmac target, std::chrono::steady_clock::time_point now) {
    if (auto it = asked_.find(target);
        it != asked_.end() && now - it->second < limits_.resolution_interval)
        return;
    asked_[target] = now;
    // U.5: the owner of the VMAC answers with an Address-Resolution-ACK.
    if (send(transport_->group(), Bvlc6AddressResolution{table_.own(), target}) !=
        Bip6SendStatus::Sent)
        tell("BACnet/IPv6: Address-Resolution for " + vmac_text(target) + " not sent");
}

Bip6SendStatus Bip6Link::unicast(Vmac destination, std::span<const std::uint8_t> npdu) {
    maintain();
    // A value above kMaxVmac cannot be written in a VMAC field, so it is refused before any
    // lookup.
    if (destination > kMaxVmac) return Bip6SendStatus::NoAddress;
    if (npdu.size() > kMaxBip6Npdu) return Bip6SendStatus::TooLong;
    // A known route sends at once; any other route result queues the NPDU.
    const VmacRoute route = table_.route(destination);
    if (const auto* to = std::get_if<SendTo>(&route))
        return send_unicast(to->address, destination, npdu);
    auto it = pending_.find(destination);
    // A VMAC not yet waiting is refused once limits_.vmacs VMACs wait, and a waiting one once its
    // queue holds per_vmac NPDUs: with the defaults the 33rd VMAC or the 5th NPDU for one VMAC
    // gets QueueFull.
    if (it == pending_.end() && pending_.size() >= limits_.vmacs) return Bip6SendStatus::QueueFull;
    if (it != pending_.end() && it->second.size() >= limits_.per_vmac)
        return Bip6SendStatus::QueueFull;
    const auto now = clock_();
    // operator[] creates the queue for a new VMAC; resolve() then asks at once unless asked_ shows
    // a request within the interval.
    pending_[destination].push_back(Waiting{{npdu.begin(), npdu.end()}, now});
    resolve(destination, now);
    return Bip6SendStatus::Queued;
}

Bip6SendStatus Bip6Link::broadcast(std::span<const std::uint8_t> npdu) {
    maintain();
    if (npdu.size() > kMaxBip6Npdu) return Bip6SendStatus::TooLong;
    return send(transport_->group(),
                Bvlc6OriginalBroadcastNpdu{table_.own(), {npdu.begin(), npdu.end()}});
}

// No MAC or the broadcast network means a broadcast, a 3-octet MAC a unicast, and any other MAC
// length NoAddress.
int Bip6Link::send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) {
    Bip6SendStatus status;
    if (dest.mac_len == 0 || dest.net == kBroadcastNetwork) {
        status = broadcast(npdu);
    } else if (const auto vmac = address_vmac(dest)) {
        status = unicast(*vmac, npdu);
    } else {
        status = Bip6SendStatus::NoAddress;
    }
    switch (status) {
        case Bip6SendStatus::Sent:
        case Bip6SendStatus::Queued:
            // A queued NPDU counts as taken: the caller gets its full length even though
            // maintain() may still drop it unsent.
            return static_cast<int>(npdu.size());
        case Bip6SendStatus::QueueFull:
            errno = ENOBUFS;
            return -1;
        case Bip6SendStatus::TooLong:
            errno = EMSGSIZE;
            return -1;
        case Bip6SendStatus::NoAddress:
            errno = EINVAL;
            return -1;
        case Bip6SendStatus::TransportError:
            return -1;  // errno from the transport
    }
    return -1;
}

// Called for each accepted message from a VMAC; erasing its asked_ entry lets a later unresolved
// send to that VMAC ask again at once.
void Bip6Link::release(Vmac resolved) {
    const auto it = pending_.find(resolved);
    if (it == pending_.end()) return;
    std::deque<Waiting> waiting = std::move(it->second);
    pending_.erase(it);
    asked_.erase(resolved);
    const VmacRoute route = table_.route(resolved);
    const auto* to = std::get_if<SendTo>(&route);
    if (to == nullptr) return;  // not learnt after all (cannot happen after observe)
    // Queued NPDUs go out in the order they were queued; one that fails is told and not queued
    // again.
    for (const Waiting& w : waiting) {
        if (send_unicast(to->address, resolved, w.npdu) != Bip6SendStatus::Sent)
            tell("BACnet/IPv6: queued NPDU for " + vmac_text(resolved) + " not sent");
    }
}

// Front entries are the oldest, since unicast only appends, so popping from the front while
// expired drops exactly the old ones; with a 3000 ms lifetime, NPDUs queued at 0 and 2500 and now
// 3100 lose the first and keep the second. Emptied queues are erased; the rest call resolve(),
// which sends only once the interval has passed.
void Bip6Link::maintain() {
    const auto now = clock_();
    std::size_t dropped = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& queue = it->second;
        while (!queue.empty() && now - queue.front().queued >= limits_.pending_lifetime) {
            queue.pop_front();
            ++dropped;
        }
        if (queue.empty()) {
            it = pending_.erase(it);
            continue;
        }
        resolve(it->first, now);  // asks again once the interval has passed
        ++it;
    }
    // An asked_ entry is kept while its VMAC still has NPDUs waiting, however old it is, so
    // resolve() keeps its rate for that VMAC.
    std::erase_if(asked_, [&](const auto& kv) {
        return now - kv.second >= limits_.resolution_interval && !pending_.contains(kv.first);
    });
    if (dropped != 0)
        tell("BACnet/IPv6: " + std::to_string(dropped) +
             " NPDU(s) dropped, destination VMAC not resolved");
}

// For each waiting VMAC the earlier of its oldest NPDU's expiry and its next allowed resolution,
// then the minimum over all; pending_ holds no empty queue, as unicast pushes on creation and
// maintain and release erase emptied ones, so front() always has an element.
std::optional<std::chrono::steady_clock::time_point> Bip6Link::next_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [vmac, queue] : pending_) {
        auto due = queue.front().queued + limits_.pending_lifetime;
        if (const auto it = asked_.find(vmac); it != asked_.end())
            due = std::min(due, it->second + limits_.resolution_interval);
        if (!next || due < *next) next = due;
    }
    return next;
}

// False when nothing waits; else true once the earliest deadline is reached.
bool Bip6Link::upkeep_due() const {
    const auto next = next_deadline();
    return next && clock_() >= *next;
}

std::size_t Bip6Link::pending() const {
    std::size_t n = 0;
    for (const auto& [vmac, queue] : pending_) n += queue.size();
    return n;
}

// The first claim is told and later ones within 60 s are only counted; with claims at 0, 10, 30
// and 70 s, lines go out at 0 and at 70 s, the second saying 2 more.
void Bip6Link::tell_claim(const Bip6Address& from) {
    // A forger may send thousands: the first line says what happens, the rest are counted.
    constexpr auto kQuiet = std::chrono::seconds(60);
    const auto now = clock_();
    if (claim_told_ && now - *claim_told_ < kQuiet) {
        ++claims_untold_;
        return;
    }
    std::string line = "BACnet/IPv6: a message from " + to_string(from) +
                       " names a VMAC known at another address; not believed";
    if (claims_untold_ > 0)
        line += " (" + std::to_string(claims_untold_) + " more since the last such message)";
    claim_told_ = now;
    claims_untold_ = 0;
    tell(line);
}

// A VMAC that is not random, such as one from the device instance, is only reported; a random one
// is redrawn and the new value given to vmac_changed_ so it can be kept.
void Bip6Link::on_collision(const Bip6Address& from) {
    const Vmac old = table_.own();
    if (!table_.own_is_random()) {
        tell("BACnet/IPv6: duplicate device instance: VMAC " + vmac_text(old) + " also used by " +
             to_string(from));
        return;
    }
    const Vmac now = table_.choose_new_vmac();
    tell("BACnet/IPv6: VMAC " + vmac_text(old) + " also used by " + to_string(from) +
         "; now using " + vmac_text(now));
    if (vmac_changed_) vmac_changed_(now);
}

// Replies only to requests: an Address-Resolution or Forwarded-Address-Resolution naming our VMAC,
// any Virtual-Address-Resolution, and the functions nak_for lists with their NAK; anything else
// gets no reply.
void Bip6Link::answer(const Bvlc6Message& message, const Bip6Address& from) {
    const Vmac own = table_.own();
    if (const auto* m = std::get_if<Bvlc6AddressResolution>(&message)) {
        if (m->target == own) send(from, Bvlc6AddressResolutionAck{own, m->source});
    } else if (const auto* f = std::get_if<Bvlc6ForwardedAddressResolution>(&message)) {
        // U.2.5: the answer goes to the original source, not to the BBMD that forwarded it.
        if (f->target == own)
            send(f->original_source_address, Bvlc6AddressResolutionAck{own, f->original_source});
    } else if (const auto* v = std::get_if<Bvlc6VirtualAddressResolution>(&message)) {
        // Answered whatever the source, telling the asker our VMAC.
        send(from, Bvlc6VirtualAddressResolutionAck{own, v->source});
    } else if (const auto code = nak_for(message)) {
        send(from, Bvlc6Result{own, *code});
    }
}

std::size_t Bip6Link::accept(const Received6& meta, std::span<const std::uint8_t> datagram,
                             Address& src, std::span<std::uint8_t> pdu, Arrival& arrival) {
    // Our own group messages come back from our own address and are dropped before the table sees
    // them.
    if (meta.from == transport_->own()) return 0;  // looped back from the group
    Bvlc6Message message;
    if (decode_bvlc6(datagram, message) != Bvlc6Status::Ok) return 0;
    // What comes to us alone comes from where we would send to its VMAC, or it is not
    // believed: else anyone on the link could answer our requests in a node's name. Other
    // messages move a VMAC to a new address only once its old one has gone quiet.
    const bool unicast_npdu = std::holds_alternative<Bvlc6OriginalUnicastNpdu>(message);
    // duration::max means the old address never counts as quiet for an Original-Unicast-NPDU, so
    // such a unicast from a VMAC known elsewhere is always refused.
    if (table_.claimed_elsewhere(message, meta.from,
                                 unicast_npdu
                                     ? std::chrono::steady_clock::duration::max()
                                     : std::chrono::steady_clock::duration(kVmacMoveHold))) {
        tell_claim(meta.from);
        return 0;
    }
    // Only Learnt goes on, so answers, releases and NPDUs handed up happen only for a message the
    // table took from another node.
    switch (table_.observe(message, meta.from)) {
        case VmacObservation::Own:
            return 0;
        case VmacObservation::Collision:
            on_collision(meta.from);
            return 0;
        case VmacObservation::Nothing:
            return 0;  // a function we do not know
        case VmacObservation::Learnt:
            break;
    }
    answer(message, meta.from);

    const std::vector<std::uint8_t>* npdu = nullptr;
    Vmac source = 0;
    if (const auto* u = std::get_if<Bvlc6OriginalUnicastNpdu>(&message)) {
        // The sender is released before the destination check, so NPDUs waiting for it go out even
        // when this NPDU is not for us.
        release(u->source);
        // A unicast for another VMAC, or one that arrived by multicast, is not handed up.
        if (u->destination != table_.own() || meta.via_multicast) return 0;
        npdu = &u->npdu;
        source = u->source;
        arrival = Arrival::Unicast;
    } else if (const auto* b = std::get_if<Bvlc6OriginalBroadcastNpdu>(&message)) {
        release(b->source);
        npdu = &b->npdu;
        source = b->source;
        arrival = Arrival::Broadcast;
    } else if (const auto* f = std::get_if<Bvlc6ForwardedNpdu>(&message)) {
        // A BBMD distributes broadcasts on its link to the group; a node that is neither a
        // BBMD nor a foreign device has no reason to take one sent to it alone.
        if (!meta.via_multicast) return 0;
        release(f->original_source);
        npdu = &f->npdu;
        source = f->original_source;
        arrival = Arrival::Forwarded;
    } else if (const auto* r = std::get_if<Bvlc6Result>(&message)) {
        // A NAK is only told; a Result carries no NPDU, so nothing goes up either way.
        if (r->result_code != kBvlc6ResultSuccess)
            tell("BACnet/IPv6: BVLC-Result NAK 0x" + hex16(r->result_code) + " from " +
                 to_string(meta.from));
        return 0;
    } else if (const auto* ack = std::get_if<Bvlc6AddressResolutionAck>(&message)) {
        // The ACK's source is the VMAC that was resolved, so NPDUs waiting for it go out now.
        release(ack->source);
        return 0;
    } else if (const auto* vack = std::get_if<Bvlc6VirtualAddressResolutionAck>(&message)) {
        release(vack->source);
        return 0;
    } else {
        return 0;
    }
    // An NPDU longer than `pdu` is dropped whole, not cut.
    if (npdu->size() > pdu.size()) return 0;
    std::copy(npdu->begin(), npdu->end(), pdu.begin());
    // src carries only the sender's 3-octet VMAC; its other fields stay at Address's defaults.
    src = vmac_address(source);
    return npdu->size();
}

// maintain() runs before waiting, so expired NPDUs are dropped and resolutions repeated even when
// no datagram comes.
std::size_t Bip6Link::receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                              Arrival& arrival) {
    maintain();
    const Received6 meta = transport_->receive(rx_, std::chrono::milliseconds(wait_ms));
    // Records whether the transport took a datagram, even one dropped below, for
    // last_receive_had_datagram().
    last_had_datagram_ = meta.taken;
    // A zero size, or one the transport reports beyond rx_, is dropped before decoding.
    if (meta.size == 0 || meta.size > rx_.size()) return 0;
    return accept(meta, std::span<const std::uint8_t>(rx_.data(), meta.size), src, pdu, arrival);
}

}  // namespace bacstack
