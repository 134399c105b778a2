// The client as the engine drives it, over the in-memory network: handlers, invoke-id
// release, routing, Who-Is answers and the transaction wait with stepped time.
#include "bacstack/stack.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>

#include "bacstack/memory_transport.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/reject.hpp"
#include "bacstack/transactions.hpp"
#include "bacstack/who_is.hpp"
#include "hex.hpp"
#include "outcome/transaction.hpp"

using namespace bacstack;

namespace {

// Drives Stack through a MemoryTransport one datagram at a time, and checks what its handlers see
// and when invoke ids come free. Each test builds a fresh Client, which owns the Stack, keeps a
// raw pointer to the transport it handed over, and steps a fake clock by hand. deliver() queues a
// hex datagram and pump() runs one receive. The dispatch and routing tests register handlers, send
// a request so an invoke id is in flight, then feed answers; the Who-Is, cache and diagnostics
// tests move `now` across rate and expiry limits. The transaction-wait tests swap in a clock
// driven by the transport's waited time, so resends land at exact milliseconds.
const Endpoint kOwn{0x0A4E000A, 47808};
const Endpoint kBroadcast{0x0A4E00FF, 47808};
const Endpoint kDevice{0x0A4E000B, 47808};
const Endpoint kRouter{0x0A4E000C, 47808};

struct Client {
    // Time the Stack sees; only tests move it, so rate limits and expiries are crossed exactly.
    std::chrono::steady_clock::time_point now{};
    // Declared after `now` because members initialize in declaration order; the lambda reads `now`
    // through `this` on every call.
    Stack stack{[this] { return now; }};
    // Non-owning: the Stack owns the transport after attach_datalink, and this pointer lets tests
    // queue input and inspect what was sent.
    MemoryTransport* net;
    // Every diagnostic text the Stack emits, in order, for tests that count them.
    std::vector<std::string> diagnostics;
    // Receive buffer reused by every pump().
    std::array<std::uint8_t, kReceiveBuffer> rx{};

    Client() {
        auto t = std::make_unique<MemoryTransport>();
        // The raw pointer is taken before the move, because `t` is empty afterwards.
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, kBroadcast);
        stack.set_diagnostics([this](std::string_view m) { diagnostics.emplace_back(m); });
    }
    // Queues one datagram and runs it through receive and the NPDU handler.
    void deliver(const std::string& datagram, Endpoint from = kDevice, bool via_broadcast = false) {
        // The spaced hex is turned into bytes before queuing; `via_broadcast` marks the datagram
        // as having arrived on the broadcast address.
        net->queue(from, hex(datagram), via_broadcast);
        pump();
    }
    // One pass of a waiting loop.
    bool pump(unsigned wait_ms = 0) {
        // A new sender record on each pass, so nothing from an earlier datagram carries over.
        Address src;
        // Tests that have just queued a datagram assert that this returns true.
        return stack.receive_and_handle(src, rx, wait_ms);
    }
    // at() throws when fewer than i+1 datagrams were sent, failing the test instead of reading
    // past the end.
    std::string sent(std::size_t i) const { return to_hex(net->sent.at(i).bytes); }
};

