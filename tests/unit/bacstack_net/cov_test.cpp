// Change of value: SubscribeCOV and the COV notifications against octets worked out by
// hand, the notification decoder against malformed and truncated input, and both through
// the stack: the subscription as a transaction, notifications with how they came, the
// Simple-ACK the caller sends for a confirmed one, and the Reject they get without a handler.
#include "bacstack/cov.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bacstack/apdu.hpp"
#include "bacstack/memory_transport.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/transactions.hpp"
#include "bacstack/who_is.hpp"
#include "hex.hpp"

using namespace bacstack;

namespace {

// The address is one 32-bit value with its octets in order from the high end, so 0x0A4E000A is
// 10.78.0.10. Port 47808 is 0xBAC0, the octets ba c0 that frame() writes after the device's
// address in a Forwarded-NPDU.
const Endpoint kOwn{0x0A4E000A, 47808};        // 10.78.0.10
const Endpoint kBroadcast{0x0A4E00FF, 47808};  // 10.78.0.255
const Endpoint kDevice{0x0A4E000B, 47808};     // 10.78.0.11
const Endpoint kRouter{0x0A4E000C, 47808};     // 10.78.0.12
// It is only ever the sender of a Forwarded-NPDU, and the notification it carries must still be
// attributed to kDevice.
const Endpoint kBbmd{0x0A4E000D, 47808};       // 10.78.0.13, a BBMD of our subnet

// Flattens a notification into one line so a case can compare the whole decode at once, and so a
// comparison with untouched() notices a change to any field, the value list included. The array
// index appears only when it is not kArrayAll, the priority only when present, and each value as
// the raw octets the decoder kept.
std::string describe(const CovNotification& n) {
    std::string s = "process " + std::to_string(n.process_id) + " device " +
                    std::to_string(n.device) + " object " + std::to_string(n.object.type) + "," +
                    std::to_string(n.object.instance) + " remaining " +
                    std::to_string(n.time_remaining_s);
    for (const CovValue& v : n.values) {
        s += " | " + std::to_string(v.property);
        if (v.array_index != kArrayAll) s += "[" + std::to_string(v.array_index) + "]";
        s += " = " + to_hex(v.value);
        if (v.priority) s += " @" + std::to_string(*v.priority);
    }
    return s;
}

// --- SubscribeCOV ---------------------------------------------------------------------------

// Service data derived from 13.14.1 and 20.2:
//   09 01              [0] length 1 (0000 1 001): subscriber process 1
//   1c 00 80 00 01     [1] length 4 (0001 1 100): analog-value (2) << 22 | 1
//   29 00              [2] length 1 (0010 1 001): BOOLEAN false in one content octet
//   3a 01 2c           [3] length 2 (0011 1 010): lifetime 300 s
constexpr const char* kSubscribeService = "09 01 1c 00 80 00 01 29 00 3a 01 2c";

// The expected octets follow the same scheme as kSubscribeService. The widest instance 4194303 is
// 0x3FFFFF and analog-value 2 << 22 is 0x00800000, so together they give 00 bf ff ff. A process id
// above 255 needs four octets, so its tag becomes 0c, and lifetime 0 still takes one octet (39
// 00). The last case shows that only the low 10 bits of the type and 22 of the instance are kept:
// 1026 becomes 2 and 4194305 becomes 1, giving the same 00 80 00 01 as the first case.
TEST(SubscribeCov, EncodesToHandDerivedOctets) {
    struct Case {
        const char* name;
        CovSubscription s;
        const char* octets;
    };
    const Case cases[] = {
        {"analog-value 1 for 300 s", {1, ObjectId{2, 1}, false, 300}, kSubscribeService},
        {"widest process id and instance, confirmed",
         {4294967295u, ObjectId{2, 4194303}, true, 300},
         "0c ff ff ff ff 1c 00 bf ff ff 29 01 3a 01 2c"},
        {"process 0, indefinite lifetime",
         {0, ObjectId{0, 0}, false, 0},
         "09 00 1c 00 00 00 00 29 00 39 00"},
        {"widest lifetime, widest type",
         {7, ObjectId{1023, 4194303}, true, 4294967295u},
         "09 07 1c ff ff ff ff 29 01 3c ff ff ff ff"},
        {"type and instance cut to their widths",
         {7, ObjectId{1024 + 2, 4194304 + 1}, false, 60},
         "09 07 1c 00 80 00 01 29 00 39 3c"},
    };
    for (const Case& c : cases) {
        // A fresh buffer per case, so the octets of an earlier case never come before this one's.
        std::vector<std::uint8_t> out;
        Writer w(out);
        encode_subscribe_cov(w, c.s);
        EXPECT_EQ(to_hex(out), c.octets) << c.name;
    }
}

// --- notification ---------------------------------------------------------------------------

// Service data derived from 13.6/13.7, 21 and 20.2:
//   09 01              [0] subscriber process 1
//   1c 02 00 04 d2     [1] device (8) << 22 | 1234 = 0x020004d2
//   2c 00 80 00 01     [2] analog-value,1
//   3a 01 27           [3] time remaining 295 s
//   4e                 opening [4] (0100 1 110): listOfValues
//     09 55            [0] present-value (85)
//     2e 44 42 91 00 00 2f
//                      opening [2], REAL (0100 0 100) 72.5 = 0x42910000, closing [2]
//     09 6f            [0] status-flags (111)
//     2e 82 04 00 2f   BIT STRING (1000 0 010) of 4 bits, all clear
//   4f                 closing [4]
constexpr const char* kNotification =
    "09 01 1c 02 00 04 d2 2c 00 80 00 01 3a 01 27"
    " 4e 09 55 2e 44 42 91 00 00 2f 09 6f 2e 82 04 00 2f 4f";
// The REAL keeps its application tag octet 44 and the bit string its 82. The decoder stores each
// value as the encoded octets between opening and closing [2] rather than interpreting them.
constexpr const char* kNotificationDescribed =
    "process 1 device 1234 object 2,1 remaining 295 | 85 = 44 42 91 00 00 | 111 = 82 04 00";

// What a failed decode must leave as it was.
CovNotification untouched() {
    // Every field, the value list too, is filled with values that differ from anything the inputs
    // here decode to. A decode that writes any field before it fails therefore changes
    // describe()'s output.
    CovNotification n;
    n.process_id = 77;
    n.device = 77;
    n.object = ObjectId{7, 7};
    n.time_remaining_s = 77;
    n.values.push_back(CovValue{7, 7, {0x21, 0x07}, 7});
    return n;
}

TEST(CovNotification, DecodesHandDerivedOctets) {
    CovNotification n;
    // Decoding must succeed before any field is read, hence ASSERT rather than EXPECT.
    ASSERT_TRUE(decode_cov_notification(hex(kNotification), n));
    EXPECT_EQ(n.process_id, 1u);
    EXPECT_EQ(n.device, 1234u);
    EXPECT_EQ(n.object, (ObjectId{2, 1}));
    EXPECT_EQ(n.time_remaining_s, 295u);
    ASSERT_EQ(n.values.size(), 2u);
    EXPECT_EQ(n.values[0].property, 85u);
    EXPECT_EQ(n.values[0].array_index, kArrayAll);
    EXPECT_EQ(to_hex(n.values[0].value), "44 42 91 00 00");
    EXPECT_FALSE(n.values[0].priority.has_value());
    EXPECT_EQ(n.values[1].property, 111u);
    EXPECT_EQ(to_hex(n.values[1].value), "82 04 00");
    EXPECT_EQ(describe(n), kNotificationDescribed);

    // Encoding the decoded result must reproduce the input octet for octet. The encoder writes the
    // fields in the decoder's order and each value's kept octets unchanged.
    std::vector<std::uint8_t> again;
    Writer w(again);
    encode_cov_notification(w, n);
    EXPECT_EQ(to_hex(again), kNotification);
}

// The notification up to its list; each case adds the list.
constexpr const char* kHead = "09 01 1c 02 00 04 d2 2c 00 80 00 01 3a 01 27 ";
constexpr const char* kHeadDescribed = "process 1 device 1234 object 2,1 remaining 295";

// Each case decodes and then re-encodes. For example, 4e 09 57 19 08 2e ... 2f 39 08 4f is
// property 87 with array index [1] 8, then the value, then priority [3] 8, described as 87[8] ...
// @8. The deepest case opens eight constructed tags inside the value and decodes, while the
// malformed set shows that nine fail. In 65 05, application tag 6 carries its length 5 in the next
// octet.
TEST(CovNotification, BoundaryFormsThatDecode) {
    struct Case {
        const char* name;
        std::string octets;
        std::string described;
    };
    const std::string nine_values = [] {
        std::string s;
        // Each entry is property 85 with the one-octet value 00 between opening and closing [2].
        for (int i = 0; i < 9; ++i) s += "09 55 2e 00 2f ";
        return s;
    }();
    const Case cases[] = {
        {"array index and priority",
         std::string(kHead) + "4e 09 57 19 08 2e 44 42 91 00 00 2f 39 08 4f",
         std::string(kHeadDescribed) + " | 87[8] = 44 42 91 00 00 @8"},
        {"priorities 1 and 16, index 0",
         std::string(kHead) + "4e 09 55 2e 00 2f 39 01 09 57 19 00 2e 00 2f 39 10 4f",
         std::string(kHeadDescribed) + " | 85 = 00 @1 | 87[0] = 00 @16"},
        {"widest array index and property",
         std::string(kHead) + "4e 0c ff ff ff ff 1c ff ff ff fe 2e 21 01 2f 4f",
         std::string(kHeadDescribed) + " | 4294967295[4294967294] = 21 01"},
        {"empty list", std::string(kHead) + "4e 4f", kHeadDescribed},
        {"empty value", std::string(kHead) + "4e 09 55 2e 2f 4f",
         std::string(kHeadDescribed) + " | 85 = "},
        {"boolean, whose value is in its tag", std::string(kHead) + "4e 09 55 2e 11 2f 4f",
         std::string(kHeadDescribed) + " | 85 = 11"},
        {"constructed value eight levels deep",
         std::string(kHead) +
             "4e 09 55 2e 0e 1e 3e 4e 5e 6e 7e 8e 21 01 8f 7f 6f 5f 4f 3f 1f 0f 2f 4f",
         std::string(kHeadDescribed) +
             " | 85 = 0e 1e 3e 4e 5e 6e 7e 8e 21 01 8f 7f 6f 5f 4f 3f 1f 0f"},
        {"extended length inside the value",
         std::string(kHead) + "4e 09 55 2e 65 05 01 02 03 04 05 2f 4f",
         std::string(kHeadDescribed) + " | 85 = 65 05 01 02 03 04 05"},
        {"widest process id, device 4194303, time remaining 0",
         "0c ff ff ff ff 1c 02 3f ff ff 2c 00 80 00 01 39 00 4e 4f",
         "process 4294967295 device 4194303 object 2,1 remaining 0"},
        {"nine values", std::string(kHead) + "4e " + nine_values + "4f",
         [] {
             std::string s = kHeadDescribed;
             for (int i = 0; i < 9; ++i) s += " | 85 = 00";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        CovNotification n;
        // ASSERT, so the first case that fails to decode stops the run before describe() reads its
        // result.
        ASSERT_TRUE(decode_cov_notification(hex(c.octets), n)) << c.name;
        EXPECT_EQ(describe(n), c.described) << c.name;
        std::vector<std::uint8_t> again;
        Writer w(again);
        encode_cov_notification(w, n);
        // Both sides go through to_hex, so the spacing in the case text does not affect the
        // comparison.
        EXPECT_EQ(to_hex(again), to_hex(hex(c.octets))) << c.name;
    }
}

// With kMaxCovValues entries the list decodes and every entry is kept. One entry more makes the
// whole decode fail rather than truncate, and the output stays as it was.
TEST(CovNotification, MaxCovValuesDecodeOneMoreFails) {
    // Builds a notification whose list holds the given number of property-85 entries, each with a
    // one-octet value.
    auto list = [](std::size_t values) {
        std::string s = std::string(kHead) + "4e ";
        for (std::size_t i = 0; i < values; ++i) s += "09 55 2e 00 2f ";
        return hex(s + "4f");
    };
    CovNotification n;
    ASSERT_TRUE(decode_cov_notification(list(kMaxCovValues), n));
    EXPECT_EQ(n.values.size(), kMaxCovValues);
    CovNotification out = untouched();
    EXPECT_FALSE(decode_cov_notification(list(kMaxCovValues + 1), out));
    EXPECT_EQ(describe(out), describe(untouched()));
}

// Every case must fail and leave the output as it was filled. In 1c 00 80 04 d2, 0x008004d2 >> 22
// is type 2, not device 8, and 02 40 04 d2 gives type 9. In 0d 05 01 00 00 00 00, the 01 followed
// by four zero octets is a 33-bit number where 32 bits are allowed. 65 20 claims 32 content octets
// where only two follow. Priorities must lie in 1 to 16, so 0 and 17 (0x11) fail. The last two
// cases show the decoder must end exactly at the closing [4].
TEST(CovNotification, MalformedNotificationsFailAndLeaveOutputAlone) {
    struct Case {
        const char* name;
        std::string octets;
    };
    const std::string head = kHead;
    const std::string value = "09 55 2e 44 42 91 00 00 2f ";
    const Case cases[] = {
        // empty and missing parts
        {"empty", ""},
        {"no list", head},
        {"no time remaining", "09 01 1c 02 00 04 d2 2c 00 80 00 01 4e 4f"},
        {"no process id", "1c 02 00 04 d2 2c 00 80 00 01 3a 01 27 4e 4f"},
        {"list not closed", head + "4e " + value},
        {"value not closed", head + "4e 09 55 2e 44 42 91 00 00 4f"},
        {"no value", head + "4e 09 55 4f"},
        {"no property", head + "4e 2e 44 42 91 00 00 2f 4f"},
        // wrong tag numbers and classes
        {"process id under tag 1", "19 01 1c 02 00 04 d2 2c 00 80 00 01 3a 01 27 4e 4f"},
        {"process id application-tagged", "21 01 1c 02 00 04 d2 2c 00 80 00 01 3a 01 27 4e 4f"},
        {"object under tag 3", "09 01 1c 02 00 04 d2 3c 00 80 00 01 3a 01 27 4e 4f"},
        {"list opened as tag 5", head + "5e " + value + "5f"},
        {"list closed as tag 5", head + "4e " + value + "5f"},
        {"property application-tagged", head + "4e 91 55 2e 44 42 91 00 00 2f 4f"},
        {"value opened as tag 3", head + "4e 09 55 3e 44 42 91 00 00 3f 4f"},
        {"value closed as tag 3", head + "4e 09 55 2e 44 42 91 00 00 3f 4f"},
        {"array index after the value", head + "4e 09 55 2e 44 42 91 00 00 2f 19 01 4f"},
        {"priority under tag 4", head + "4e 09 55 2e 44 42 91 00 00 2f 49 08 4f"},
        // identifiers
        {"initiating object an analog-value", "09 01 1c 00 80 04 d2 2c 00 80 00 01 3a 01 27 4e 4f"},
        {"initiating object of type 9", "09 01 1c 02 40 04 d2 2c 00 80 00 01 3a 01 27 4e 4f"},
        {"device identifier of 3 octets", "09 01 1b 02 00 04 2c 00 80 00 01 3a 01 27 4e 4f"},
        // overlong fields
        {"process id of 33 bits",
         "0d 05 01 00 00 00 00 1c 02 00 04 d2 2c 00 80 00 01 3a 01 27 4e 4f"},
        {"time remaining of 33 bits",
         "09 01 1c 02 00 04 d2 2c 00 80 00 01 3d 05 01 00 00 00 00 4e 4f"},
        {"property of 5 octets", head + "4e 0d 05 00 00 00 00 55 2e 00 2f 4f"},
        {"array index of 33 bits", head + "4e 09 55 1d 05 01 00 00 00 00 2e 00 2f 4f"},
        {"value length beyond the data", head + "4e 09 55 2e 65 20 01 02 2f 4f"},
        // priorities
        {"priority 0", head + "4e 09 55 2e 00 2f 39 00 4f"},
        {"priority 17", head + "4e 09 55 2e 00 2f 39 11 4f"},
        // constructed data inside the value
        {"nine levels deep", head + "4e 09 55 2e 0e 1e 3e 4e 5e 6e 7e 8e 9e 21 01 9f 8f 7f 6f 5f "
                                    "4f 3f 1f 0f 2f 4f"},
        {"unpaired inside the value", head + "4e 09 55 2e 0e 21 01 1f 2f 4f"},
        {"opened inside, never closed", head + "4e 09 55 2e 0e 21 01 2f 4f"},
        // what follows the list
        {"a trailing octet", std::string(kNotification) + " 00"},
        {"a second list", std::string(kNotification) + " 4e 4f"},
    };
    for (const Case& c : cases) {
        // A fresh filled copy per case, so a partial write in one case cannot hide in the next.
        CovNotification out = untouched();
        EXPECT_FALSE(decode_cov_notification(hex(c.octets), out)) << c.name;
        EXPECT_EQ(describe(out), describe(untouched())) << c.name;
    }
}

// Every proper prefix must fail, since any cut at least drops the final closing [4]. A cut at 0
// covers empty input, and after each attempt the output must still match untouched().
TEST(CovNotification, TruncatedAtEveryOctetFails) {
    const auto data = hex(kNotification);
    for (std::size_t n = 0; n < data.size(); ++n) {
        CovNotification out = untouched();
        EXPECT_FALSE(decode_cov_notification(std::span(data).first(n), out)) << "cut at " << n;
        EXPECT_EQ(describe(out), describe(untouched())) << "cut at " << n;
    }
}

// --- through the stack ---------------------------------------------------------------------

struct Client {
    // The stack reads the time only through the lambda below. Nothing here moves it, so it stays
    // at the clock's epoch.
    std::chrono::steady_clock::time_point now{};
    // The lambda captures this, so a copy of a Client would still read the original's now. now is
    // declared first so that it is constructed before stack.
    Stack stack{[this] { return now; }};
    // Points into the transport handed to the stack in the constructor. It is kept to queue
    // incoming datagrams and to read what the stack sent.
    MemoryTransport* net;
    std::array<std::uint8_t, kReceiveBuffer> rx{};

    Client() {
        // The raw pointer is taken before the unique_ptr is moved into the stack, after which t is
        // empty.
        auto t = std::make_unique<MemoryTransport>();
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, kBroadcast);
        // Discards the diagnostic text so that runs stay quiet.
        stack.set_diagnostics([](std::string_view) {});
    }
    // Binds device 1234, with max APDU 1476, to kDevice. send_subscribe_cov needs this binding
    // before it sends anything.
    void bind() { stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port)); }
    // Queues one datagram and runs it through receive and the NPDU handler.
    bool deliver(const std::vector<std::uint8_t>& datagram, Endpoint from = kDevice,
                 bool via_broadcast = false) {
        // via_broadcast marks the datagram as received by broadcast. The broadcast cases below
        // rely on it, including the confirmed request that must be dropped.
        net->queue(from, datagram, via_broadcast);
        Address src;
        return stack.receive_and_handle(src, rx, 0);
    }
    // at() makes a missing datagram fail with an exception instead of reading past the end.
    std::string sent(std::size_t i) const { return to_hex(net->sent.at(i).bytes); }
};

