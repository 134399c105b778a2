// The VMAC table: how our VMAC is drawn, what is learnt from which message, eviction and
// ageing on a hand-turned clock, and the cases that are (and are not) a collision.
#include "bacstack/vmac_table.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace bacstack;
using namespace std::chrono_literals;

namespace {

// Stands in for the steady clock, so a test moves time only by assigning or adding to now. The
// returned Clock captures this, so the HandClock must outlive every VmacTable built with it.
struct HandClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    VmacTable::Clock clock() {
        return [this] { return now; };
    }
};

// Returns the scripted values in turn, then the last one forever.
VmacTable::RandomSource scripted(std::vector<std::uint32_t> values) {
    // The vector and the read position sit behind a shared_ptr, so every copy of the returned
    // RandomSource advances the same position instead of each copy restarting from the first
    // value.
    auto state =
        std::make_shared<std::pair<std::vector<std::uint32_t>, std::size_t>>(std::move(values), 0);
    return [state] {
        auto& [v, i] = *state;
        // Clamps the index to the last element, which is what keeps repeating the final value once
        // the script runs out, e.g. {0x10, 0x20} yields 0x10, 0x20, 0x20, 0x20 and so on.
        const std::uint32_t out = v[std::min(i, v.size() - 1)];
        ++i;
        return out;
    };
}