TEST(Dispatch, AnswersReachTheirHandlerAndReleaseTheInvokeIdAfterIt) {
    struct Case {
        const char* name;
        const char* apdu;  // answer to invoke id 1
        const char* expect;
    };
    // The last case's error is cut short, so no handler fires, yet the transaction must still end.
    const Case cases[] = {
        {"complex ack", "30 01 0c 0c 00 80 00 01 19 55 3e 44 41 ac 00 00 3f",
         "ack 85 44 41 ac 00 00"},
        {"error", "50 01 0c 91 02 91 20", "error 2 32"},
        {"reject", "60 01 09", "reject 9"},
        {"abort from the server", "71 01 0a", "abort 10 server"},
        {"abort from a client", "70 01 04", "abort 4 client"},
        {"unreadable error still ends it", "50 01 0c 91", ""},
    };
    for (const Case& c : cases) {
        // A fresh client per case, so invoke id 1 is the first id handed out each time.
        Client cl;
        cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
        const std::uint8_t id = cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll);
        ASSERT_EQ(id, 1);
        std::string seen;
        // Starts true, so the ordering check fails unless the handler itself saw the id still
        // taken.
        bool free_inside = true;
        cl.stack.set_confirmed_ack_handler(
            service::kReadProperty, [&](auto service, const Address& src, auto& d) {
                ReadPropertyAck ack;
                // Returning true takes the acknowledgement; the Trust test with a refusing handler
                // shows that false keeps the request waiting.
                if (!decode_read_property_ack(service, ack)) {
                    ADD_FAILURE() << "undecodable ACK";
                    return true;
                }
                seen = "ack " + std::to_string(ack.property) + " " +
                       to_hex({ack.application_data.begin(), ack.application_data.end()});
                EXPECT_EQ(src, Address::ipv4(kDevice.ip, kDevice.port));
                EXPECT_EQ(d.invoke_id, 1);
                // Sampled inside the handler: the id must still be in use here and come free only
                // after the handler returns.
                free_inside = cl.stack.invoke_id_free(id);
                return true;
            });
        cl.stack.set_error_handler(
            service::kReadProperty,
            [&](const Address&, std::uint8_t, std::uint32_t cls, std::uint32_t code) {
                seen = "error " + std::to_string(cls) + " " + std::to_string(code);
                free_inside = cl.stack.invoke_id_free(id);
            });
        cl.stack.set_reject_handler([&](const Address&, std::uint8_t, std::uint8_t reason) {
            seen = "reject " + std::to_string(reason);
            free_inside = cl.stack.invoke_id_free(id);
        });
        cl.stack.set_abort_handler(
            [&](const Address&, std::uint8_t, std::uint8_t reason, bool server) {
                seen = "abort " + std::to_string(reason) + (server ? " server" : " client");
                free_inside = cl.stack.invoke_id_free(id);
            });
        const auto apdu = hex(c.apdu);
        // Four BVLL octets plus a two-octet NPDU, hence a length of 6 + APDU size; for example the
        // three-octet reject gives 9.
        std::vector<std::uint8_t> frame = {
            0x81, 0x0a, 0x00, static_cast<std::uint8_t>(6 + apdu.size()), 0x01, 0x00};
        frame.insert(frame.end(), apdu.begin(), apdu.end());
        cl.deliver(to_hex(frame));
        EXPECT_EQ(seen, c.expect) << c.name;
        // Skipped for the unreadable case: no handler runs, so `free_inside` keeps its initial
        // true.
        if (*c.expect) {
            EXPECT_FALSE(free_inside) << "handler runs before the release: " << c.name;
        }
        // Whatever the PDU, and even when it could not be decoded, the id is released by the end.
        EXPECT_TRUE(cl.stack.invoke_id_free(id)) << c.name;
    }
}

TEST(Dispatch, SimpleAckEndsOnlyServicesAcknowledgedThatWay) {
    Client cl;
    cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    const std::uint8_t value[] = {0x91, 0x01};
    // Sent first, so the write holds invoke id 1 and the read holds 2.
    const std::uint8_t write = cl.stack.send_write_property(1234, 4, 2, 85, value, 16, kArrayAll);
    const std::uint8_t read = cl.stack.send_read_property(1234, 4, 2, 85, kArrayAll);
    int acks = 0;
    cl.stack.set_confirmed_simple_ack_handler(service::kWriteProperty,
                                              [&](const Address&, std::uint8_t id) {
                                                  EXPECT_EQ(id, write);
                                                  ++acks;
                                              });
    cl.deliver("81 0a 00 09 01 00 20 02 0c");  // a Simple-ACK "for ReadProperty": meaningless
    // The mismatched acknowledgement leaves the read pending.
    EXPECT_FALSE(cl.stack.invoke_id_free(read));
    cl.deliver("81 0a 00 09 01 00 20 01 0f");
    EXPECT_EQ(acks, 1);
    EXPECT_TRUE(cl.stack.invoke_id_free(write));
}

// A B/IP datagram carrying `apdu` from a plain node, or, with `snet`, relayed by a router
// from SNET/SADR.
std::vector<std::uint8_t> answer_frame(const std::vector<std::uint8_t>& apdu,
                                       std::optional<std::uint16_t> snet = std::nullopt,
                                       const std::vector<std::uint8_t>& sadr = {}) {
    // Plain NPDU header; its second octet is replaced when a source network is given.
    std::vector<std::uint8_t> npdu = {0x01, 0x00};
    if (snet) {
        npdu[1] = 0x08;  // SNET/SLEN/SADR present
        // SNET goes high octet first; network 5 gives 00 05.
        npdu.push_back(static_cast<std::uint8_t>(*snet >> 8));
        npdu.push_back(static_cast<std::uint8_t>(*snet));
        // SLEN is the SADR length, 6 for the addresses used here.
        npdu.push_back(static_cast<std::uint8_t>(sadr.size()));
        npdu.insert(npdu.end(), sadr.begin(), sadr.end());
    }
    // The length counts the four BVLL octets plus NPDU and APDU: a plain three-octet ack gives 4 +
    // 2 + 3 = 9, and a routed one with a six-octet SADR gives 4 + 11 + 3 = 18.
    std::vector<std::uint8_t> f = {0x81, 0x0a, 0x00,
                                   static_cast<std::uint8_t>(4 + npdu.size() + apdu.size())};
    f.insert(f.end(), npdu.begin(), npdu.end());
    f.insert(f.end(), apdu.begin(), apdu.end());
    return f;
}