// BVLC function codes: 0x0A is Original-Unicast-NPDU, 0x0B is Original-Broadcast-NPDU and 0x04 is
// Forwarded-NPDU.
enum class Bvlc : std::uint8_t { Unicast = 0x0A, Broadcast = 0x0B, Forwarded = 0x04 };

// BVLL + NPDU + APDU; a Forwarded-NPDU names the device as its original source; `snet`
// and `sadr` make it come from behind a router.
std::vector<std::uint8_t> frame(const std::string& apdu, Bvlc function = Bvlc::Unicast,
                                std::optional<std::uint16_t> snet = std::nullopt,
                                const std::vector<std::uint8_t>& sadr = {}) {
    // Type 0x81, the function, and two length octets that are filled in once the frame is
    // complete.
    std::vector<std::uint8_t> f{0x81, static_cast<std::uint8_t>(function), 0, 0};
    if (function == Bvlc::Forwarded) f.insert(f.end(), {0x0A, 0x4E, 0x00, 0x0B, 0xBA, 0xC0});
    // NPDU version 1 with control 0: no routing information and no reply expected.
    f.insert(f.end(), {0x01, 0x00});
    if (snet) {
        // Control bit 0x08 announces SNET, SLEN and SADR, which follow in that order with the net
        // written big-endian.
        f.back() = 0x08;  // SNET/SLEN/SADR present
        f.push_back(static_cast<std::uint8_t>(*snet >> 8));
        f.push_back(static_cast<std::uint8_t>(*snet));
        f.push_back(static_cast<std::uint8_t>(sadr.size()));
        f.insert(f.end(), sadr.begin(), sadr.end());
    }
    const auto body = hex(apdu);
    f.insert(f.end(), body.begin(), body.end());
    // The BVLL length covers the whole frame, header included. The unicast SubscribeCOV below is 4
    // + 2 + 4 + 12 = 22 octets, written 00 16.
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    return f;
}

