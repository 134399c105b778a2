// The BACnet/IPv6 data link over a scripted network on a hand-turned clock: unicasts to
// known and unknown VMACs, the resolution queue (bound, expiry, rate), answers to resolution
// requests, what is handed up and what is dropped, collisions and our own loopback.
#include "bacstack/bip6_link.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "bacstack/memory_transport6.hpp"

using namespace bacstack;
using namespace std::chrono_literals;

namespace {

// Parse failures are recorded as non-fatal test failures and turned into a default address, so one
// bad literal fails its test without throwing out of `value()` and stopping the rest.
Bip6Address addr(const char* ip, std::uint16_t port = kBip6DefaultPort) {
    const auto a = bip6_address(ip, port);
    EXPECT_TRUE(a.has_value()) << ip;
    return a.value_or(Bip6Address{});
}

const Bip6Address kOwnAddress = addr("2001:db8::10");
const Bip6Address kGroup = addr("ff05::bac0");
const Bip6Address kPeerAddress = addr("2001:db8::20");
const Bip6Address kOtherAddress = addr("2001:db8::30", 47809);
// The link draws once while it is being constructed, so this value fixes our VMAC before any test
// runs. The next draws are used only when a collision forces a new VMAC.
constexpr std::uint32_t kFirstDraw = 0x00123456;  // our VMAC becomes 0x523456
constexpr Vmac kOwn = 0x523456;
constexpr Vmac kPeer = 0x000101;
// Never learnt by any test. It serves as a destination that is neither us nor the peer, and as a
// VMAC that gets its own resolution rate.
constexpr Vmac kStranger = 0x000202;
const std::vector<std::uint8_t> kNpdu = {0x01, 0x04, 0x00, 0x05, 0x01, 0x0c};
// A second NPDU kept apart from kNpdu. `learn_peer` uses it, and ordering checks use it to tell
// two queued NPDUs apart.
const std::vector<std::uint8_t> kNpdu2 = {0x01, 0x00, 0x10, 0x08};

// A failed encode is flagged without stopping the test, and whatever octets were produced are
// still returned.
std::vector<std::uint8_t> encode(const Bvlc6Message& m) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(encode_bvlc6(m, out));
    return out;
}

// On a failed decode, the default-constructed message is returned after the failure is recorded.
Bvlc6Message decode(const std::vector<std::uint8_t>& bytes) {
    Bvlc6Message m;
    EXPECT_EQ(decode_bvlc6(bytes, m), Bvlc6Status::Ok);
    return m;
}

// One link over a MemoryTransport6, its clock, its draws and what it told.
struct Rig {
    // Moves only when a test assigns or advances it. Every interval, expiry and hold the link
    // measures therefore comes out exactly as the test sets it.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // Handed out in order, one per draw. Once the list runs out, the last entry keeps being
    // returned (see the clamp below).
    std::vector<std::uint32_t> draws{kFirstDraw, 0x00000777, 0x00000888};
    std::size_t next_draw = 0;
    // Every string the link reports through its message callback, in order. Tests search these for
    // content rather than matching them exactly.
    std::vector<std::string> told;
    std::vector<Vmac> kept;           // VMACs told to on_vmac_changed
    MemoryTransport6* net = nullptr;  // owned by the link
    std::unique_ptr<Bip6Link> link;

    explicit Rig(Bip6PendingLimits limits = {}) {
        auto transport = std::make_unique<MemoryTransport6>(kOwnAddress, kGroup);
        // Taken before the transport is moved into the link. The pointer stays usable for as long
        // as `link` lives, so tests can queue datagrams and inspect what was sent.
        net = transport.get();
        // Wires in the hand-turned clock, the draw source clamped to the last entry with
        // `std::min`, and a sink that appends to `told`.
        link = std::make_unique<Bip6Link>(
            std::move(transport), [this] { return now; },
            [this] { return draws[std::min(next_draw++, draws.size() - 1)]; },
            [this](std::string_view s) { told.emplace_back(s); }, limits);
        // Registered after construction, so the VMAC chosen from the first draw is never recorded
        // in `kept`. Only later changes are.
        link->on_vmac_changed([this](Vmac v) { kept.push_back(v); });
    }

