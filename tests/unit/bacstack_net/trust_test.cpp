// Which packets the client believes, decided where they come in: an answer only by
// Original-Unicast from the address its request went to, for the service it asked; a
// Forwarded-NPDU only from the BBMD we are registered with, or by broadcast on our subnet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bacstack/memory_transport.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/who_is.hpp"
#include "hex.hpp"

using namespace bacstack;

namespace {

// Checks, at the point of arrival, which datagrams the Stack accepts, using hand-built B/IP frames
// sent from chosen hosts. frame() wraps an APDU in a plain NPDU under one of three BVLC functions
// and fills in the length last. Each Client binds device 1234 to kDevice, can register as a
// foreign device of kBbmd, and records which handler ran. A test sends a request so invoke id 1 is
// in flight, delivers one frame, and checks the record and whether the id came free. The last test
// calls acknowledges() directly on request and ack values.
const Endpoint kOwn{0x0A4E000A, 47808};        // 10.78.0.10
const Endpoint kBroadcast{0x0A4E00FF, 47808};  // 10.78.0.255
const Endpoint kDevice{0x0A4E000B, 47808};     // 10.78.0.11
const Endpoint kStranger{0x0A4E000D, 47808};   // 10.78.0.13, any other host
const Endpoint kBbmd{0x0A4F0002, 47808};       // 10.79.0.2

// BVLC function octets for the three framings these tests use.
enum class Bvlc : std::uint8_t { Unicast = 0x0A, Broadcast = 0x0B, Forwarded = 0x04 };

// BVLL + NPDU (no routing) + APDU; a Forwarded-NPDU names the device as original source.
std::vector<std::uint8_t> frame(Bvlc function, const std::vector<std::uint8_t>& apdu) {
    std::vector<std::uint8_t> f{0x81, static_cast<std::uint8_t>(function), 0, 0};
    // A Forwarded-NPDU carries six octets of original source between its header and the NPDU.
    if (function == Bvlc::Forwarded) {
        f.insert(f.end(), {0x0A, 0x4E, 0x00, 0x0B, 0xBA, 0xC0});
    }
    f.insert(f.end(), {0x01, 0x00});
    f.insert(f.end(), apdu.begin(), apdu.end());
    // The length is written last, high octet first, and counts the whole datagram: a three-octet
    // APDU gives 4 + 2 + 3 = 9 unforwarded, and 15 forwarded.
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    return f;
}

struct Client {
    // Built with no clock argument; none of these tests moves time.
    Stack stack;
    MemoryTransport* net;
    std::array<std::uint8_t, kReceiveBuffer> rx{};
    // Names of the answer handlers that ran, in order.
    std::vector<std::string> handled;
    // Device ids of the I-Ams that decoded.
    std::vector<std::uint32_t> i_ams;

    explicit Client(bool foreign) {
        auto t = std::make_unique<MemoryTransport>();
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, kBroadcast);
        stack.set_diagnostics([](std::string_view) {});
        // Being registered with kBbmd is what makes its Forwarded-NPDUs believable to a foreign
        // device in the tests below.
        if (foreign) stack.register_foreign_device(kBbmd, 60);
        stack.set_confirmed_ack_handler(service::kReadProperty, [this](auto, auto&, auto&) {
            handled.push_back("complex ack");
            return true;
        });
        stack.set_confirmed_simple_ack_handler(
            service::kWriteProperty,
            [this](auto&, std::uint8_t) { handled.push_back("simple ack"); });
        // Error handlers for both services, so a misdirected error would still be recorded.
        for (std::uint8_t s : {service::kReadProperty, service::kWriteProperty}) {
            stack.set_error_handler(
                s, [this](auto&, auto, auto, auto) { handled.push_back("error"); });
        }
        stack.set_reject_handler([this](auto&, auto, auto) { handled.push_back("reject"); });
        stack.set_abort_handler([this](auto&, auto, auto, auto) { handled.push_back("abort"); });
        stack.set_unconfirmed_handler(service::kIAm, [this](auto s, auto&) {
            IAm i_am;
            if (decode_i_am(s, i_am)) i_ams.push_back(i_am.device_id);
        });
        // Every request in these tests goes to 1234 at kDevice.
        stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    }
    void deliver(const std::vector<std::uint8_t>& datagram, Endpoint from, bool via_broadcast) {
        net->queue(from, datagram, via_broadcast);
        Address src;
        // The result is ignored; the tests judge only by what the handlers recorded.
        stack.receive_and_handle(src, rx, 0);
    }
};