std::string unconfirmed_notification(const std::string& service = kNotification) {
    // PDU type 1 (unconfirmed request) with service choice 2 for an unconfirmed COV notification.
    return "10 02 " + service;
}
// Confirmed request header: no segmentation, max APDU 1476, invoke id 7, service 1.
std::string confirmed_notification(const std::string& service = kNotification) {
    return "00 05 07 01 " + service;
}

// What the handler was called with, the notification already flattened by describe().
struct Seen {
    std::string notification;
    Address src;
    Arrival arrival = Arrival::Unicast;
    std::optional<std::uint8_t> invoke_id;
};

// While the device is unbound, send_subscribe_cov returns 0 and sends nothing. Once it is bound,
// one datagram goes to kDevice, and the transaction state machine awaits invoke id 1 from that
// address for SubscribeCOV.
TEST(CovStack, SubscribeCovGoesOutOnlyOnceTheDeviceIsBound) {
    Client cl;
    const CovSubscription s{1, ObjectId{2, 1}, false, 300};
    EXPECT_EQ(cl.stack.send_subscribe_cov(1234, s), 0) << "not bound";
    EXPECT_TRUE(cl.net->sent.empty());
    cl.bind();
    ASSERT_EQ(cl.stack.send_subscribe_cov(1234, s), 1);
    ASSERT_EQ(cl.net->sent.size(), 1u);
    EXPECT_EQ(cl.net->sent[0].peer, kDevice);
    // Original-Unicast, NPCI expecting a reply (01 04), then 00 05 01 05: confirmed
    // request, max APDU 1476, invoke id 1, SubscribeCOV.
    EXPECT_EQ(cl.sent(0), std::string("81 0a 00 16 01 04 00 05 01 05 ") + kSubscribeService);
    EXPECT_TRUE(
        cl.stack.tsm().awaits(1, Address::ipv4(kDevice.ip, kDevice.port), service::kSubscribeCov));
}