    // Delivers one datagram to the link; the NPDU handed up, if any.
    struct Up {
        // Zero means the datagram was consumed without anything being handed up, whether it was
        // answered, learnt from or dropped.
        std::size_t size = 0;
        Address src;
        Arrival arrival = Arrival::Unicast;
        std::vector<std::uint8_t> npdu;
    };
    // Queues one encoded datagram and makes exactly one `receive` call. Only the first `size`
    // octets of the buffer are copied out, so an empty result gives an empty `npdu`.
    Up deliver(const Bvlc6Message& m, const Bip6Address& from, bool via_multicast = false) {
        net->queue(from, encode(m), via_multicast);
        Up up;
        // Sized to the largest NPDU the link can hand up. The too-small-buffer case in
        // HandsUpNpdusForUsAndDropsTheRest relies on this size being what normally makes delivery
        // succeed.
        std::array<std::uint8_t, kMaxBip6Npdu> pdu{};
        up.size = link->receive(up.src, pdu, 0, up.arrival);
        up.npdu.assign(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(up.size));
        return up;
    }
    // The peer makes itself known with a broadcast.
    void learn_peer() {
        // Arrives via multicast, so the link takes it as a broadcast from kPeer at kPeerAddress
        // and learns that route. Anything sent in reaction is cleared so later counts start from
        // zero.
        deliver(Bvlc6OriginalBroadcastNpdu{kPeer, kNpdu2}, kPeerAddress, true);
        net->sent.clear();
    }
    // Counts only Address-Resolutions to the group that carry kOwn as source. After a VMAC change,
    // requests from the new VMAC would not be counted.
    std::size_t resolutions_sent(Vmac target) const {
        std::size_t n = 0;
        for (const auto& d : net->sent)
            if (d.peer == kGroup &&
                decode(d.bytes) == Bvlc6Message{Bvlc6AddressResolution{kOwn, target}})
                ++n;
        return n;
    }
};

TEST(Bip6Link, VmacAddressRoundTrips) {
    // Covers both ends of the range and values on either side of the random/instance split, so
    // each must survive `vmac_address` followed by `address_vmac`.
    for (Vmac v : {Vmac{0}, Vmac{0x000101}, Vmac{0x3FFFFF}, Vmac{0x523456}, kMaxVmac}) {
        const Address a = vmac_address(v);
        EXPECT_EQ(a.mac_len, kVmacSize);
        EXPECT_EQ(address_vmac(a), v);
    }
    // A 6-octet IPv4 address and an empty address both carry no VMAC.
    EXPECT_FALSE(address_vmac(Address::ipv4(0x0A000001, 47808)).has_value());
    EXPECT_FALSE(address_vmac(Address{}).has_value());
}

TEST(Bip6Link, UnicastToKnownVmacGoesToItsAddress) {
    Rig rig;
    ASSERT_EQ(rig.link->own_vmac(), kOwn);
    // Without this the unicast would be queued for resolution rather than sent.
    rig.learn_peer();
    EXPECT_EQ(rig.link->unicast(kPeer, kNpdu), Bip6SendStatus::Sent);
    ASSERT_EQ(rig.net->sent.size(), 1u);
    EXPECT_EQ(rig.net->sent[0].peer, kPeerAddress);
    EXPECT_EQ(decode(rig.net->sent[0].bytes),
              (Bvlc6Message{Bvlc6OriginalUnicastNpdu{kOwn, kPeer, kNpdu}}));
}

TEST(Bip6Link, BroadcastGoesToTheGroup) {
    Rig rig;
    // On success `send_pdu` returns the NPDU length, not the datagram length, which includes the
    // BVLC header.
    EXPECT_EQ(rig.link->send_pdu(rig.link->broadcast_address(), kNpdu2),
              static_cast<int>(kNpdu2.size()));
    ASSERT_EQ(rig.net->sent.size(), 1u);
    EXPECT_EQ(rig.net->sent[0].peer, kGroup);
    EXPECT_EQ(decode(rig.net->sent[0].bytes),
              (Bvlc6Message{Bvlc6OriginalBroadcastNpdu{kOwn, kNpdu2}}));
}