TEST(Trust, AnAnswerIsTakenOnlyByUnicastFromWhereItsRequestWent) {
    struct Kind {
        const char* name;
        std::vector<std::uint8_t> apdu;  // answer to invoke id 1 of a ReadProperty
    };
    const Kind kinds[] = {
        {"complex ack", hex("30 01 0c 0c 00 80 00 01 19 55 3e 44 41 ac 00 00 3f")},
        {"error", hex("50 01 0c 91 02 91 20")},
        {"reject", hex("60 01 09")},
        {"abort", hex("71 01 0a")},
    };
    struct Route {
        const char* name;
        Bvlc bvlc;
        Endpoint from;
        bool via_broadcast;
        bool foreign;  // we are a foreign device of kBbmd
        bool taken;
    };
    // Only the two unicasts from kDevice are taken; even our own BBMD cannot forward an answer.
    const Route routes[] = {
        {"unicast from the device", Bvlc::Unicast, kDevice, false, false, true},
        {"unicast from the device, foreign device", Bvlc::Unicast, kDevice, false, true, true},
        {"unicast from another host", Bvlc::Unicast, kStranger, false, false, false},
        {"broadcast from the device", Bvlc::Broadcast, kDevice, true, false, false},
        {"forwarded by another host", Bvlc::Forwarded, kStranger, false, false, false},
        {"forwarded by another host, foreign device", Bvlc::Forwarded, kStranger, false, true,
         false},
        {"forwarded by broadcast on our subnet", Bvlc::Forwarded, kStranger, true, false, false},
        {"forwarded by our BBMD", Bvlc::Forwarded, kBbmd, false, true, false},
    };
    // 32 combinations, each on a fresh client with invoke id 1 in flight.
    for (const Route& r : routes) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(r.name) + " / " + k.name);
            Client cl(r.foreign);
            ASSERT_EQ(cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll), 1);
            cl.deliver(frame(r.bvlc, k.apdu), r.from, r.via_broadcast);
            EXPECT_EQ(cl.handled,
                      r.taken ? std::vector<std::string>{k.name} : std::vector<std::string>{});
            // A taken answer frees the id, and a refused one leaves it in use.
            EXPECT_EQ(cl.stack.invoke_id_free(1), r.taken);
        }
    }
}

TEST(Trust, AnAcknowledgementOfAnotherServiceIsNotTheAnswer) {
    struct Case {
        const char* name;
        bool write;  // the request in flight is a WriteProperty, else a ReadProperty
        const char* apdu;
        const char* handled;  // empty: not taken
    };
    // Every answer names invoke id 1; the first four carry another service, and only the last two
    // match the request.
    const Case cases[] = {
        {"simple ack of a write for a read", false, "20 01 0f", ""},
        {"complex ack of ReadPropertyMultiple for a read", false,
         "30 01 0e 0c 00 80 00 01 1e 29 55 4e 44 41 ac 00 00 4f 1f", ""},
        {"error of a write for a read", false, "50 01 0f 91 02 91 28", ""},
        {"complex ack of a read for a write", true,
         "30 01 0c 0c 00 80 00 01 19 55 3e 44 41 ac 00 00 3f", ""},
        {"simple ack of the write", true, "20 01 0f", "simple ack"},
        {"error of the read", false, "50 01 0c 91 02 91 20", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl(false);
        const std::vector<std::uint8_t> value = hex("44 41 ac 00 00");
        const std::uint8_t id =
            c.write ? cl.stack.send_write_property(1234, 2, 1, 85, value, 16, kArrayAll)
                    : cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll);
        ASSERT_EQ(id, 1);
        cl.deliver(frame(Bvlc::Unicast, hex(c.apdu)), kDevice, false);
        // An empty `handled` string marks a case that must not be taken.
        const bool taken = *c.handled != '\0';
        EXPECT_EQ(cl.handled,
                  taken ? std::vector<std::string>{c.handled} : std::vector<std::string>{});
        EXPECT_EQ(cl.stack.invoke_id_free(1), taken);
    }
}