// For each answer to invoke id 1, the transaction ends with the matching outcome and frees the
// invoke id. Each case has its own Client and table, so no binding or pending request carries
// over. The Who-Is is sent as a global broadcast: NPCI 01 20 ff ff 00 ff means destination
// present, DNET 0xFFFF, DLEN 0 and hop count 255, and 0a 04 d2 1a 04 d2 set both limits to 1234.
TEST(CovStack, TransactionBindsSubscribesAndEndsWithTheDevicesAnswer) {
    struct Case {
        const char* name;
        const char* answer;  // to invoke id 1
        Outcome outcome;
    };
    const Case cases[] = {
        {"simple ack", "20 01 05", ending::SimpleAck{}},
        // object (1), unknown-object (31)
        {"error", "50 01 05 91 01 91 1f", ending::Error{1, 31}},
        {"reject", "60 01 09", ending::Reject{9}},
        {"abort", "71 01 05", ending::Abort{5, true}},  // from the server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        // Bindings come only from an I-Am, bound to the address it came from; the transaction has
        // no other way to learn where 1234 is.
        cl.stack.set_unconfirmed_handler(service::kIAm, [&](auto service, const Address& src) {
            IAm i_am;
            if (decode_i_am(service, i_am))
                cl.stack.add_binding(i_am.device_id, i_am.max_apdu, src);
        });
        using std::chrono::milliseconds;
        TransactionTable table(cl.stack,
                               {milliseconds(3000), milliseconds(0), 100, 3000, milliseconds(100)},
                               [&] { return cl.now; });
        const CovSubscription s{1, ObjectId{2, 1}, false, 300};
        table.start(1234, service::kSubscribeCov,
                    [&] { return cl.stack.send_subscribe_cov(1234, s); });
        // Unbound: a Who-Is for exactly 1234 goes out, and no request yet.
        ASSERT_EQ(cl.net->sent.size(), 1u);
        EXPECT_EQ(cl.sent(0), "81 0b 00 12 01 20 ff ff 00 ff 10 08 0a 04 d2 1a 04 d2");
        // Without an I-Am, advancing sends neither the request nor a second Who-Is.
        table.advance();
        EXPECT_EQ(cl.net->sent.size(), 1u);
        // I-Am of 1234: max APDU 1476, no segmentation, vendor 0.
        ASSERT_TRUE(cl.deliver(frame("10 00 c4 02 00 04 d2 22 05 c4 91 03 21 00", Bvlc::Broadcast),
                               kDevice, true));
        // Now that the device is bound, advance sends the request, and it carries invoke id 1 just
        // as in the unbound test.
        table.advance();
        ASSERT_EQ(cl.net->sent.size(), 2u);
        EXPECT_EQ(cl.sent(1), std::string("81 0a 00 16 01 04 00 05 01 05 ") + kSubscribeService);

        // The Simple-ACK of another service is not this request's answer.
        ASSERT_TRUE(cl.deliver(frame("20 01 0f")));
        table.advance();
        std::vector<Transaction> ended;
        table.take_ended(ended);
        EXPECT_TRUE(ended.empty());
        EXPECT_EQ(cl.stack.dispatcher().unmatched_answers(), 1u);

        ASSERT_TRUE(cl.deliver(frame(c.answer)));
        table.advance();
        table.take_ended(ended);
        ASSERT_EQ(ended.size(), 1u);
        const Transaction& t = ended[0];
        EXPECT_EQ(t.service, service::kSubscribeCov);
        EXPECT_EQ(t.target, Address::ipv4(kDevice.ip, kDevice.port));
        // The variant index decides the kind of ending, and the fields are compared only for the
        // kinds that carry them. Abort 71 is PDU type 7 with the server bit set, hence server is
        // true.
        ASSERT_EQ(t.outcome.index(), c.outcome.index()) << outcome_name(t.outcome);
        if (const auto* e = std::get_if<ending::Error>(&t.outcome)) {
            EXPECT_EQ(e->error_class, std::get<ending::Error>(c.outcome).error_class);
            EXPECT_EQ(e->error_code, std::get<ending::Error>(c.outcome).error_code);
        }
        if (const auto* r = std::get_if<ending::Reject>(&t.outcome)) {
            EXPECT_EQ(r->reason, std::get<ending::Reject>(c.outcome).reason);
        }
        if (const auto* a = std::get_if<ending::Abort>(&t.outcome)) {
            EXPECT_EQ(a->reason, std::get<ending::Abort>(c.outcome).reason);
            EXPECT_EQ(a->server, std::get<ending::Abort>(c.outcome).server);
        }
        // Once the transaction has ended, invoke id 1 is free again and the table holds nothing.
        EXPECT_TRUE(cl.stack.invoke_id_free(1));
        EXPECT_TRUE(table.empty());
    }
}

