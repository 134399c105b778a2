// The BACnet/IPv6 BVLC codec: hand-written octets of every function both ways, then the
// failures grouped by kind (cut short, length field lying, extra octets, oversize).
#include "bacstack/bvlc6.hpp"

#include <gtest/gtest.h>

#include "unit/bacstack_net/hex.hpp"

using namespace bacstack;

namespace {

// Parse failures are recorded as non-fatal failures and turned into a default address, so one bad
// literal does not throw out of `value()` and halt the vector list.
Bip6Address addr(const char* ip, std::uint16_t port) {
    const auto a = bip6_address(ip, port);
    EXPECT_TRUE(a.has_value()) << ip;
    return a.value_or(Bip6Address{});
}

const std::vector<std::uint8_t> kNpdu = {0x01, 0x00, 0x10, 0x08};  // Who-Is, no routing

struct Vector {
    const char* name;
    const char* octets;
    Bvlc6Message message;
    // Example for Original-Unicast-NPDU: 4 header octets, 3 for the source VMAC and 3 for the
    // destination VMAC make 10. The 4-octet NPDU brings the total to 14, which is 0x000e in octets
    // 2 and 3.
    std::size_t fixed;  // octets up to the NPDU or payload, or the whole fixed-size message
};

// Octet 0 is 0x82, octet 1 the function and octets 2 and 3 the big-endian total length. Addresses
// take 18 octets: 16 of IPv6 plus a 2-octet port, with `ba c1` giving 47809. Functions 0x0B, 0x0D
// and 0xFF decode as unknown and keep their payload unchanged.
std::vector<Vector> vectors() {
    const Bip6Address fe80 = addr("fe80::1", 47808);
    const Bip6Address doc = addr("2001:db8::1", 47809);
    return {
        {"BVLC-Result, Address-Resolution NAK", "82 00 00 09 12 34 56 00 30",
         Bvlc6Result{0x123456, kBvlc6AddressResolutionNak}, 9},
        {"BVLC-Result, success", "82 00 00 09 40 00 01 00 00",
         Bvlc6Result{0x400001, kBvlc6ResultSuccess}, 9},
        {"Original-Unicast-NPDU", "82 01 00 0e 40 00 01 00 00 2a 01 00 10 08",
         Bvlc6OriginalUnicastNpdu{0x400001, 0x00002a, kNpdu}, 10},
        {"Original-Broadcast-NPDU", "82 02 00 0b 7f ff fe 01 00 10 08",
         Bvlc6OriginalBroadcastNpdu{0x7ffffe, kNpdu}, 7},
        {"Address-Resolution", "82 03 00 0a 40 00 01 00 00 2a",
         Bvlc6AddressResolution{0x400001, 0x00002a}, 10},
        {"Forwarded-Address-Resolution",
         "82 04 00 1c 40 00 01 00 00 2a fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 ba c0",
         Bvlc6ForwardedAddressResolution{0x400001, 0x00002a, fe80}, 28},
        {"Address-Resolution-ACK", "82 05 00 0a 00 00 2a 40 00 01",
         Bvlc6AddressResolutionAck{0x00002a, 0x400001}, 10},
        {"Virtual-Address-Resolution", "82 06 00 07 40 00 01",
         Bvlc6VirtualAddressResolution{0x400001}, 7},
        {"Virtual-Address-Resolution-ACK", "82 07 00 0a 00 00 2a 40 00 01",
         Bvlc6VirtualAddressResolutionAck{0x00002a, 0x400001}, 10},
        {"Forwarded-NPDU",
         "82 08 00 1d 3f ff fe 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 ba c1 01 00 10 08",
         Bvlc6ForwardedNpdu{0x3ffffe, doc, kNpdu}, 25},
        {"Register-Foreign-Device", "82 09 00 09 40 00 01 00 3c",
         Bvlc6RegisterForeignDevice{0x400001, 60}, 9},
        {"Delete-Foreign-Device-Table-Entry",
         "82 0a 00 19 40 00 01 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 ba c1",
         Bvlc6DeleteForeignDeviceTableEntry{0x400001, doc}, 25},
        {"Distribute-Broadcast-To-Network", "82 0c 00 0b 40 00 01 01 00 10 08",
         Bvlc6DistributeBroadcastToNetwork{0x400001, kNpdu}, 7},
        {"Secure-BVLL, withdrawn: unknown", "82 0b 00 06 aa bb", Bvlc6Unknown{0x0b, {0xaa, 0xbb}},
         4},
        {"0x0D: unknown, no payload", "82 0d 00 04", Bvlc6Unknown{0x0d, {}}, 4},
        {"0xFF: unknown", "82 ff 00 05 00", Bvlc6Unknown{0xff, {0x00}}, 4},
        {"Original-Unicast-NPDU, empty NPDU", "82 01 00 0a ff ff ff 00 00 00",
         Bvlc6OriginalUnicastNpdu{0xffffff, 0x000000, {}}, 10},
    };
}

// A message none of the vectors produce. Comparing against it after a refused decode proves the
// output was left untouched.
const Bvlc6Message kSentinel = Bvlc6Unknown{0xee, {0x5a, 0x5a}};

TEST(Bvlc6Codec, HandWrittenOctetsDecodeAndEncode) {
    for (const Vector& v : vectors()) {
        const std::vector<std::uint8_t> octets = hex(v.octets);
        Bvlc6Message decoded = kSentinel;
        ASSERT_EQ(decode_bvlc6(octets, decoded), Bvlc6Status::Ok) << v.name;
        EXPECT_EQ(decoded, v.message) << v.name;
        // The function reported for the decoded message must be the function octet.
        EXPECT_EQ(bvlc6_function(decoded), octets[1]) << v.name;
        EXPECT_EQ(bvlc6_size(v.message), octets.size()) << v.name;
        // The leading octet must survive, showing that `encode_bvlc6` appends to the output rather
        // than replacing it.
        std::vector<std::uint8_t> encoded = {0x99};  // appended, not overwritten
        ASSERT_TRUE(encode_bvlc6(v.message, encoded)) << v.name;
        EXPECT_EQ(to_hex(encoded), "99 " + to_hex(octets)) << v.name;
    }
}

TEST(Bvlc6Codec, CutShortAtEveryOctetIsRefusedAndLeavesTheOutput) {
    for (const Vector& v : vectors()) {
        const std::vector<std::uint8_t> octets = hex(v.octets);
        for (std::size_t cut = 0; cut < octets.size(); ++cut) {
            const std::vector<std::uint8_t> prefix(octets.begin(), octets.begin() + cut);
            Bvlc6Message out = kSentinel;
            const Bvlc6Status expected =
                cut < kBvlc6Header ? Bvlc6Status::Short : Bvlc6Status::LengthMismatch;
            EXPECT_EQ(decode_bvlc6(prefix, out), expected) << v.name << " cut at " << cut;
            EXPECT_EQ(out, kSentinel) << v.name << " cut at " << cut;
        }
    }
}

TEST(Bvlc6Codec, CutShortWithTheLengthFieldToMatch) {
    // The length field agrees with the shortened datagram: the fixed fields must still be
    // there; past them a shorter NPDU or payload is a different, valid message.
    for (const Vector& v : vectors()) {
        const std::vector<std::uint8_t> octets = hex(v.octets);
        for (std::size_t cut = kBvlc6Header; cut < octets.size(); ++cut) {
            std::vector<std::uint8_t> prefix(octets.begin(), octets.begin() + cut);
            // The length field is rewritten to match the prefix. A single low octet is enough
            // because every vector is under 256 octets.
            prefix[2] = 0;
            prefix[3] = static_cast<std::uint8_t>(cut);
            Bvlc6Message out = kSentinel;
            const Bvlc6Status status = decode_bvlc6(prefix, out);
            // Example: Address-Resolution-ACK has fixed 10, so prefixes of 4 to 9 octets are
            // Truncated. Original-Broadcast-NPDU has fixed 7, so a 9-octet prefix decodes as the
            // same message with a 2-octet NPDU and re-encodes octet for octet.
            if (cut < v.fixed) {
                EXPECT_EQ(status, Bvlc6Status::Truncated) << v.name << " cut at " << cut;
                EXPECT_EQ(out, kSentinel) << v.name << " cut at " << cut;
            } else {
                ASSERT_EQ(status, Bvlc6Status::Ok) << v.name << " cut at " << cut;
                std::vector<std::uint8_t> again;
                ASSERT_TRUE(encode_bvlc6(out, again));
                EXPECT_EQ(again, prefix) << v.name << " cut at " << cut;
            }
        }
    }
}

TEST(Bvlc6Codec, RefusedByKind) {
    struct Case {
        const char* name;
        const char* octets;
        Bvlc6Status status;
    };
    // LengthMismatch means the field disagrees with the datagram size. ExtraOctets means they
    // agree but exceed a fixed-size function. Truncated means they agree but the fixed fields are
    // cut short. "length in the high octet" claims 0x0700 octets for a datagram of 7.
    const Case cases[] = {
        {"empty", "", Bvlc6Status::Short},
        {"three octets", "82 06 00", Bvlc6Status::Short},
        {"BACnet/IP (IPv4)", "81 0a 00 08 01 00 10 08", Bvlc6Status::NotBip6},
        {"BACnet/SC-like first octet", "00 06 00 07 40 00 01", Bvlc6Status::NotBip6},
        {"length beyond the datagram", "82 01 00 0f 40 00 01 00 00 2a 01 00 10 08",
         Bvlc6Status::LengthMismatch},
        {"length short of the datagram", "82 09 00 08 40 00 01 00 3c", Bvlc6Status::LengthMismatch},
        {"trailing octets past the length", "82 06 00 07 40 00 01 ee", Bvlc6Status::LengthMismatch},
        {"length zero", "82 06 00 00 40 00 01", Bvlc6Status::LengthMismatch},
        {"length below the header", "82 0d 00 03", Bvlc6Status::LengthMismatch},
        {"length in the high octet", "82 06 07 00 40 00 01", Bvlc6Status::LengthMismatch},
        {"Virtual-Address-Resolution with an extra octet", "82 06 00 08 40 00 01 ee",
         Bvlc6Status::ExtraOctets},
        {"BVLC-Result with an extra octet", "82 00 00 0a 40 00 01 00 00 00",
         Bvlc6Status::ExtraOctets},
        {"Address-Resolution with an NPDU behind", "82 03 00 0e 40 00 01 00 00 2a 01 00 10 08",
         Bvlc6Status::ExtraOctets},
        {"Address-Resolution-ACK, one octet short", "82 05 00 09 00 00 2a 40 00",
         Bvlc6Status::Truncated},
        {"Forwarded-NPDU, address cut", "82 08 00 0b 40 00 01 20 01 0d b8", Bvlc6Status::Truncated},
        {"Original-Broadcast-NPDU, VMAC cut", "82 02 00 06 40 00", Bvlc6Status::Truncated},
    };
    for (const Case& c : cases) {
        Bvlc6Message out = kSentinel;
        EXPECT_EQ(decode_bvlc6(hex(c.octets), out), c.status) << c.name;
        EXPECT_EQ(out, kSentinel) << c.name;
    }
}

// A Forwarded-NPDU of `total` octets with a length field to match.
std::vector<std::uint8_t> forwarded_of_size(std::size_t total) {
    // Header plus source VMAC. The length field is zeroed here and filled in after resizing.
    std::vector<std::uint8_t> d = hex("82 08 00 00 40 00 01");
    // Padding beyond the seven octets fills the carried address and then the NPDU, so any total of
    // at least 25 is a well-formed Forwarded-NPDU.
    d.resize(total, 0x01);
    // The total is written big-endian into octets 2 and 3, so sizes above 255 use both octets.
    d[2] = static_cast<std::uint8_t>(total >> 8);
    d[3] = static_cast<std::uint8_t>(total);
    return d;
}

TEST(Bvlc6Codec, LargestMessageBothWays) {
    struct Case {
        std::size_t total;
        Bvlc6Status status;
    };
    // The largest size is accepted and one more is refused, as is 0xFFFF, the largest value the
    // field can hold.
    const Case cases[] = {
        {kMaxBvlc6Message, Bvlc6Status::Ok},
        {kMaxBvlc6Message + 1, Bvlc6Status::TooLong},
        {0xFFFF, Bvlc6Status::TooLong},
    };
    for (const Case& c : cases) {
        Bvlc6Message out = kSentinel;
        EXPECT_EQ(decode_bvlc6(forwarded_of_size(c.total), out), c.status) << c.total;
    }

    struct Encode {
        Bvlc6Message message;
        bool fits;
    };
    // A Forwarded-NPDU with a kMaxBip6Npdu-octet NPDU fits, and one octet more does not. For
    // Original-Unicast, 10 fixed octets plus kMaxBvlc6Message − 10 is exactly the largest size.
    // The unknown case is 4 + kMaxBvlc6Message − 3, one octet too many.
    const Encode encodes[] = {
        {Bvlc6ForwardedNpdu{1, {}, std::vector<std::uint8_t>(kMaxBip6Npdu, 1)}, true},
        {Bvlc6ForwardedNpdu{1, {}, std::vector<std::uint8_t>(kMaxBip6Npdu + 1, 1)}, false},
        {Bvlc6OriginalUnicastNpdu{1, 2, std::vector<std::uint8_t>(kMaxBvlc6Message - 10, 1)}, true},
        {Bvlc6OriginalUnicastNpdu{1, 2, std::vector<std::uint8_t>(kMaxBvlc6Message - 9, 1)}, false},
        {Bvlc6Unknown{0x0d, std::vector<std::uint8_t>(kMaxBvlc6Message - 3, 1)}, false},
    };
    for (const Encode& e : encodes) {
        std::vector<std::uint8_t> out = {0x99};
        EXPECT_EQ(encode_bvlc6(e.message, out), e.fits) << bvlc6_size(e.message);
        if (e.fits) {
            EXPECT_EQ(out.size(), 1 + bvlc6_size(e.message));
        } else {
            // A refused encode leaves the earlier content alone, appending nothing at all.
            EXPECT_EQ(out, std::vector<std::uint8_t>{0x99});
        }
    }
}

TEST(Bip6Address, Text) {
    struct Case {
        const char* ip;
        std::uint16_t port;
        const char* text;
    };
    // Text is the bracketed address followed by the port. The address is in lower case, with a run
    // of zero groups compressed to `::`. In the 65535 case the first of two equal two-group runs
    // is the one compressed.
    const Case cases[] = {
        {"fe80::1", 47808, "[fe80::1]:47808"},
        {"FE80:0:0:0:0:0:0:1", 47808, "[fe80::1]:47808"},
        {"::", 0, "[::]:0"},
        {"2001:db8:0:1:1:1:1:1", 47809, "[2001:db8:0:1:1:1:1:1]:47809"},
        {"2001:db8:0:0:1:0:0:1", 65535, "[2001:db8::1:0:0:1]:65535"},
        {"ff05::bac0", 47808, "[ff05::bac0]:47808"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_string(addr(c.ip, c.port)), c.text) << c.ip;

    // Rejected inputs: empty text, an IPv4 literal, a zone suffix, brackets, a triple colon and
    // non-address text.
    for (const char* bad : {"", "10.0.0.1", "fe80::1%eth0", "[fe80::1]", "fe80:::1", "x"})
        EXPECT_FALSE(bip6_address(bad, 47808).has_value()) << bad;
}

}  // namespace