TEST(Bip6Link, UnknownVmacIsResolvedThenTheQueuedNpdusGoInOrder) {
    Rig rig;
    EXPECT_EQ(rig.link->unicast(kPeer, kNpdu), Bip6SendStatus::Queued);
    // 100 ms is inside the resolution interval, so the second NPDU joins the first one's wait
    // instead of triggering a new request.
    rig.now += 100ms;
    EXPECT_EQ(rig.link->unicast(kPeer, kNpdu2), Bip6SendStatus::Queued);
    ASSERT_EQ(rig.net->sent.size(), 1u);  // one Address-Resolution for both
    EXPECT_EQ(rig.resolutions_sent(kPeer), 1u);
    EXPECT_EQ(rig.link->pending(), 2u);
    rig.net->sent.clear();

    // The ACK's first VMAC is the responder and its second is us. Its source address becomes the
    // peer's route, and both queued NPDUs are flushed in arrival order.
    const auto up = rig.deliver(Bvlc6AddressResolutionAck{kPeer, kOwn}, kPeerAddress);
    EXPECT_EQ(up.size, 0u);  // nothing for the layers above
    EXPECT_EQ(rig.link->pending(), 0u);
    ASSERT_EQ(rig.net->sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(rig.net->sent[i].peer, kPeerAddress);
    EXPECT_EQ(decode(rig.net->sent[0].bytes),
              (Bvlc6Message{Bvlc6OriginalUnicastNpdu{kOwn, kPeer, kNpdu}}));
    EXPECT_EQ(decode(rig.net->sent[1].bytes),
              (Bvlc6Message{Bvlc6OriginalUnicastNpdu{kOwn, kPeer, kNpdu2}}));
    // Known now: the next one goes straight out.
    rig.net->sent.clear();
    EXPECT_EQ(rig.link->unicast(kPeer, kNpdu), Bip6SendStatus::Sent);
    EXPECT_EQ(rig.resolutions_sent(kPeer), 0u);
}

TEST(Bip6Link, QueueIsBoundedPerVmacAndInVmacs) {
    struct Case {
        const char* name;
        std::vector<Vmac> destinations;  // one NPDU to each, in turn
        std::vector<Bip6SendStatus> expected;
    };
    using S = Bip6SendStatus;
    // Trace of "VMACs" with both bounds at 2: VMACs 1 and 2 fill the set, VMAC 3 is refused twice,
    // and the fifth send to 1 is queued because 1 is already waiting and holds only one NPDU.
    const Case cases[] = {
        {"per VMAC", {1, 1, 1, 1}, {S::Queued, S::Queued, S::QueueFull, S::QueueFull}},
        {"VMACs", {1, 2, 3, 3, 1}, {S::Queued, S::Queued, S::QueueFull, S::QueueFull, S::Queued}},
        {"full VMAC does not block another",
         {1, 1, 1, 2, 2, 2},
         {S::Queued, S::Queued, S::QueueFull, S::Queued, S::Queued, S::QueueFull}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both queue bounds are set to 2, so the per-VMAC bound and the VMAC-count bound can each
        // be hit within a few sends.
        Rig rig(Bip6PendingLimits{1000ms, 3000ms, 2, 2});
        for (std::size_t i = 0; i < c.destinations.size(); ++i)
            EXPECT_EQ(rig.link->unicast(c.destinations[i], kNpdu), c.expected[i]) << i;
        // What was queued goes out once resolved; what was refused never does.
        std::size_t queued = 0;
        for (S s : c.expected) queued += s == S::Queued;
        // Refused NPDUs are never queued, so the pending count equals the number of Queued
        // results.
        EXPECT_EQ(rig.link->pending(), queued);
    }
    // With both bounds at 1, the first `send_pdu` is queued yet still reports the NPDU length. The
    // second is refused and reported as -1 with ENOBUFS.
    Rig rig(Bip6PendingLimits{1000ms, 3000ms, 1, 1});
    ASSERT_EQ(rig.link->send_pdu(vmac_address(kPeer), kNpdu), static_cast<int>(kNpdu.size()));
    // Cleared first so the check proves the link set errno itself, instead of it being left over
    // from earlier.
    errno = 0;
    EXPECT_EQ(rig.link->send_pdu(vmac_address(kPeer), kNpdu), -1);
    EXPECT_EQ(errno, ENOBUFS);
}

TEST(Bip6Link, QueuedNpduExpires) {
    struct Case {
        std::chrono::milliseconds wait;  // before the ACK arrives
        std::size_t sent_on_ack;
    };
    // The default lifetime is 3000 ms. 2999 ms is still inside it, while exactly 3000 ms already
    // counts as expired, so the bound is inclusive.
    const Case cases[] = {{0ms, 1}, {2999ms, 1}, {3000ms, 0}, {10s, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait.count());
        Rig rig;
        ASSERT_EQ(rig.link->unicast(kPeer, kNpdu), Bip6SendStatus::Queued);
        rig.now += c.wait;
        // Expiry happens here, before the ACK. The sent log is cleared afterwards so any re-sent
        // resolution is not counted as a unicast.
        rig.link->maintain();
        rig.net->sent.clear();
        rig.deliver(Bvlc6AddressResolutionAck{kPeer, kOwn}, kPeerAddress);
        std::size_t unicasts = 0;
        for (const auto& d : rig.net->sent)
            unicasts += std::holds_alternative<Bvlc6OriginalUnicastNpdu>(decode(d.bytes));
        EXPECT_EQ(unicasts, c.sent_on_ack);
        // Each case expects a message in `told` exactly when the NPDU was dropped, and none when
        // it went out.
        EXPECT_EQ(rig.told.empty(), c.sent_on_ack == 1);  // a dropped NPDU is told
    }
}

TEST(Bip6Link, AddressResolutionAtMostOncePerIntervalPerVmac) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> sends;  // unicast to kPeer at these times
        std::size_t resolutions;
        std::chrono::milliseconds lifetime = 3000ms;  // of a queued NPDU
    };
    // Trace of "rate kept after expiry" with a 500 ms lifetime: the request at 0 ms goes out, and
    // the NPDU expires at 500 ms. New NPDUs at 600 and 900 ms stay silent because less than 1000
    // ms has passed since that request. At 1000 ms the second request goes out.
    const Case cases[] = {
        {"one", {0ms}, 1},
        {"burst", {0ms, 1ms, 500ms, 999ms}, 1},
        {"after the interval", {0ms, 1000ms}, 2},
        // Each second while NPDUs wait, even with nothing new to send.
        {"repeated by maintain", {0ms, 1000ms, 2000ms, 2500ms}, 3},
        // The queue emptied at 500 ms, but a new NPDU soon after may not ask again at once.
        {"rate kept after expiry", {0ms, 600ms, 900ms, 1000ms}, 2, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The queue bounds are generous so that QueueFull never hides a resolution decision.
        Rig rig(Bip6PendingLimits{1000ms, c.lifetime, 64, 4});
        const auto start = rig.now;
        for (auto at : c.sends) {
            // `maintain` runs before each send, the way an upkeep loop would. In "repeated by
            // maintain" it is `maintain` that re-asks at 2000 ms, not the unicast.
            rig.now = start + at;
            rig.link->maintain();
            rig.link->unicast(kPeer, kNpdu);
        }
        EXPECT_EQ(rig.resolutions_sent(kPeer), c.resolutions);
        // Other VMACs have their own rate.
        EXPECT_EQ(rig.link->unicast(kStranger, kNpdu), Bip6SendStatus::Queued);
        EXPECT_EQ(rig.resolutions_sent(kStranger), 1u);
    }
}

TEST(Bip6Link, AnswersResolutionRequests) {
    struct Case {
        const char* name;
        Bvlc6Message request;
        Bip6Address from;
        std::optional<Bip6Address> answer_to;
        std::optional<Bvlc6Message> answer;
    };
    // Requests for other VMACs get no answer. Forwarded ones are answered at the address carried
    // inside the message, not at the datagram's sender. The three BBMD-only functions each get
    // their own NAK Result.
    const Case cases[] = {
        {"Address-Resolution for us", Bvlc6AddressResolution{kPeer, kOwn}, kPeerAddress,
         kPeerAddress, Bvlc6AddressResolutionAck{kOwn, kPeer}},
        {"Address-Resolution for another", Bvlc6AddressResolution{kPeer, kStranger}, kPeerAddress,
         std::nullopt, std::nullopt},
        {"Forwarded-Address-Resolution for us: to the original source",
         Bvlc6ForwardedAddressResolution{kPeer, kOwn, kPeerAddress}, kOtherAddress, kPeerAddress,
         Bvlc6AddressResolutionAck{kOwn, kPeer}},
        {"Forwarded-Address-Resolution for another",
         Bvlc6ForwardedAddressResolution{kPeer, kStranger, kPeerAddress}, kOtherAddress,
         std::nullopt, std::nullopt},
        {"Virtual-Address-Resolution", Bvlc6VirtualAddressResolution{kPeer}, kPeerAddress,
         kPeerAddress, Bvlc6VirtualAddressResolutionAck{kOwn, kPeer}},
        {"Register-Foreign-Device: we are no BBMD", Bvlc6RegisterForeignDevice{kPeer, 60},
         kPeerAddress, kPeerAddress, Bvlc6Result{kOwn, kBvlc6RegisterForeignDeviceNak}},
        {"Distribute-Broadcast-To-Network: we are no BBMD",
         Bvlc6DistributeBroadcastToNetwork{kPeer, kNpdu}, kPeerAddress, kPeerAddress,
         Bvlc6Result{kOwn, kBvlc6DistributeBroadcastToNetworkNak}},
        {"Delete-Foreign-Device-Table-Entry: we are no BBMD",
         Bvlc6DeleteForeignDeviceTableEntry{kPeer, kOtherAddress}, kPeerAddress, kPeerAddress,
         Bvlc6Result{kOwn, kBvlc6DeleteForeignDeviceTableEntryNak}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each request is tried both as unicast and via multicast, and the expected answer is the
        // same in both.
        for (bool via_multicast : {false, true}) {
            Rig rig;
            const auto up = rig.deliver(c.request, c.from, via_multicast);
            EXPECT_EQ(up.size, 0u);
            if (!c.answer) {
                EXPECT_TRUE(rig.net->sent.empty());
                continue;
            }
            ASSERT_EQ(rig.net->sent.size(), 1u);
            EXPECT_EQ(rig.net->sent[0].peer, *c.answer_to);
            EXPECT_EQ(decode(rig.net->sent[0].bytes), *c.answer);
            // The asker is learnt where it said it is.
            rig.net->sent.clear();
            // Straight out rather than queued, so answering also taught the link kPeer's route. In
            // the forwarded cases that route is the carried address, not kOtherAddress.
            EXPECT_EQ(rig.link->unicast(kPeer, kNpdu), Bip6SendStatus::Sent);
            EXPECT_EQ(rig.net->sent.back().peer, kPeerAddress);
        }
    }
}

TEST(Bip6Link, HandsUpNpdusForUsAndDropsTheRest) {
    struct Case {
        const char* name;
        Bvlc6Message message;
        Bip6Address from;
        bool via_multicast;
        bool handed_up;
        Vmac source;
        Arrival arrival;
    };
    // The way a datagram arrived matters. A unicast NPDU that came via the group is dropped, and a
    // Forwarded-NPDU is taken only via multicast, with its carried VMAC as the source.
    // BVLC-Results and unknown functions are never handed up.
    const Case cases[] = {
        {"unicast for us", Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu}, kPeerAddress, false, true,
         kPeer, Arrival::Unicast},
        {"unicast for another VMAC", Bvlc6OriginalUnicastNpdu{kPeer, kStranger, kNpdu},
         kPeerAddress, false, false, 0, Arrival::Unicast},
        {"unicast sent to the group", Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu}, kPeerAddress,
         true, false, 0, Arrival::Unicast},
        {"broadcast", Bvlc6OriginalBroadcastNpdu{kPeer, kNpdu}, kPeerAddress, true, true, kPeer,
         Arrival::Broadcast},
        {"forwarded by multicast: the original source",
         Bvlc6ForwardedNpdu{kStranger, kOtherAddress, kNpdu}, kPeerAddress, true, true, kStranger,
         Arrival::Forwarded},
        {"forwarded to us alone", Bvlc6ForwardedNpdu{kStranger, kOtherAddress, kNpdu}, kPeerAddress,
         false, false, 0, Arrival::Unicast},
        {"BVLC-Result", Bvlc6Result{kPeer, kBvlc6ResultSuccess}, kPeerAddress, false, false, 0,
         Arrival::Unicast},
        {"unknown function", Bvlc6Unknown{0x0B, {1, 2, 3}}, kPeerAddress, false, false, 0,
         Arrival::Unicast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto up = rig.deliver(c.message, c.from, c.via_multicast);
        if (!c.handed_up) {
            EXPECT_EQ(up.size, 0u);
            continue;
        }
        EXPECT_EQ(up.npdu, kNpdu);
        EXPECT_EQ(up.src, vmac_address(c.source));
        EXPECT_EQ(up.arrival, c.arrival);
    }
    // Malformed: nothing handed up, nothing learnt.
    Rig rig;
    // Dropping the last octet leaves the length field one larger than the datagram, so decoding
    // fails.
    auto bytes = encode(Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu});
    bytes.pop_back();
    rig.net->queue(kPeerAddress, bytes);
    Address src;
    Arrival arrival;
    std::array<std::uint8_t, kMaxBip6Npdu> pdu{};
    EXPECT_EQ(rig.link->receive(src, pdu, 0, arrival), 0u);
    // An empty table shows that a datagram that fails to decode teaches no route for its source
    // VMAC.
    EXPECT_EQ(rig.link->table().size(), 0u);
    // An NPDU longer than the caller's buffer is dropped, not cut.
    rig.net->queue(kPeerAddress, encode(Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu}));
    // Three octets cannot hold the six-octet kNpdu, so the datagram is consumed and 0 is returned.
    std::array<std::uint8_t, 3> small{};
    EXPECT_EQ(rig.link->receive(src, small, 0, arrival), 0u);
}