// Each datagram either reaches the handler once, or not at all. The handler receives the source
// address, how the datagram arrived, and the invoke id of a confirmed one. In no case does the
// stack itself send anything.
TEST(CovStack, NotificationsReachTheHandlerWithHowTheyCame) {
    const Address device = Address::ipv4(kDevice.ip, kDevice.port);
    // A routed source is the router's IP together with remote network 5 and the device's six-octet
    // address behind it. It is built to match what the stack reports in the routed case.
    Address routed = Address::ipv4(kRouter.ip, kRouter.port);
    const std::vector<std::uint8_t> sadr = {0x7f, 0x00, 0x00, 0x01, 0xba, 0xc1};
    routed.net = 5;
    routed.len = static_cast<std::uint8_t>(sadr.size());
    std::copy(sadr.begin(), sadr.end(), routed.adr.begin());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        Endpoint from;
        bool via_broadcast;
        std::optional<Seen> seen;
    };
    // In 08 05 07 00 01 01 the first octet sets the segmented bit, followed by sequence number 0
    // and window 1; such a request reaches no handler.
    const Case cases[] = {
        {"unconfirmed by unicast", frame(unconfirmed_notification()), kDevice, false,
         Seen{kNotificationDescribed, device, Arrival::Unicast, std::nullopt}},
        {"unconfirmed by broadcast", frame(unconfirmed_notification(), Bvlc::Broadcast), kDevice,
         true, Seen{kNotificationDescribed, device, Arrival::Broadcast, std::nullopt}},
        // The BBMD writes the device's address inside; the handler is told it was forwarded.
        {"unconfirmed, forwarded", frame(unconfirmed_notification(), Bvlc::Forwarded), kBbmd, true,
         Seen{kNotificationDescribed, device, Arrival::Forwarded, std::nullopt}},
        {"unconfirmed from behind a router",
         frame(unconfirmed_notification(), Bvlc::Unicast, 5, sadr), kRouter, false,
         Seen{kNotificationDescribed, routed, Arrival::Unicast, std::nullopt}},
        {"confirmed by unicast", frame(confirmed_notification()), kDevice, false,
         Seen{kNotificationDescribed, device, Arrival::Unicast, 7}},
        {"unconfirmed, malformed", frame(unconfirmed_notification("09 01 4e 4f")), kDevice, false,
         std::nullopt},
        {"confirmed, malformed", frame(confirmed_notification(std::string(kNotification) + " 00")),
         kDevice, false, std::nullopt},
        {"confirmed, segmented", frame("08 05 07 00 01 01 " + std::string(kNotification)), kDevice,
         false, std::nullopt},
        // The data link drops a confirmed request that did not come by unicast.
        {"confirmed by broadcast", frame(confirmed_notification(), Bvlc::Broadcast), kDevice, true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        std::vector<Seen> seen;
        cl.stack.set_cov_notification_handler([&](const CovNotification& n, const Address& src,
                                                  Arrival arrival,
                                                  std::optional<std::uint8_t> invoke_id) {
            seen.push_back(Seen{describe(n), src, arrival, invoke_id});
        });
        // The result of deliver is ignored here, because dropped datagrams are part of the cases.
        cl.deliver(c.datagram, c.from, c.via_broadcast);
        ASSERT_EQ(seen.size(), c.seen ? 1u : 0u);
        if (c.seen) {
            EXPECT_EQ(seen[0].notification, c.seen->notification);
            EXPECT_EQ(to_string(seen[0].src), to_string(c.seen->src));
            EXPECT_EQ(seen[0].arrival, c.seen->arrival);
            EXPECT_EQ(seen[0].invoke_id, c.seen->invoke_id);
        }
        EXPECT_TRUE(cl.net->sent.empty()) << "the stack answers nothing by itself";
    }
}