TEST(Dispatch, AnswersAreTakenOnlyFromThePeerAwaitedWithTheirInvokeId) {
    // Two transactions in flight: invoke id 1 to device 1234 (local, or behind the router
    // on network 5), invoke id 2 to device 4321 on another host. An answer ends a
    // transaction only when it carries that transaction's id AND comes from exactly the
    // address the request went to; anything else runs no handler and frees nothing.
    const Endpoint stranger{0x0A4E000E, 47808};
    // The two SADRs differ only in their last octet, so a match has to compare the whole address.
    const std::vector<std::uint8_t> sadr = {0x7f, 0x00, 0x00, 0x01, 0xba, 0xc1};
    const std::vector<std::uint8_t> other_sadr = {0x7f, 0x00, 0x00, 0x01, 0xba, 0xc2};
    struct Kind {
        const char* name;
        bool write;                      // the request is a WriteProperty (else ReadProperty)
        std::vector<std::uint8_t> apdu;  // octet 1, the invoke id, is filled in
    };
    // Five answer kinds, each tried against every case below; only the simple ack needs a
    // WriteProperty in flight.
    const Kind kinds[] = {
        {"simple ack", true, {0x20, 0, 0x0f}},
        {"complex ack",
         false,
         {0x30, 0, 0x0c, 0x0c, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3e, 0x21, 0x05, 0x3f}},
        {"error", false, {0x50, 0, 0x0c, 0x91, 0x02, 0x91, 0x20}},
        {"reject", false, {0x60, 0, 0x09}},
        {"abort", false, {0x71, 0, 0x0a}},
    };
    struct Case {
        const char* name;
        bool routed;  // device 1234 sits behind the router
        Endpoint from;
        std::optional<std::uint16_t> snet;
        // Points at one of the two SADR vectors above; null in unrouted cases, where answer_frame
        // ignores the SADR.
        const std::vector<std::uint8_t>* sadr;
        std::uint8_t invoke_id;
        bool taken;
    };
    // Each case changes one thing from a matching answer: the sender host, the invoke id, the
    // SADR, the SNET, or the router answering for itself.
    const Case cases[] = {
        {"right peer, right id", false, kDevice, std::nullopt, nullptr, 1, true},
        {"another host, same id", false, stranger, std::nullopt, nullptr, 1, false},
        {"right peer, the other transaction's id", false, kDevice, std::nullopt, nullptr, 2, false},
        {"right peer, an id nobody awaits", false, kDevice, std::nullopt, nullptr, 99, false},
        {"routed peer, right SADR", true, kRouter, 5, &sadr, 1, true},
        {"routed peer, another SADR", true, kRouter, 5, &other_sadr, 1, false},
        {"same SADR on another network", true, kRouter, 6, &sadr, 1, false},
        {"the router itself", true, kRouter, std::nullopt, nullptr, 1, false},
    };
    for (const Kind& k : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            Client cl;
            // A routed device is reached at the router's IP with the shared port, plus network 5
            // and the SADR.
            Address target = Address::ipv4(c.routed ? kRouter.ip : kDevice.ip, kDevice.port);
            if (c.routed) {
                target.net = 5;
                target.len = static_cast<std::uint8_t>(sadr.size());
                // Copies into the fixed `adr` array; `len` says how many of its octets count.
                std::copy(sadr.begin(), sadr.end(), target.adr.begin());
            }
            const Address other = Address::ipv4(stranger.ip, stranger.port);
            cl.stack.add_binding(1234, 1476, target);
            // The second transaction goes to the stranger, which also sends in the "another host"
            // case, so a host awaited under another id still cannot end transaction 1.
            cl.stack.add_binding(4321, 1476, other);
            const std::uint8_t value[] = {0x21, 0x05};
            // On a fresh client either request takes invoke id 1; the ReadProperty to 4321 then
            // takes 2.
            const std::uint8_t id =
                k.write ? cl.stack.send_write_property(1234, 2, 1, 85, value, 16, kArrayAll)
                        : cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll);
            ASSERT_EQ(id, 1);
            ASSERT_EQ(cl.stack.send_read_property(4321, 2, 1, 85, kArrayAll), 2);

            std::vector<std::string> calls;
            // Records the kind, invoke id and source, so a taken answer's full sender is checked.
            auto note = [&](const char* what, const Address& src, std::uint8_t invoke_id) {
                calls.push_back(std::string(what) + " " + std::to_string(invoke_id) + " from " +
                                to_string(src));
            };
            cl.stack.set_confirmed_simple_ack_handler(
                service::kWriteProperty,
                [&](const Address& src, std::uint8_t i) { note("simple ack", src, i); });
            cl.stack.set_confirmed_ack_handler(service::kReadProperty,
                                               [&](auto, const Address& src, auto& d) {
                                                   note("complex ack", src, d.invoke_id);
                                                   return true;
                                               });
            cl.stack.set_error_handler(
                service::kReadProperty,
                [&](const Address& src, std::uint8_t i, auto, auto) { note("error", src, i); });
            cl.stack.set_reject_handler(
                [&](const Address& src, std::uint8_t i, auto) { note("reject", src, i); });
            cl.stack.set_abort_handler(
                [&](const Address& src, std::uint8_t i, auto, auto) { note("abort", src, i); });

            auto apdu = k.apdu;
            // Writes the case's invoke id into octet 1 of this copy of the APDU.
            apdu.at(1) = c.invoke_id;
            // With no SNET the SADR argument has no effect, so the default `sadr` is passed.
            cl.net->queue(c.from, answer_frame(apdu, c.snet, c.sadr ? *c.sadr : sadr));
            ASSERT_TRUE(cl.pump());

            if (c.taken) {
                // The source handed to the handler equals the bound target, SNET and SADR
                // included.
                EXPECT_EQ(calls, std::vector<std::string>{std::string(k.name) + " 1 from " +
                                                          to_string(target)});
                EXPECT_TRUE(cl.stack.invoke_id_free(id));
            } else {
                // The streamed front() is evaluated only when the check fails, which needs a
                // non-empty vector.
                EXPECT_TRUE(calls.empty()) << calls.front();
                // Not taken means still awaited from the same target and not marked failed.
                EXPECT_TRUE(cl.stack.tsm().awaits(id, target)) << "the transaction goes on";
                EXPECT_FALSE(cl.stack.invoke_id_failed(id));
            }
            EXPECT_TRUE(cl.stack.tsm().awaits(2, other)) << "the other transaction is untouched";
        }
    }
}