TEST(Bip6Link, CollisionWithRandomVmacPicksANewOne) {
    struct Case {
        const char* name;
        Bvlc6Message message;
    };
    // A datagram from another address carrying our VMAC counts as a collision whatever its
    // function, including a unicast that is not even addressed to us.
    const Case cases[] = {
        {"broadcast", Bvlc6OriginalBroadcastNpdu{kOwn, kNpdu}},
        {"unicast", Bvlc6OriginalUnicastNpdu{kOwn, kPeer, kNpdu}},
        {"Address-Resolution-ACK", Bvlc6AddressResolutionAck{kOwn, kPeer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const auto up = rig.deliver(c.message, kOtherAddress, true);
        EXPECT_EQ(up.size, 0u);
        // The second draw, 0x777, gives this VMAC, as set in `Rig::draws`.
        EXPECT_EQ(rig.link->own_vmac(), 0x400777u);
        ASSERT_EQ(rig.told.size(), 1u);
        // The report names both the old VMAC and the new one.
        EXPECT_NE(rig.told[0].find("523456"), std::string::npos) << rig.told[0];
        EXPECT_NE(rig.told[0].find("400777"), std::string::npos) << rig.told[0];
        EXPECT_EQ(rig.kept, std::vector<Vmac>{0x400777});
        // What we send from now on carries the new VMAC.
        rig.link->broadcast(kNpdu);
        EXPECT_EQ(decode(rig.net->sent.back().bytes),
                  (Bvlc6Message{Bvlc6OriginalBroadcastNpdu{0x400777, kNpdu}}));
    }
    // An instance VMAC is kept; the duplicate instance is reported.
    Rig rig;
    // An instance VMAC replaces the random one. A collision then leaves it in place and is only
    // reported, so `kept` stays empty.
    rig.link->use_device_instance(0x000101);
    rig.deliver(Bvlc6OriginalBroadcastNpdu{0x000101, kNpdu}, kOtherAddress, true);
    EXPECT_EQ(rig.link->own_vmac(), 0x000101u);
    ASSERT_EQ(rig.told.size(), 1u);
    EXPECT_NE(rig.told[0].find("duplicate device instance"), std::string::npos);
    EXPECT_TRUE(rig.kept.empty());
}

TEST(Bip6Link, RestoresAKeptRandomVmacOnly) {
    Rig rig;
    // Inside the random range, so it is taken as our VMAC and `my_address` follows it.
    EXPECT_TRUE(rig.link->restore_vmac(0x4A0B0C));
    EXPECT_EQ(rig.link->own_vmac(), 0x4A0B0Cu);
    EXPECT_EQ(rig.link->my_address(), vmac_address(0x4A0B0C));
    // Refused: an instance-range value, and the values just outside each end of the random range.
    // After each refusal the restored VMAC is unchanged.
    for (Vmac refused : {Vmac{0x0004D2}, kRandomVmacFirst - 1, kRandomVmacLast + 1}) {
        EXPECT_FALSE(rig.link->restore_vmac(refused)) << refused;
        EXPECT_EQ(rig.link->own_vmac(), 0x4A0B0Cu);
    }
}

TEST(Bip6Link, AKnownVmacAtAnotherAddressIsNotBelieved) {
    Rig rig;
    rig.learn_peer();
    // Someone else on the link answers, and announces itself, in the peer's name.
    for (const bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "unicast");
        const auto up =
            broadcast ? rig.deliver(Bvlc6OriginalBroadcastNpdu{kPeer, kNpdu}, kOtherAddress, true)
                      : rig.deliver(Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu}, kOtherAddress);
        EXPECT_EQ(up.size, 0u);
        EXPECT_EQ(rig.link->table().route(kPeer), VmacRoute{SendTo{kPeerAddress}});
    }
    // Two impostor datagrams produce a single report.
    ASSERT_EQ(rig.told.size(), 1u) << "told once a minute";
    EXPECT_NE(rig.told[0].find(to_string(kOtherAddress)), std::string::npos) << rig.told[0];
    // The peer itself is heard.
    auto up = rig.deliver(Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu}, kPeerAddress);
    EXPECT_EQ(up.size, kNpdu.size());
    EXPECT_EQ(up.arrival, Arrival::Unicast);
    // A peer that moved, quiet at its old address for a while, says so by broadcast; its
    // unicasts from there are taken after that.
    rig.now += kVmacMoveHold;
    up = rig.deliver(Bvlc6OriginalBroadcastNpdu{kPeer, kNpdu2}, kOtherAddress, true);
    EXPECT_EQ(up.size, kNpdu2.size());
    up = rig.deliver(Bvlc6OriginalUnicastNpdu{kPeer, kOwn, kNpdu}, kOtherAddress);
    EXPECT_EQ(up.size, kNpdu.size());
    EXPECT_EQ(up.src, vmac_address(kPeer));
    EXPECT_EQ(rig.told.size(), 1u);
}