// The handler answers with send_simple_ack to the src it was given. For the routed device, the
// reply goes back to the router with DNET 5, DLEN 6, the device's address and hop count 255. That
// makes 4 + 2 + 2 + 1 + 6 + 1 + 3 = 19 octets, written 00 13.
TEST(CovStack, ConfirmedNotificationIsAnsweredByTheHandlersSimpleAck) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        Endpoint from;
        const char* ack;  // what goes back to `from`
    };
    const std::vector<std::uint8_t> sadr = {0x7f, 0x00, 0x00, 0x01, 0xba, 0xc1};
    const Case cases[] = {
        // NPCI not expecting a reply (01 00), Simple-ACK (20), invoke id 7, service 1.
        {"local device", frame(confirmed_notification()), kDevice, "81 0a 00 09 01 00 20 07 01"},
        // Back through the router: DNET 5, DLEN 6, DADR, hop count 255.
        {"device behind a router", frame(confirmed_notification(), Bvlc::Unicast, 5, sadr), kRouter,
         "81 0a 00 13 01 20 00 05 06 7f 00 00 01 ba c1 ff 20 07 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        int result = 0;
        cl.stack.set_cov_notification_handler([&](const CovNotification&, const Address& src,
                                                  Arrival arrival,
                                                  std::optional<std::uint8_t> invoke_id) {
            // A fatal assertion inside the lambda returns only from the lambda. result then stays
            // 0, and the comparison below fails as well.
            ASSERT_EQ(arrival, Arrival::Unicast);
            ASSERT_TRUE(invoke_id.has_value());
            result = cl.stack.send_simple_ack(src, *invoke_id, service::kConfirmedCovNotification);
        });
        ASSERT_TRUE(cl.deliver(c.datagram, c.from));
        ASSERT_EQ(cl.net->sent.size(), 1u);
        EXPECT_EQ(cl.net->sent[0].peer, c.from);
        EXPECT_EQ(cl.sent(0), c.ack);
        // send_simple_ack returns the count of octets it sent after the BVLL header, that is, NPCI
        // plus APDU.
        EXPECT_EQ(result, static_cast<int>(cl.net->sent[0].bytes.size() - kBvlcHeader));
    }
}