TEST(Dispatch, ConfirmedRequestsToUs) {
    Client cl;
    std::vector<std::string> seen;
    // Called for a confirmed request whose service has no registered handler, with the service
    // data and the request's header fields.
    cl.stack.set_unrecognized_service_handler(
        [&](auto service, const Address& src, const ConfirmedServiceData& d) {
            seen.push_back("unrecognized " + std::to_string(d.service_choice) + " id " +
                           std::to_string(d.invoke_id) + " from " + to_string(src) + " data " +
                           to_hex({service.begin(), service.end()}));
        });
    // Registered by service number; only the second delivery reaches it.
    cl.stack.set_confirmed_handler(20, [&](auto, const Address&, const ConfirmedServiceData& d) {
        seen.push_back("reinitialize id " + std::to_string(d.invoke_id));
    });
    cl.deliver("81 0a 00 11 01 04 00 05 07 0c 0c 02 00 00 01 19 4d");  // ReadProperty, no handler
    cl.deliver("81 0a 00 0c 01 04 00 05 08 14 09 00", kRouter);  // reinitialize-device, handled
    cl.deliver("81 0a 00 0e 01 04 08 05 09 00 04 0c 0c 02", kDevice);  // segmented: dropped
    cl.deliver("81 0b 00 11 01 04 00 05 0a 0c 0c 02 00 00 01 19 4d", kDevice,
               true);  // by broadcast: dropped
    // The segmented and broadcast requests are dropped without any call.
    ASSERT_EQ(seen.size(), 2u);
    // The source prints as kDevice, the default sender of deliver(); invoke ids 7 and 8 come from
    // the requests themselves.
    EXPECT_EQ(seen[0], "unrecognized 12 id 7 from 10.78.0.11:47808 data 0c 02 00 00 01 19 4d");
    EXPECT_EQ(seen[1], "reinitialize id 8");
}