// std::mt19937 gives the same sequence for the same seed, so two tables seeded alike draw
// identical VMACs. The engine is shared so that copies of the source continue one sequence.
VmacTable::RandomSource seeded(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

// A text that does not parse yields a default Bip6Address instead of throwing, so a mistyped
// literal shows up as a failed expectation.
Bip6Address addr(const char* ip, std::uint16_t port = kBip6DefaultPort) {
    return bip6_address(ip, port).value_or(Bip6Address{});
}

// Any small NPDU serves as the payload here, since only the BVLC function and the addresses matter
// to the table.
const std::vector<std::uint8_t> kNpdu = {0x01, 0x00, 0x10, 0x08};

// The cases show the drawn 32-bit value keeping its low 22 bits and gaining bit 22. For example,
// 0x12345678 keeps 0x345678 and becomes 0x745678. Bits above 22 are dropped, so 0x00C00000 maps
// like zero, to 0x400000. Every result lies between 0x400000 and 0x7FFFFF.
TEST(VmacChoice, RandomValueIsMappedIntoTheRandomRange) {
    struct Case {
        std::uint32_t drawn;
        Vmac vmac;
    };
    const Case cases[] = {
        {0x00000000, 0x400000}, {0xFFFFFFFF, 0x7FFFFF}, {0x003FFFFF, 0x7FFFFF},
        {0x00400000, 0x400000}, {0x12345678, 0x745678}, {0x00000001, 0x400001},
        {0x00C00000, 0x400000}, {0x7FFFFFFF, 0x7FFFFF}, {0x0012D687, 0x52D687},
    };
    HandClock hand;
    for (const Case& c : cases) {
        // A fresh table per case, whose constructor takes the only scripted draw, so own() is the
        // mapping of c.drawn alone.
        VmacTable t(hand.clock(), scripted({c.drawn}));
        EXPECT_EQ(t.own(), c.vmac) << std::hex << c.drawn;
        // A VMAC obtained from the random source reports own_is_random, unlike a device instance
        // (see DeviceInstanceIsKept).
        EXPECT_TRUE(t.own_is_random());
    }
}

TEST(VmacChoice, SeededSourceIsDeterministicAndStaysInRange) {
    HandClock hand;
    VmacTable a(hand.clock(), seeded(7));
    VmacTable b(hand.clock(), seeded(7));
    VmacTable c(hand.clock(), seeded(8));
    // Seeds 7 and 8 give different first VMACs with this engine, so the seed really reaches the
    // choice.
    EXPECT_EQ(a.own(), b.own());
    EXPECT_NE(a.own(), c.own());
    bool low_half = false, high_half = false;
    // Two thousand re-draws check the range on every value, not only on the first one.
    for (int i = 0; i < 2000; ++i) {
        const Vmac old = a.own();
        const Vmac v = a.choose_new_vmac();
        // b was built with the same seed and makes the same calls, so it must produce the same
        // VMAC at every step.
        ASSERT_EQ(v, b.choose_new_vmac());
        ASSERT_GE(v, kRandomVmacFirst);
        ASSERT_LE(v, kRandomVmacLast);
        ASSERT_NE(v, kMaxInstance);  // 0x3FFFFF, the value some programs all share
        // A new VMAC never equals the one it replaces.
        ASSERT_NE(v, old);
        (v < 0x600000 ? low_half : high_half) = true;
    }
    // 0x600000 splits the random range in half; reaching both halves shows bit 21 varies, so the
    // whole range is used.
    EXPECT_TRUE(low_half && high_half);
}

TEST(VmacChoice, NewVmacAvoidsTheOldOneAndKnownOnes) {
    HandClock hand;
    const Bip6Address peer = addr("fe80::2");
    struct Case {
        const char* name;
        std::vector<std::uint32_t> draws;  // first is our VMAC
        std::vector<Vmac> known;
        Vmac expected;
    };
    // Every case starts with own VMAC 0x400010, drawn from 0x10. The cases show the rules: a draw
    // equal to the old VMAC or to a table entry is skipped. When the source keeps giving the old
    // value, the table gives up after some tries and keeps 0x400010. When only known values come,
    // the last draw that differs from the old VMAC (0x400020) is accepted even though it is in the
    // table.
    const Case cases[] = {
        {"old value drawn again is skipped", {0x10, 0x10, 0x10, 0x11}, {}, 0x400011},
        {"a VMAC in the table is skipped", {0x10, 0x20, 0x30}, {0x400020}, 0x400030},
        {"source stuck on the old value: kept after bounded tries", {0x10}, {}, 0x400010},
        {"only known values: the last one different from the old",
         {0x10, 0x20},
         {0x400020},
         0x400020},
    };
    for (const Case& c : cases) {
        VmacTable t(hand.clock(), scripted(c.draws));
        // Each VMAC in known is entered through a Virtual-Address-Resolution from peer, so the
        // choice has something to avoid.
        for (Vmac k : c.known) t.observe(Bvlc6VirtualAddressResolution{k}, peer);
        EXPECT_EQ(t.choose_new_vmac(), c.expected) << c.name;
        // choose_new_vmac both returns the VMAC and adopts it as own.
        EXPECT_EQ(t.own(), c.expected) << c.name;
    }
}

// After use_device_instance, own() is the instance (1234) and is not marked random. A peer using
// 1234 is still reported as a collision, but choose_new_vmac keeps the instance instead of drawing
// a new one.
TEST(VmacChoice, DeviceInstanceIsKept) {
    HandClock hand;
    VmacTable t(hand.clock(), scripted({0x55}));
    t.use_device_instance(1234);
    EXPECT_EQ(t.own(), 1234u);
    EXPECT_FALSE(t.own_is_random());
    EXPECT_EQ(t.observe(Bvlc6AddressResolutionAck{1234, 0x400001}, addr("fe80::9")),
              VmacObservation::Collision);
    EXPECT_EQ(t.choose_new_vmac(), 1234u);
}

// For every BVLC function the first field is the sender's VMAC, and that sender is what gets
// learnt. The address is the datagram's UDP source, except for the two forwarded forms, which
// carry the original source inside (inside, on the default port). The second field (0x0b) names a
// destination or target and is never learnt.
TEST(VmacLearning, SenderOfEveryFunction) {
    const Bip6Address udp = addr("fe80::2", 47809);
    const Bip6Address inside = addr("2001:db8::7");
    struct Case {
        const char* name;
        Bvlc6Message message;
        Vmac learnt;
        Bip6Address at;
    };
    const Case cases[] = {
        {"BVLC-Result", Bvlc6Result{0x0a, kBvlc6ResultSuccess}, 0x0a, udp},
        {"Original-Unicast-NPDU", Bvlc6OriginalUnicastNpdu{0x0a, 0x0b, kNpdu}, 0x0a, udp},
        {"Original-Broadcast-NPDU", Bvlc6OriginalBroadcastNpdu{0x0a, kNpdu}, 0x0a, udp},
        {"Address-Resolution", Bvlc6AddressResolution{0x0a, 0x0b}, 0x0a, udp},
        {"Forwarded-Address-Resolution: the original source",
         Bvlc6ForwardedAddressResolution{0x0a, 0x0b, inside}, 0x0a, inside},
        {"Address-Resolution-ACK", Bvlc6AddressResolutionAck{0x0a, 0x0b}, 0x0a, udp},
        {"Virtual-Address-Resolution", Bvlc6VirtualAddressResolution{0x0a}, 0x0a, udp},
        {"Virtual-Address-Resolution-ACK", Bvlc6VirtualAddressResolutionAck{0x0a, 0x0b}, 0x0a, udp},
        {"Forwarded-NPDU: the original source", Bvlc6ForwardedNpdu{0x0a, inside, kNpdu}, 0x0a,
         inside},
        {"Register-Foreign-Device", Bvlc6RegisterForeignDevice{0x0a, 60}, 0x0a, udp},
        {"Delete-Foreign-Device-Table-Entry: the sender, not the entry",
         Bvlc6DeleteForeignDeviceTableEntry{0x0a, inside}, 0x0a, udp},
        {"Distribute-Broadcast-To-Network", Bvlc6DistributeBroadcastToNetwork{0x0a, kNpdu}, 0x0a,
         udp},
    };
    HandClock hand;
    for (const Case& c : cases) {
        VmacTable t(hand.clock(), scripted({0x100}));
        EXPECT_EQ(t.observe(c.message, udp), VmacObservation::Learnt) << c.name;
        // A learnt VMAC routes straight to its address, while any unknown one must be resolved
        // first.
        EXPECT_EQ(t.route(c.learnt), VmacRoute(SendTo{c.at})) << c.name;
        EXPECT_EQ(t.route(0x0b), VmacRoute(ResolveFirst{0x0b})) << c.name;
        // Exactly one entry per message, so nothing but the sender was stored.
        EXPECT_EQ(t.size(), 1u) << c.name;
    }
    VmacTable t(hand.clock(), scripted({0x100}));
    // A message of unknown function yields Nothing and adds no entry.
    EXPECT_EQ(t.observe(Bvlc6Unknown{0x0b, {1, 2, 3}}, udp), VmacObservation::Nothing);
    EXPECT_EQ(t.size(), 0u);
}

// A second sighting from another address and port replaces the address without adding an entry.
TEST(VmacLearning, LatestAddressWins) {
    HandClock hand;
    VmacTable t(hand.clock(), scripted({0x100}));
    EXPECT_EQ(t.route(0x0a), VmacRoute(ResolveFirst{0x0a}));
    t.observe(Bvlc6OriginalBroadcastNpdu{0x0a, kNpdu}, addr("fe80::2"));
    t.observe(Bvlc6OriginalBroadcastNpdu{0x0a, kNpdu}, addr("fe80::3", 47810));
    EXPECT_EQ(t.route(0x0a), VmacRoute(SendTo{addr("fe80::3", 47810)}));
    EXPECT_EQ(t.size(), 1u);
}

// Capacity 3 and lifetime 600 s, so ageing plays no part. 0x0a, 0x0b and 0x0c arrive at t+0, t+1
// and t+2. 0x0a is heard again at t+3. When 0x0d arrives at t+4 the table is full, and 0x0b, last
// heard at t+1, is the one evicted.
TEST(VmacLearning, FullTableEvictsTheOneHeardFromLongestAgo) {
    HandClock hand;
    VmacTable t(hand.clock(), scripted({0x100}), 3, 600s);
    const Bip6Address p = addr("fe80::2");
    for (Vmac v : {0x0au, 0x0bu, 0x0cu}) {
        t.observe(Bvlc6VirtualAddressResolution{v}, p);
        hand.now += 1s;
    }
    t.observe(Bvlc6VirtualAddressResolution{0x0a}, p);  // heard again: now the newest
    hand.now += 1s;
    t.observe(Bvlc6VirtualAddressResolution{0x0d}, p);
    EXPECT_EQ(t.size(), 3u);
    const std::pair<Vmac, bool> kept[] = {{0x0a, true}, {0x0b, false}, {0x0c, true}, {0x0d, true}};
    for (auto [vmac, known] : kept)
        EXPECT_EQ(std::holds_alternative<SendTo>(t.route(vmac)), known) << vmac;
}

// Lifetime 60 s. 0x0a is heard only at start. 0x0b is heard again at start+50 s, so its life runs
// to start+110 s.
TEST(VmacLearning, EntriesAgeOutAfterTheirLifetime) {
    HandClock hand;
    VmacTable t(hand.clock(), scripted({0x100}), kVmacTableCapacity, 60s);
    const Bip6Address p = addr("fe80::2");
    const auto start = hand.now;
    t.observe(Bvlc6VirtualAddressResolution{0x0a}, p);
    t.observe(Bvlc6VirtualAddressResolution{0x0b}, p);
    hand.now = start + 50s;
    t.observe(Bvlc6VirtualAddressResolution{0x0b}, p);  // refreshed
    struct Step {
        std::chrono::seconds at;
        Vmac vmac;
        bool known;
    };
    // The boundaries show an entry is known while its age is below the lifetime and is gone at
    // exactly the lifetime: 0x0a at 59 s and 60 s, 0x0b at 109 s and 110 s.
    const Step steps[] = {
        {59s, 0x0a, true},  {60s, 0x0a, false},  {60s, 0x0b, true},
        {109s, 0x0b, true}, {110s, 0x0b, false},
    };
    for (const Step& s : steps) {
        hand.now = start + s.at;
        EXPECT_EQ(std::holds_alternative<SendTo>(t.route(s.vmac)), s.known)
            << s.vmac << " at " << s.at.count() << " s";
    }
    // Both lifetimes have run out, so no entry remains.
    EXPECT_EQ(t.size(), 0u);

    t.observe(Bvlc6VirtualAddressResolution{0x0c}, p);
    hand.now += 60s;
    // expire() drops aged entries without any lookup: 0x0c, heard at +110 s, is 60 s old here.
    t.expire();
    EXPECT_EQ(t.size(), 0u);
}

// Each case builds a table whose own VMAC is 0x412345 and, unless the case says otherwise, whose
// own address is fe80::1 on the default port. Own means a message of ours came back to us,
// directly or inside a Forwarded-NPDU whose original source is ours. Any other message carrying
// our VMAC as its source is a Collision, even from our host on another port or before our address
// is known. Our VMAC as a destination or target only teaches us the sender.
TEST(VmacCollision, Cases) {
    const Vmac own = 0x412345;
    const Bip6Address self = addr("fe80::1");
    const Bip6Address other = addr("fe80::2");
    const Bip6Address bbmd = addr("2001:db8::b");
    struct Case {
        const char* name;
        Bvlc6Message message;
        Bip6Address from;
        bool own_address_known;
        VmacObservation expected;
    };
    const Case cases[] = {
        {"our broadcast looped back", Bvlc6OriginalBroadcastNpdu{own, kNpdu}, self, true,
         VmacObservation::Own},
        {"our VMAC broadcast from another address", Bvlc6OriginalBroadcastNpdu{own, kNpdu}, other,
         true, VmacObservation::Collision},
        {"our VMAC from our host, another port", Bvlc6OriginalUnicastNpdu{own, 0x0a, kNpdu},
         addr("fe80::1", 47809), true, VmacObservation::Collision},
        {"Address-Resolution-ACK for our VMAC", Bvlc6AddressResolutionAck{own, 0x0a}, other, true,
         VmacObservation::Collision},
        {"Virtual-Address-Resolution-ACK naming our VMAC",
         Bvlc6VirtualAddressResolutionAck{own, 0x0a}, other, true, VmacObservation::Collision},
        {"our broadcast forwarded back by a BBMD", Bvlc6ForwardedNpdu{own, self, kNpdu}, bbmd, true,
         VmacObservation::Own},
        {"our VMAC forwarded from another original source", Bvlc6ForwardedNpdu{own, other, kNpdu},
         bbmd, true, VmacObservation::Collision},
        {"our VMAC forwarded in an Address-Resolution",
         Bvlc6ForwardedAddressResolution{own, 0x0a, other}, bbmd, true, VmacObservation::Collision},
        {"own address not known yet: any use is foreign", Bvlc6OriginalBroadcastNpdu{own, kNpdu},
         self, false, VmacObservation::Collision},
        {"someone resolving our VMAC", Bvlc6AddressResolution{0x0a, own}, other, true,
         VmacObservation::Learnt},
        {"a unicast to us", Bvlc6OriginalUnicastNpdu{0x0a, own, kNpdu}, other, true,
         VmacObservation::Learnt},
        {"an ACK to us", Bvlc6AddressResolutionAck{0x0a, own}, other, true,
         VmacObservation::Learnt},
    };
    HandClock hand;
    for (const Case& c : cases) {
        // The first draw 0x412345 maps to itself, since bit 22 is already set. The second draw,
        // 0x00054321, keeps its low 22 bits 0x054321 and gains bit 22, giving 0x454321, the VMAC
        // chosen after a collision.
        VmacTable t(hand.clock(), scripted({own, 0x00054321}));
        ASSERT_EQ(t.own(), own);
        // Without set_own_address the table cannot tell our looped-back traffic from another
        // holder's.
        if (c.own_address_known) t.set_own_address(self);
        EXPECT_EQ(t.observe(c.message, c.from), c.expected) << c.name;
        // Our own VMAC never becomes an entry.
        EXPECT_EQ(t.route(own), VmacRoute(ResolveFirst{own})) << c.name;
        if (c.expected == VmacObservation::Collision) {
            // 0x454321 is the mapping of the second scripted draw.
            EXPECT_EQ(t.choose_new_vmac(), 0x454321u) << c.name;
            // The other holder of the old VMAC is now an ordinary peer.
            EXPECT_EQ(t.observe(c.message, c.from), VmacObservation::Learnt) << c.name;
            // The old VMAC now has an entry pointing at the other holder's address.
            EXPECT_TRUE(std::holds_alternative<SendTo>(t.route(own))) << c.name;
        }
    }
}

}  // namespace