TEST(Trust, AHandlerThatRefusesAnAcknowledgementKeepsTheRequestWaiting) {
    Client cl(false);
    // Replaces the recording handler with one that declines every ack.
    cl.stack.set_confirmed_ack_handler(service::kReadProperty,
                                       [](auto, auto&, auto&) { return false; });
    ASSERT_EQ(cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll), 1);
    cl.deliver(frame(Bvlc::Unicast, hex("30 01 0c 0c 00 80 00 02 19 55 3e 44 41 ac 00 00 3f")),
               kDevice, false);
    EXPECT_FALSE(cl.stack.invoke_id_free(1));
    // Still awaited from the device, as if nothing had arrived.
    EXPECT_TRUE(cl.stack.tsm().awaits(1, Address::ipv4(kDevice.ip, kDevice.port)));
}

TEST(Trust, AForwardedNpduIsBelievedOnlyFromOurBbmdOrByBroadcastOnOurSubnet) {
    // An I-Am of device 1234 forwarded with the device's address as original source.
    const auto i_am = frame(Bvlc::Forwarded, hex("10 00 c4 02 00 04 d2 22 05 c4 91 03 21 e7"));
    struct Case {
        const char* name;
        bool foreign;
        Endpoint from;
        bool via_broadcast;
        bool believed;
    };
    // A plain node believes a forward only by broadcast; a foreign device only by unicast from its
    // own BBMD.
    const Case cases[] = {
        {"plain node, by broadcast", false, kBbmd, true, true},
        {"plain node, unicast from a BBMD elsewhere", false, kBbmd, false, false},
        {"plain node, unicast from another host", false, kStranger, false, false},
        {"foreign device, from its BBMD", true, kBbmd, false, true},
        {"foreign device, from another host", true, kStranger, false, false},
        {"foreign device, by broadcast from another host", true, kStranger, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl(c.foreign);
        cl.deliver(i_am, c.from, c.via_broadcast);
        EXPECT_EQ(cl.i_ams,
                  c.believed ? std::vector<std::uint32_t>{1234} : std::vector<std::uint32_t>{});
    }
}

TEST(Trust, AReadPropertyAckAnswersOnlyTheObjectAndPropertyAskedFor) {
    struct Case {
        const char* name;
        ReadPropertyRequest request;
        ReadPropertyAck ack;
        bool answers;
    };
    const ReadPropertyRequest av1 = read_property_request(2, 1, 85, kArrayAll);
    // Builds an ack for an object type, instance, property and optional array index.
    const auto ack = [](std::uint16_t type, std::uint32_t instance, std::uint32_t property,
                        std::uint32_t index = kArrayAll) {
        ReadPropertyAck a;
        a.object = ObjectId{type, instance};
        a.property = property;
        a.array_index = index;
        return a;
    };
    // Any differing field refuses, as does one element when the whole array was asked for; the
    // wildcard instance matches only in the case named for the wildcard device.
    const Case cases[] = {
        {"the same", av1, ack(2, 1, 85), true},
        {"another instance", av1, ack(2, 2, 85), false},
        {"another type", av1, ack(0, 1, 85), false},
        {"another property", av1, ack(2, 1, 77), false},
        {"one element of it", av1, ack(2, 1, 85, 1), false},
        {"any device for the wildcard device", read_property_request(8, 0x3FFFFF, 76, 0),
         ack(8, 1234, 76, 0), true},
        {"the wildcard instance of another type", read_property_request(2, 0x3FFFFF, 85, kArrayAll),
         ack(2, 1, 85), false},
    };
    for (const Case& c : cases) EXPECT_EQ(acknowledges(c.ack, c.request), c.answers) << c.name;
}

}  // namespace