TEST(Bip6Link, UpkeepIsDueWhileResolutionsWait) {
    Rig rig;
    const Datalink& link = *rig.link;
    // Called through the `Datalink` base, so this is what a generic upkeep loop would see.
    EXPECT_TRUE(link.has_upkeep());
    EXPECT_FALSE(link.upkeep_due());
    EXPECT_EQ(rig.link->unicast(kPeer, kNpdu), Bip6SendStatus::Queued);
    // Queuing sent the first request at once, so nothing is due until a full resolution interval
    // has passed.
    EXPECT_FALSE(link.upkeep_due());
    rig.now += Bip6PendingLimits{}.resolution_interval;
    EXPECT_TRUE(link.upkeep_due());
    rig.net->sent.clear();
    rig.link->maintain();
    EXPECT_EQ(rig.resolutions_sent(kPeer), 1u);
    // The request just sent restarts the interval.
    EXPECT_FALSE(link.upkeep_due());
    rig.now += Bip6PendingLimits{}.pending_lifetime;
    rig.link->maintain();  // the NPDU is dropped; nothing waits any more
    EXPECT_EQ(rig.link->pending(), 0u);
    EXPECT_FALSE(link.upkeep_due());
}

TEST(Bip6Link, ADroppedDatagramStillCountsAsTaken) {
    Rig rig;
    Address src;
    Arrival arrival;
    std::array<std::uint8_t, kMaxBip6Npdu> pdu{};
    // An empty poll returns 0 and says that no datagram was taken.
    EXPECT_EQ(rig.link->receive(src, pdu, 0, arrival), 0u);
    EXPECT_FALSE(rig.link->last_receive_had_datagram());
    rig.net->queue(kPeerAddress, encode(Bvlc6OriginalUnicastNpdu{kPeer, kStranger, kNpdu}));
    // Addressed to kStranger, so it is dropped. The flag still tells a caller that a datagram was
    // taken, which an empty poll does not.
    EXPECT_EQ(rig.link->receive(src, pdu, 0, arrival), 0u);
    EXPECT_TRUE(rig.link->last_receive_had_datagram());
}