TEST(Dispatch, NetworkLayerMessagesAndOtherNetworksAreIgnored) {
    Client cl;
    int i_ams = 0;
    // Counts every I-Am that reaches the application layer.
    cl.stack.set_unconfirmed_handler(service::kIAm, [&](auto, auto&) { ++i_ams; });
    // One I-Am APDU appended to different NPDU headers below.
    const std::string i_am = "10 00 c4 02 00 04 d2 22 05 c4 91 03 21 00";
    cl.deliver("81 0a 00 09 01 80 01 00 05");        // I-Am-Router-To-Network
    cl.deliver("81 0a 00 0b 01 80 80 01 04 00 05");  // proprietary network message
    cl.deliver("81 0b 00 18 01 20 00 07 00 ff " + i_am, kDevice, true);  // for network 7
    // Neither network-layer message nor the one for network 7 reached the handler.
    EXPECT_EQ(i_ams, 0);
    cl.deliver("81 0b 00 18 01 20 ff ff 00 ff " + i_am, kDevice, true);  // global broadcast
    cl.deliver("81 0b 00 14 01 00 " + i_am, kDevice, true);
    // The global broadcast and the plain I-Am both count.
    EXPECT_EQ(i_ams, 2);
}

TEST(WhoIs, OurInstanceAnswersWhenInRange) {
    struct Case {
        const char* who_is;  // service data
        bool answered;
    };
    // The empty case bounds no range; the rest bound it, and only ranges covering our instance are
    // answered.
    const Case cases[] = {
        {"", true},
        {"09 00 1b 3f ff ff", true},
        {"0b 3f ff ff 1b 3f ff ff", true},
        {"09 00 1b 3f ff fe", false},
        {"0a 04 d2 1a 04 d2", false},
        {"09 05", false},  // malformed: not answered
    };
    for (const Case& c : cases) {
        Client cl;
        // who_is_handler() supplies the Stack's own answering logic, and it answers only once it
        // is registered for Who-Is.
        cl.stack.set_unconfirmed_handler(service::kWhoIs, cl.stack.who_is_handler());
        const auto data = hex(c.who_is);
        // Length is 8 + data: four BVLL, two NPDU and two APDU header octets, so the empty case
        // gives 8.
        std::vector<std::uint8_t> frame = {
            0x81, 0x0b, 0x00, static_cast<std::uint8_t>(8 + data.size()), 0x01, 0x00, 0x10, 0x08};
        frame.insert(frame.end(), data.begin(), data.end());
        cl.deliver(to_hex(frame), kDevice, true);
        // One I-Am when answered, and nothing for an out-of-range or malformed request.
        ASSERT_EQ(cl.net->sent.size(), c.answered ? 1u : 0u) << c.who_is;
        if (c.answered) {
            // The answer is the same bytes in every answered case.
            EXPECT_EQ(cl.sent(0),
                      "81 0b 00 18 01 20 ff ff 00 ff 10 00 c4 02 3f ff ff 22 05 c4 91 03 21 00");
        }
    }
}

// Our I-Am is a broadcast: a flood of Who-Is must not turn into a flood of broadcasts.
TEST(WhoIs, AFloodIsAnsweredAtMostOnceASecondPerAskerAndFourTimesASecondInAll) {
    using namespace std::chrono_literals;
    Client cl;
    cl.stack.set_unconfirmed_handler(service::kWhoIs, cl.stack.who_is_handler());
    const std::string who_is = "81 0b 00 08 01 00 10 08";
    // asker(k) is 0x0A4E0100 + k, so asker(1) and asker(10) to asker(49) are distinct hosts.
    const auto asker = [](std::uint32_t k) { return Endpoint{0x0A4E0100 + k, 47808}; };
    // One host, 1,000 Who-Is over two seconds: once a second.
    for (int i = 0; i < 1000; ++i) {
        cl.deliver(who_is, asker(1), true);
        cl.now += 2ms;
    }
    EXPECT_EQ(cl.net->sent.size(), 2u);
    // Forty hosts within a second, each asking once: every 250 ms at most.
    cl.now += 5s;
    cl.net->sent.clear();
    // 40 × 25 ms is 1000 ms; one answer per 250 ms allows those at 0, 250, 500 and 750 ms, so
    // four.
    for (std::uint32_t k = 0; k < 40; ++k) {
        cl.deliver(who_is, asker(10 + k), true);
        cl.now += 25ms;
    }
    EXPECT_EQ(cl.net->sent.size(), 4u);
    // A quiet asker is answered at once.
    cl.now += 2s;
    cl.net->sent.clear();
    cl.deliver(who_is, asker(1), true);
    EXPECT_EQ(cl.net->sent.size(), 1u);
}