// A known VMAC is claimed elsewhere when a message carries it from an address other than the
// learnt one while less than the hold time has passed since it was heard. The calls at 403–409 do
// not refresh the entry: the hold at 411 is still measured from the observe at 404. At exactly
// kVmacMoveHold the VMAC counts as quiet long enough, and a one-hour hold still sees the claim.
TEST(VmacLearning, ClaimedElsewhereWhileHeardAtItsOwnAddress) {
    HandClock hand;
    VmacTable t(hand.clock(), scripted({0x100}));
    const Bip6Address home = addr("fe80::2"), other = addr("fe80::3");
    const Bvlc6Message from_0a = Bvlc6OriginalBroadcastNpdu{0x0a, kNpdu};
    // An unknown VMAC has no address to conflict with, so nothing is claimed.
    EXPECT_FALSE(t.claimed_elsewhere(from_0a, other, kVmacMoveHold)) << "unknown VMAC";
    t.observe(from_0a, home);
    EXPECT_FALSE(t.claimed_elsewhere(from_0a, home, kVmacMoveHold)) << "its own address";
    EXPECT_TRUE(t.claimed_elsewhere(from_0a, other, kVmacMoveHold));
    // A forwarded message is judged by the original source inside it.
    EXPECT_TRUE(t.claimed_elsewhere(Bvlc6ForwardedNpdu{0x0a, other, kNpdu}, home, kVmacMoveHold));
    // The inner original source is home, so the outer address other does not matter.
    EXPECT_FALSE(t.claimed_elsewhere(Bvlc6ForwardedNpdu{0x0a, home, kNpdu}, other, kVmacMoveHold));
    hand.now += kVmacMoveHold;
    EXPECT_FALSE(t.claimed_elsewhere(from_0a, other, kVmacMoveHold)) << "quiet long enough";
    EXPECT_TRUE(t.claimed_elsewhere(from_0a, other, std::chrono::hours(1)));
    // Our own VMAC is a collision, not a claim.
    EXPECT_FALSE(
        t.claimed_elsewhere(Bvlc6OriginalBroadcastNpdu{t.own(), kNpdu}, other, kVmacMoveHold));
}