TEST(Bip6Link, OwnLoopedBackMessagesAreDropped) {
    Rig rig;
    rig.link->broadcast(kNpdu);
    const auto own = rig.net->sent.back().bytes;
    rig.net->sent.clear();
    // Our own broadcast, fed back from our own address via the group.
    rig.net->queue(kOwnAddress, own, true);
    // Our own Address-Resolution must not be answered by ourselves either.
    rig.net->queue(kOwnAddress, encode(Bvlc6AddressResolution{kOwn, kOwn}), true);
    Address src;
    Arrival arrival;
    std::array<std::uint8_t, kMaxBip6Npdu> pdu{};
    EXPECT_EQ(rig.link->receive(src, pdu, 0, arrival), 0u);
    EXPECT_EQ(rig.link->receive(src, pdu, 0, arrival), 0u);
    // Neither looped-back datagram counts as a collision: no new VMAC, no report, no reply, no
    // route learnt.
    EXPECT_EQ(rig.link->own_vmac(), kOwn);
    EXPECT_TRUE(rig.told.empty());
    EXPECT_TRUE(rig.net->sent.empty());
    EXPECT_EQ(rig.link->table().size(), 0u);
}

TEST(Bip6Link, NakIsTold) {
    Rig rig;
    rig.deliver(Bvlc6Result{kPeer, kBvlc6AddressResolutionNak}, kPeerAddress);
    ASSERT_EQ(rig.told.size(), 1u);
    // The report carries the result code as four hex digits, matching the `00 30` octets of this
    // NAK in the codec vectors.
    EXPECT_NE(rig.told[0].find("0030"), std::string::npos) << rig.told[0];
    rig.deliver(Bvlc6Result{kPeer, kBvlc6ResultSuccess}, kPeerAddress);
    EXPECT_EQ(rig.told.size(), 1u);
}