TEST(CovStack, SimpleAckWithoutADataLinkFails) {
    // The Stack has no data link attached, so it refuses to send and returns -1.
    Stack stack;
    EXPECT_EQ(stack.send_simple_ack(Address::ipv4(kDevice.ip, kDevice.port), 7,
                                    service::kConfirmedCovNotification),
              -1);
}

TEST(CovStack, WithoutAHandlerNotificationsGoWhereTheyWentBefore) {
    // A transaction out to the device: a confirmed request the table does not serve gets
    // a Reject (unrecognized service), and an unconfirmed one reaches only a handler set
    // for its service.
    Client cl;
    cl.bind();
    using std::chrono::milliseconds;
    TransactionTable table(cl.stack,
                           {milliseconds(3000), milliseconds(0), 100, 3000, milliseconds(100)},
                           [&] { return cl.now; });
    // The pending ReadProperty keeps invoke id 1 busy while the notifications come in. At the end
    // it must still be waiting, so neither a Reject nor a notification ended it.
    table.start(1234, service::kReadProperty,
                [&] { return cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll); });
    table.advance();
    ASSERT_EQ(cl.net->sent.size(), 1u);
    int unconfirmed = 0;
    cl.stack.set_unconfirmed_handler(service::kUnconfirmedCovNotification,
                                     [&](auto, const Address&) { ++unconfirmed; });
    // A Reject (60) to invoke id 7 with reason 9, under an NPCI expecting no reply; its BVLL
    // length is 9.
    const char* reject = "81 0a 00 09 01 00 60 07 09";

    ASSERT_TRUE(cl.deliver(frame(confirmed_notification())));
    ASSERT_EQ(cl.net->sent.size(), 2u);
    EXPECT_EQ(cl.sent(1), reject);
    ASSERT_TRUE(cl.deliver(frame(unconfirmed_notification())));
    EXPECT_EQ(unconfirmed, 1);

    // With a handler neither goes there.
    int notified = 0;
    // Once set, the COV handler takes both kinds: the unconfirmed handler is not called and no
    // Reject goes out.
    cl.stack.set_cov_notification_handler([&](auto&, auto&, auto, auto) { ++notified; });
    ASSERT_TRUE(cl.deliver(frame(confirmed_notification())));
    ASSERT_TRUE(cl.deliver(frame(unconfirmed_notification())));
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(unconfirmed, 1);
    EXPECT_EQ(cl.net->sent.size(), 2u) << "no Reject while the handler takes them";

    // Handed back: as before.
    cl.stack.set_cov_notification_handler({});
    ASSERT_TRUE(cl.deliver(frame(confirmed_notification())));
    ASSERT_EQ(cl.net->sent.size(), 3u);
    EXPECT_EQ(cl.sent(2), reject);
    ASSERT_TRUE(cl.deliver(frame(unconfirmed_notification())));
    EXPECT_EQ(unconfirmed, 2);
    EXPECT_EQ(notified, 2);

    table.advance();
    std::vector<Transaction> ended;
    table.take_ended(ended);
    EXPECT_TRUE(ended.empty()) << "the read is still waiting for its answer";
}

TEST(CovStack, HandlerMayReplaceItselfWhileItRuns) {
    Client cl;
    int calls = 0;
    // The handler clears itself on its first call. The second notification finds no handler and,
    // with no unconfirmed handler set, is still accepted by deliver but counted by no one.
    cl.stack.set_cov_notification_handler([&](auto&, auto&, auto, auto) {
        ++calls;
        cl.stack.set_cov_notification_handler({});
    });
    ASSERT_TRUE(cl.deliver(frame(unconfirmed_notification())));
    ASSERT_TRUE(cl.deliver(frame(unconfirmed_notification())));
    EXPECT_EQ(calls, 1);
}

}  // namespace