TEST(Routing, RoutedIAmBindsTheRemoteAddressAndRequestsCarryIt) {
    Client cl;
    std::optional<Address> from;
    // Binds whatever source the I-Am came from, SNET and SADR included.
    cl.stack.set_unconfirmed_handler(service::kIAm, [&](auto service, const Address& src) {
        IAm i_am;
        ASSERT_TRUE(decode_i_am(service, i_am));
        cl.stack.add_binding(i_am.device_id, i_am.max_apdu, src);
        from = src;
    });
    // I-Am of device 5005 on network 5 (SADR 7f 00 00 01 ba c1), relayed by the router.
    cl.deliver(
        "81 0b 00 1d 01 08 00 05 06 7f 00 00 01 ba c1 10 00 c4 02 00 13 8d 22 01 e0 91 03 21 07",
        kRouter, true);
    ASSERT_TRUE(from.has_value());
    // The router's B/IP address followed by network 5 and the SADR.
    EXPECT_EQ(to_string(*from), "10.78.0.12:47808/5:7F000001BAC1");
    unsigned max_apdu = 0;
    Address bound;
    // bind_request reads the binding back together with its max APDU.
    ASSERT_TRUE(cl.stack.bind_request(5005, max_apdu, bound));
    EXPECT_EQ(max_apdu, 480u);
    EXPECT_EQ(bound, *from);
    // The first request on this client takes invoke id 1.
    ASSERT_EQ(cl.stack.send_read_property(5005, 8, 5005, 77, kArrayAll), 1);
    // The request goes to the router, with the remote device named in the NPDU.
    EXPECT_EQ(cl.net->sent.back().peer, kRouter);
    EXPECT_EQ(cl.sent(0),
              "81 0a 00 1b 01 24 00 05 06 7f 00 00 01 ba c1 ff 00 05 01 0c 0c 02 00 13 8d 19 4d");

    // The answer comes back through the router with the same SNET/SADR and matches the binding.
    std::optional<Address> answered_by;
    // Registered after the request; the handler only has to be in place when the answer arrives.
    cl.stack.set_confirmed_ack_handler(service::kReadProperty,
                                       [&](auto, const Address& src, auto&) {
                                           answered_by = src;
                                           return true;
                                       });
    cl.deliver(
        "81 0a 00 1e 01 08 00 05 06 7f 00 00 01 ba c1 30 01 0c 0c 02 00 13 8d 19 4d 3e 75 01 00 3f",
        kRouter);
    ASSERT_TRUE(answered_by.has_value());
    // The answer's source equals the binding exactly, which is what lets it end the transaction.
    EXPECT_EQ(*answered_by, bound);
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(Routing, SourceWithoutSnetLosesAnyEarlierRouting) {
    // The caller's sender record is reused from packet to packet.
    Client cl;
    // Stale routing on a reused record: network 5 and one SADR octet.
    Address src = Address::ipv4(kRouter.ip, kRouter.port);
    src.net = 5;
    src.len = 1;
    // An NPDU whose control octet names no source network.
    const auto pdu = hex("01 00 10 08");
    // Called directly, without a BVLL header, on the reused record.
    cl.stack.npdu_handler(src, pdu, Arrival::Unicast);
    EXPECT_EQ(src.net, 0);
    EXPECT_EQ(src.len, 0);
}

// The engine's transaction wait on a clock that moves only by the waits of receives that
// found nothing, as a real link would have slept; NowMs is a plain function, hence the
// global. A wait that never ended would run the clock past any sensible limit.
const MemoryTransport* clocked_link = nullptr;
// 600000 ms is ten minutes of simulated waiting; the throw unwinds out of run_transaction and
// fails the test.
std::int64_t link_clock() {
    const auto now = static_cast<std::int64_t>(clocked_link->waited_ms);
    if (now > 600000) throw std::runtime_error("the wait did not end");
    return now;
}

// Passed to TransactionTable in this order, all in milliseconds.
struct Timings {
    std::int64_t bind_timeout_ms, tsm_step_after_ms;
    std::uint16_t tsm_step_ms, apdu_timeout_ms;
    unsigned receive_wait_ms;
};

// A ReadProperty of analog-value 1's present-value from device 1234, through the wait.
// `sends` gets the clock of every datagram put on the wire.
Transaction wait_for_read(Client& cl, const Timings& timings, std::vector<std::int64_t>& sends,
                          const std::function<void()>& after_send = {}) {
    // Set before any send, because on_send calls link_clock.
    clocked_link = cl.net;
    // Any answering hook the test installed is kept and still runs after the send time is
    // recorded.
    auto answer = std::move(cl.net->on_send);
    // Captures `sends` by reference, so the hook must be removed before the caller's vector goes
    // away.
    cl.net->on_send = [&sends, answer](const MemoryTransport::Datagram& d) {
        sends.push_back(link_clock());
        if (answer) answer(d);
    };
    using std::chrono::milliseconds;
    TransactionTable table(
        cl.stack,
        {milliseconds(timings.bind_timeout_ms), milliseconds(timings.tsm_step_after_ms),
         timings.tsm_step_ms, timings.apdu_timeout_ms, milliseconds(timings.receive_wait_ms)},
        [] { return std::chrono::steady_clock::time_point(milliseconds(link_clock())); });
    // run_transaction calls the lambda to send and waits on the invoke id it returns.
    Transaction t = outcome::run_transaction(cl.stack, table, 1234, service::kReadProperty, [&] {
        const std::uint8_t id = cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll);
        // Runs right after the first send returns, before any wait, so a test can change the link
        // between the first send and the resends.
        if (after_send) after_send();
        return id;
    });
    // Cleared so later sends neither record into `sends` nor call the moved hook.
    cl.net->on_send = nullptr;
    return t;
}