TEST(Bip6Link, SendPduRefusals) {
    struct Case {
        const char* name;
        Address dest;
        std::size_t npdu_size;
        int expected_errno;
    };
    // Holds a 6-octet MAC, which the link cannot map to a VMAC, so it is refused with EINVAL.
    Address six = Address::ipv4(0x0A000001, 47808);
    const Case cases[] = {
        {"6-octet MAC", six, 4, EINVAL},
        {"too long unicast", vmac_address(kPeer), kMaxBip6Npdu + 1, EMSGSIZE},
        {"too long broadcast", Address{}, kMaxBip6Npdu + 1, EMSGSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Learnt first, so the too-long unicast is refused for its size rather than queued for
        // resolution.
        rig.learn_peer();
        errno = 0;
        EXPECT_EQ(rig.link->send_pdu(c.dest, std::vector<std::uint8_t>(c.npdu_size, 0x01)), -1);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_TRUE(rig.net->sent.empty());
    }
    Rig rig;
    rig.learn_peer();
    // Every transport send now fails with this errno, which `send_pdu` passes on to the caller
    // after returning -1.
    rig.net->fail_send_errno = ENETUNREACH;
    errno = 0;
    EXPECT_EQ(rig.link->send_pdu(vmac_address(kPeer), kNpdu), -1);
    EXPECT_EQ(errno, ENETUNREACH);
}

}  // namespace