// The device's Complex ACK to invoke id 1, used as its reply in the wait tests.
const char* kAnswerTo1 = "81 0a 00 14 01 00 30 01 0c 0c 00 80 00 01 19 55 3e 21 05 3f";

TEST(TransactionWait, SilentDeviceIsSentFourTimesThenFails) {
    Client cl;
    cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    std::vector<std::int64_t> sends;
    // Stepping starts after 300 ms, with steps and receive waits of 100 ms.
    EXPECT_STREQ(outcome_name(wait_for_read(cl, {3000, 300, 100, 100, 100}, sends).outcome),
                 "timed-out");
    // One send and three resends.
    EXPECT_EQ(cl.net->sent.size(), 4u);
    for (std::size_t i = 1; i < cl.net->sent.size(); ++i)
        EXPECT_EQ(cl.sent(i), cl.sent(0)) << "resend " << i;
    // Three passes of 100 ms before stepping, then four stepping passes: the last marks it
    // failed and ends the wait without another receive.
    EXPECT_EQ(sends, (std::vector<std::int64_t>{0, 300, 400, 500}));
    // The final 100 ms pass brings the clock to 600 with no further send.
    EXPECT_EQ(link_clock(), 600);
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(TransactionWait, LateAnswerAfterAResendEndsTheTransaction) {
    Client cl;
    cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    // The device answers only once the request has gone out a third time.
    cl.net->on_send = [&](const MemoryTransport::Datagram&) {
        if (cl.net->sent.size() == 3) cl.net->queue(kDevice, hex(kAnswerTo1));
    };
    std::vector<std::int64_t> sends;
    // With step-after at 0, resends begin from the first stepping pass.
    const Transaction t = wait_for_read(cl, {3000, 0, 100, 100, 100}, sends);
    EXPECT_STREQ(outcome_name(t.outcome), "complex-ack");
    EXPECT_EQ(cl.net->sent.size(), 3u) << "first send and two resends before the answer";
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(TransactionWait, SendFailureKeepsTheIdAndTheResendsTryAgain) {
    Client cl;
    cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    // Every send that gets through queues the answer.
    cl.net->on_send = [&](const MemoryTransport::Datagram&) {
        cl.net->queue(kDevice, hex(kAnswerTo1));
    };
    // The first send fails with this errno.
    cl.net->fail_send_errno = ENETUNREACH;
    std::vector<std::int64_t> sends;
    // The link recovers right after the failed first send.
    const Transaction t =
        wait_for_read(cl, {3000, 0, 100, 100, 100}, sends, [&] { cl.net->fail_send_errno = 0; });
    EXPECT_STREQ(outcome_name(t.outcome), "complex-ack");
    ASSERT_EQ(cl.diagnostics.size(), 1u);
    // The errno's text is appended in parentheses.
    EXPECT_EQ(cl.diagnostics[0], "Failed to Send ReadProperty Request (Network is unreachable)");
    // The failed send at clock 0 is not recorded by on_send; the first recorded one is the resend
    // at 100 ms.
    EXPECT_EQ(sends, std::vector<std::int64_t>{100}) << "the resend got through";
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(TransactionWait, NothingIsSentWithoutABinding) {
    Client cl;
    // 0 means no request went out, since 1234 has no binding.
    EXPECT_EQ(cl.stack.send_read_property(1234, 2, 1, 85, kArrayAll), 0);
    EXPECT_TRUE(cl.net->sent.empty());
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(AddressCache, BindingsFromIAmExpireAfterADayStaticOnesDoNot) {
    Client cl;
    const Address a = Address::ipv4(kDevice.ip, kDevice.port);
    // A binding added this way is dynamic and expires.
    cl.stack.add_binding(1, 1476, a);
    unsigned max_apdu;
    Address out;
    // 86399 s is one second short of a day, so the binding still holds; one more second reaches
    // 86400 and it is gone.
    cl.now += std::chrono::seconds(86399);
    EXPECT_TRUE(cl.stack.bind_request(1, max_apdu, out));
    cl.now += std::chrono::seconds(1);
    EXPECT_FALSE(cl.stack.bind_request(1, max_apdu, out));

    const std::string path = ::testing::TempDir() + "address_cache";
    // A comment line, two valid entries and two rejected lines, the garbage and the bad MAC,
    // leaving 2.
    std::ofstream(path) << "; device mac snet sadr max-apdu\n"
                           "1234 0A:4E:00:0B:BA:C0 0 0 1476\n"
                           "5005 0A:4E:00:0C:BA:C0 5 7F:00:00:01:BA:C1 480  # behind the router\n"
                           "garbage line\n"
                           "77 zz 0 0 50\n";
    cl.stack.address_init(path);
    EXPECT_EQ(cl.stack.address_cache().size(), 2u);
    // A year later the static entries still bind.
    cl.now += std::chrono::hours(24 * 365);
    ASSERT_TRUE(cl.stack.bind_request(5005, max_apdu, out));
    EXPECT_EQ(to_string(out), "10.78.0.12:47808/5:7F000001BAC1");
    EXPECT_EQ(max_apdu, 480u);
    // A dynamic binding for 1234 with another max APDU and address; the static one wins.
    cl.stack.add_binding(1234, 50, Address::ipv4(1, 2));
    ASSERT_TRUE(cl.stack.bind_request(1234, max_apdu, out));
    EXPECT_EQ(max_apdu, 1476u) << "an I-Am does not override a static binding";
    // An empty path clears the cache.
    cl.stack.address_init("");
    EXPECT_EQ(cl.stack.address_cache().size(), 0u);
}

TEST(AddressCache, FullCacheDropsTheOldestDynamicBinding) {
    Client cl;
    // Fills every slot one second apart, so device 0 is the oldest.
    for (std::uint32_t d = 0; d < kAddressCacheSize; ++d) {
        cl.now += std::chrono::seconds(1);
        cl.stack.add_binding(d, 1476, Address::ipv4(d, 47808));
    }
    // One more binding forces out the oldest dynamic entry, device 0.
    cl.stack.add_binding(1000, 1476, Address::ipv4(1000, 47808));
    unsigned m;
    Address out;
    EXPECT_FALSE(cl.stack.bind_request(0, m, out));
    EXPECT_TRUE(cl.stack.bind_request(1, m, out));
    EXPECT_TRUE(cl.stack.bind_request(1000, m, out));
}

}  // namespace

TEST(Diagnostics, EachTextIsToldAtMostOnceAMinuteWithTheRepeatsCounted) {
    Client cl;
    cl.net->fail_send_errno = ENETUNREACH;
    // Every Who-Is send fails, and 50 identical failures give a single diagnostic.
    for (int i = 0; i < 50; ++i) cl.stack.send_who_is(-1, -1);
    ASSERT_EQ(cl.diagnostics.size(), 1u);
    // At 59 s it is still within the minute, so this one is suppressed too, making 49 + 1 = 50
    // repeats.
    cl.now += std::chrono::seconds(59);
    cl.stack.send_who_is(-1, -1);
    // 61 s after the first message the text is told again, with the 50 repeats counted.
    cl.now += std::chrono::seconds(2);
    cl.stack.send_who_is(-1, -1);
    ASSERT_EQ(cl.diagnostics.size(), 2u);
    EXPECT_EQ(cl.diagnostics[1], cl.diagnostics[0] + " (50 more since the last such message)");
}
