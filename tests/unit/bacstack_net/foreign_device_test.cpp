// The data link as a foreign device of a BBMD, over the in-memory network on a hand clock:
// registration at start, renewal, retries, refusals, broadcasts through the BBMD and
// forwarded NPDUs; and that a plain node does none of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include "bacstack/bip.hpp"
#include "bacstack/environment.hpp"
#include "bacstack/memory_transport.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/udp_transport.hpp"
#include "bacstack/who_is.hpp"
#include "hex.hpp"

using namespace bacstack;
using namespace std::chrono_literals;

namespace {

// The node's own endpoint and subnet broadcast are what every Node passes to attach_datalink; the
// BBMD and the remote device share a different subnet.
const Endpoint kOwn{0x0A4E000A, 47808};           // 10.78.0.10
const Endpoint kBroadcast{0x0A4E00FF, 47808};     // 10.78.0.255
const Endpoint kBbmd{0x0A4F0002, 47808};          // 10.79.0.2
const Endpoint kRemoteDevice{0x0A4F000B, 47808};  // 10.79.0.11

// Expected frames are lowercase, space-separated hex, the form to_hex gives for last_sent.
// registrations() counts any sent datagram whose second byte is 0x05, as kRegister60 has.
const char* const kRegister60 = "81 05 00 06 00 3c";
// Three BVLC-Result frames that differ only in their last byte. kAck carries code zero; the two
// NAKs carry the codes the diagnostics quote as 0x0030 and 0x0060.
const char* const kAck = "81 00 00 06 00 00";
const char* const kRegisterNak = "81 00 00 06 00 30";
const char* const kDistributeNak = "81 00 00 06 00 60";
// I-Am of device 1234 (max APDU 1476, no segmentation, vendor 999) as the BBMD forwards it.
const char* const kForwardedIAm =
    "81 04 00 1a 0a 4f 00 0b ba c0 01 00 10 00 c4 02 00 04 d2 22 05 c4 91 03 21 e7";

// Each test builds its own Node, so no clock, transport or log is shared between tests.
struct Node {
    std::chrono::steady_clock::time_point now{};
    // The clock reads this Node's now through the captured this. now is declared above stack, so
    // it is already initialised when the stack is built.
    Stack stack{[this] { return now; }};
    // Non-owning pointer to the transport, whose unique_ptr is moved into the stack in the
    // constructor.
    MemoryTransport* net;
    std::vector<std::string> diagnostics;
    std::vector<std::pair<std::uint32_t, Address>> i_ams;
    // Receive buffer reused by every pump call.
    std::array<std::uint8_t, kReceiveBuffer> rx{};

    // ttl defaults to 60, which gives kRegister60. With foreign false, register_foreign_device is
    // never called, and APlainNodeDoesNoneOfIt relies on that.
    explicit Node(bool foreign, std::uint16_t ttl = 60) {
        // The raw pointer is taken before the move, so tests can still queue datagrams and read
        // what was sent.
        auto t = std::make_unique<MemoryTransport>();
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, kBroadcast);
        // The handler is installed before register_foreign_device, so a message from the first
        // registration attempt is captured too.
        stack.set_diagnostics([this](std::string_view m) { diagnostics.emplace_back(m); });
        // Only I-Am is recorded. A body that decode_i_am rejects is ignored. The stored Address is
        // the sender as the stack reports it, which ForwardedNpduSenderIsItsOriginalSource checks.
        stack.set_unconfirmed_handler(service::kIAm,
                                      [this](std::span<const std::uint8_t> s, const Address& src) {
                                          IAm i_am;
                                          if (decode_i_am(s, i_am))
                                              i_ams.emplace_back(i_am.device_id, src);
                                      });
        // The first registration goes out during this call: the first test finds one datagram sent
        // right after construction.
        if (foreign) stack.register_foreign_device(kBbmd, ttl);
    }
    // Relies on the constructor having attached a BACnet/IP link.
    BipLink& link() { return *stack.bip_link(); }
    // One pass of a waiting loop at the current time; the sender when an NPDU came up.
    std::optional<Address> pump() {
        Address src;
        // A zero wait means the pass never blocks. false means nothing came up to the application,
        // either because nothing was queued or because the link consumed the datagram itself, as
        // it does with a BVLC-Result. That is why delivering kAck yields nullopt.
        if (!stack.receive_and_handle(src, rx, 0)) return std::nullopt;
        return src;
    }
    // The sender defaults to the BBMD because most frames in these tests are its answers.
    std::optional<Address> deliver(const std::string& datagram, Endpoint from = kBbmd) {
        // Queued and handled at once, so the frame is seen at the current now.
        net->queue(from, hex(datagram));
        return pump();
    }
    void advance(std::chrono::milliseconds d) { now += d; }
    // Register-Foreign-Device datagrams sent so far.
    std::size_t registrations() const {
        std::size_t n = 0;
        for (const auto& d : net->sent)
            if (d.bytes.size() > 1 && d.bytes[1] == 0x05) ++n;
        return n;
    }
    // At least one datagram must have been sent, since back() on an empty vector is undefined.
    std::string last_sent() const { return to_hex(net->sent.back().bytes); }
    // Counts diagnostic lines that contain part, not occurrences, so a result of 1 means exactly
    // one such line.
    std::size_t said(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& d : diagnostics) n += d.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST(ForeignDevice, RegistersAtStartAndRenewsAtHalfTheTimeToLive) {
    Node n(true);
    ASSERT_EQ(n.net->sent.size(), 1u) << "registration goes out when the link is set up";
    EXPECT_EQ(n.net->sent[0].peer, kBbmd);
    EXPECT_EQ(n.last_sent(), kRegister60);
    EXPECT_FALSE(n.link().registered());

    // The ack comes 100 ms after the registration was sent. The renewals below still fall on whole
    // multiples of 30 s, so the half-TTL interval runs from the send, not from the ack. Timed from
    // the ack, the first renewal would show up at s = 31.
    n.advance(100ms);
    n.deliver(kAck);
    EXPECT_TRUE(n.link().registered());
    EXPECT_EQ(
        n.said("registered as a foreign device with BBMD 10.79.0.2:47808 (time to live 60 s)"), 1u);

    // Three time-to-live periods, the clock moving in steps of a second: a renewal every
    // 30 s after the registration it follows, never a retry, each one acknowledged.
    std::vector<long> renewed_at;
    // The clock is set to an absolute second rather than advanced. Each renewal is acknowledged at
    // once, so no 5 s retry can ever be due.
    for (int s = 1; s <= 180; ++s) {
        n.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s);
        const std::size_t before = n.registrations();
        n.pump();
        if (n.registrations() > before) {
            renewed_at.push_back(s);
            EXPECT_EQ(n.last_sent(), kRegister60);
            n.deliver(kAck);
        }
    }
    // 180 s / 30 s gives six renewals, the last at exactly 180.
    EXPECT_EQ(renewed_at, (std::vector<long>{30, 60, 90, 120, 150, 180}));
    // Only the first "registered" line appears; acknowledged renewals add none.
    EXPECT_EQ(n.diagnostics.size(), 1u) << "renewals are silent";
}

TEST(ForeignDevice, SendsRenewTooWithoutAnyReceive) {
    Node n(true);
    n.deliver(kAck);
    // Thirty seconds on without a pump, the renewal is due. send_who_is sends it first, so sent
    // holds the initial registration, the renewal and the Who-Is.
    n.advance(30s);
    ASSERT_TRUE(n.stack.send_who_is(-1, -1));
    ASSERT_EQ(n.net->sent.size(), 3u);
    EXPECT_EQ(to_hex(n.net->sent[1].bytes), kRegister60) << "registration before the broadcast";
}

TEST(ForeignDevice, UnansweredRegistrationIsRetriedAndSaidOnce) {
    Node n(true);
    // 4999 ms is 1 ms short of the 5 s retry, so only the first registration exists.
    n.advance(4999ms);
    n.pump();
    EXPECT_EQ(n.registrations(), 1u);
    n.advance(1ms);
    n.pump();
    EXPECT_EQ(n.registrations(), 2u) << "retry after 5 s";
    EXPECT_EQ(n.said("no answer from BBMD 10.79.0.2:47808 to Register-Foreign-Device"), 1u);
    // Five more 5 s steps add five retries: 2 + 5 = 7.
    for (int i = 0; i < 5; ++i) {
        n.advance(5s);
        n.pump();
    }
    EXPECT_EQ(n.registrations(), 7u);
    EXPECT_EQ(n.diagnostics.size(), 1u) << "one line per outage, not per retry";

    // The BBMD comes (back): registered is said again, and renewals are 30 s apart.
    n.deliver(kAck);
    // The ack arrives at 30 s, right after the retry sent at that moment, so the renewal falls due
    // 30 s later.
    EXPECT_TRUE(n.link().registered());
    EXPECT_EQ(n.said("registered as a foreign device"), 1u);
    n.advance(29s);
    n.pump();
    EXPECT_EQ(n.registrations(), 7u);
    n.advance(1s);
    n.pump();
    EXPECT_EQ(n.registrations(), 8u);

    // A renewal that goes unanswered starts a new outage with its own line.
    n.advance(5s);
    // Five seconds after the unanswered renewal, a retry goes out (9) and a second "no answer"
    // line starts the new outage.
    n.pump();
    EXPECT_EQ(n.registrations(), 9u);
    EXPECT_EQ(n.said("no answer from BBMD"), 2u);
}

TEST(ForeignDevice, RefusedRegistrationIsLoggedAndTriedAgainLater) {
    Node n(true);
    // The refusal arrives at time 0, so the next attempt falls due at 30 s.
    n.deliver(kRegisterNak);
    EXPECT_FALSE(n.link().registered());
    ASSERT_EQ(n.diagnostics.size(), 1u);
    EXPECT_EQ(n.diagnostics[0],
              "BACnet/IP: BBMD 10.79.0.2:47808 refused the foreign-device registration "
              "(BVLC-Result 0x0030, Register-Foreign-Device NAK); trying again every 30 s");
    // At 29 s nothing has gone out, although an unanswered registration would already have been
    // retried at 5 s.
    n.advance(29s);
    n.pump();
    EXPECT_EQ(n.registrations(), 1u) << "no fast retries against a refusing BBMD";
    EXPECT_EQ(n.said("no answer"), 0u);
    n.advance(1s);
    n.pump();
    EXPECT_EQ(n.registrations(), 2u);
    // A second refusal with the same code adds no line.
    n.deliver(kRegisterNak);
    EXPECT_EQ(n.diagnostics.size(), 1u) << "the same refusal is not repeated";
    // At 60 s the third registration goes out; acknowledging it registers the link and logs the
    // first "registered" line.
    n.advance(30s);
    n.pump();
    n.deliver(kAck);
    EXPECT_TRUE(n.link().registered());
    EXPECT_EQ(n.said("registered as a foreign device"), 1u);
}

TEST(ForeignDevice, ResultsCountOnlyFromTheBbmdAndForARegistrationInFlight) {
    struct Case {
        const char* name;
        const char* datagram;
        Endpoint from;
        bool registered;
    };
    // Same host as the BBMD but another port, which does not count as the BBMD.
    const Endpoint other_port{kBbmd.ip, 47809};
    // The last three are malformed results, too short for the code or declaring a length beyond
    // the datagram. No case, accepted or not, reaches the application layer.
    const Case cases[] = {
        {"ack from the BBMD", kAck, kBbmd, true},
        {"ack from another host", kAck, kRemoteDevice, false},
        {"ack from another port of the BBMD's host", kAck, other_port, false},
        {"result without its code", "81 00 00 04", kBbmd, false},
        {"result code cut short", "81 00 00 05 00", kBbmd, false},
        {"length beyond the datagram", "81 00 00 08 00 00", kBbmd, false},
    };
    // A fresh Node per case, so one case's registration cannot carry over into the next.
    for (const Case& c : cases) {
        Node n(true);
        EXPECT_FALSE(n.deliver(c.datagram, c.from).has_value()) << c.name;
        EXPECT_EQ(n.link().registered(), c.registered) << c.name;
    }
    // An acknowledgement nobody waits for does not make a refused link registered.
    Node n(true);
    n.deliver(kRegisterNak);
    n.deliver(kAck);
    EXPECT_FALSE(n.link().registered());
}

TEST(ForeignDevice, DistributeBroadcastNakRegistersAgainAtOnce) {
    Node n(true);
    n.deliver(kAck);
    // Ten seconds after registering, 20 s before the regular renewal.
    n.advance(10s);
    n.deliver(kDistributeNak);
    EXPECT_EQ(n.said("BBMD 10.79.0.2:47808 did not distribute our broadcast (BVLC-Result 0x0060"),
              1u);
    EXPECT_FALSE(n.link().registered());
    // The next pass re-registers at once: a second registration at 10 s.
    n.pump();
    EXPECT_EQ(n.registrations(), 2u) << "not 20 s later at the renewal";
    // An unexpected result code is reported with its value.
    n.deliver("81 00 00 06 00 40");
    EXPECT_EQ(n.said("answered with BVLC-Result 0x0040"), 1u);
}

TEST(ForeignDevice, AFloodOfResultsIsToldOnceAMinuteWithItsCount) {
    Node n(true);
    n.deliver(kAck);
    // 500 of each, all at the same instant. Each kind is logged once, with its own limit.
    for (int i = 0; i < 500; ++i) {
        n.deliver(kDistributeNak);
        n.deliver("81 00 00 06 00 40");
    }
    EXPECT_EQ(n.said("did not distribute our broadcast"), 1u);
    EXPECT_EQ(n.said("answered with BVLC-Result 0x0040"), 1u);
    // Past the one-minute window, the next NAK is logged with the count it held back: 500 received
    // minus the one logged gives 499.
    n.advance(61s);
    n.deliver(kDistributeNak);
    EXPECT_EQ(n.said("did not distribute our broadcast"), 2u);
    EXPECT_EQ(n.said("(499 more since the last such message)"), 1u);
}

TEST(ForeignDevice, BroadcastsGoToTheBbmdUnicastsStayDirect) {
    Node n(true);
    n.deliver(kAck);
    // While foreign, the Who-Is is sent to the BBMD with function byte 0x09, where the plain node
    // uses 0x0b to the subnet broadcast.
    ASSERT_TRUE(n.stack.send_who_is(-1, -1));
    const auto& who_is = n.net->sent.back();
    EXPECT_EQ(who_is.peer, kBbmd);
    EXPECT_EQ(to_hex(who_is.bytes), "81 09 00 0c 01 20 ff ff 00 ff 10 08");
    // Sent to the subnet broadcast MAC it is a broadcast too.
    const std::vector<std::uint8_t> npdu = hex("01 00 10 08");
    // send_pdu returns the NPDU length, 4, not the 8-byte datagram length.
    ASSERT_EQ(n.link().send_pdu(Address::ipv4(kBroadcast.ip, kBroadcast.port), npdu), 4);
    EXPECT_EQ(n.net->sent.back().peer, kBbmd);
    EXPECT_EQ(n.last_sent(), "81 09 00 08 01 00 10 08");
    // A unicast goes straight to its peer with function 0x0a, even while registered.
    ASSERT_EQ(n.link().send_pdu(Address::ipv4(kRemoteDevice.ip, kRemoteDevice.port), npdu), 4);
    EXPECT_EQ(n.net->sent.back().peer, kRemoteDevice);
    EXPECT_EQ(n.last_sent(), "81 0a 00 08 01 00 10 08");
}

TEST(ForeignDevice, ForwardedNpduSenderIsItsOriginalSource) {
    Node n(true);
    // The forwarded frame carries the originating device's address after its header. The reported
    // sender is that device, not the BBMD that delivered it.
    const auto src = n.deliver(kForwardedIAm);
    ASSERT_TRUE(src.has_value());
    ASSERT_EQ(n.i_ams.size(), 1u);
    EXPECT_EQ(n.i_ams[0].first, 1234u);
    EXPECT_EQ(n.i_ams[0].second, Address::ipv4(kRemoteDevice.ip, kRemoteDevice.port));
    // A request to it then goes straight to the device, not through the BBMD.
    n.stack.add_binding(1234, 1476, n.i_ams[0].second);
    ASSERT_NE(n.stack.send_read_property(1234, 2, 1, 85, kArrayAll), 0);
    EXPECT_EQ(n.net->sent.back().peer, kRemoteDevice);
}

TEST(ForeignDevice, MaintainRenewsAndHandlesWhatWaitsWithoutWaiting) {
    // ttl 10 puts the renewal at 5 s.
    Node n(true, 10);
    n.deliver(kAck);
    n.advance(5s);
    // Three datagrams wait before maintain runs: a forwarded I-Am, a dropped runt, and an ack.
    n.net->queue(kBbmd, hex(kForwardedIAm));
    n.net->queue(kRemoteDevice, hex("81 0a 00 04"));  // dropped, but does not end the pass
    n.net->queue(kBbmd, hex(kAck));
    // One call sends the due renewal and drains the whole inbox. waited_ms stays 0, so it never
    // blocks, and the queued ack answers the renewal.
    n.stack.maintain();
    EXPECT_EQ(n.registrations(), 2u);
    EXPECT_EQ(n.i_ams.size(), 1u);
    EXPECT_TRUE(n.net->inbox.empty());
    EXPECT_EQ(n.net->waited_ms, 0u);
    n.advance(4s);
    n.stack.maintain();
    EXPECT_EQ(n.registrations(), 2u) << "the acknowledgement was taken: no retry";
}

TEST(ForeignDevice, APlainNodeDoesNoneOfIt) {
    Node n(false);
    EXPECT_TRUE(n.net->sent.empty());
    EXPECT_FALSE(n.link().is_foreign_device());
    // A BBMD of our subnet forwards to the subnet's broadcast address.
    n.net->queue(kBbmd, hex(kForwardedIAm), true);
    n.stack.maintain();
    // On a plain node, maintain leaves the inbox alone; only pump reads it.
    EXPECT_EQ(n.net->inbox.size(), 1u) << "maintain() touches nothing";
    // Even an hour on, no registration goes out. The forwarded I-Am is still handled.
    n.advance(3600s);
    n.pump();
    EXPECT_EQ(n.i_ams.size(), 1u);
    // A Register NAK from the BBMD is consumed silently and nothing comes up.
    EXPECT_FALSE(n.deliver(kRegisterNak).has_value());
    // The Who-Is goes to the subnet broadcast and is the only datagram ever sent.
    ASSERT_TRUE(n.stack.send_who_is(-1, -1));
    ASSERT_EQ(n.net->sent.size(), 1u);
    EXPECT_EQ(n.net->sent[0].peer, kBroadcast);
    EXPECT_EQ(n.last_sent(), "81 0b 00 0c 01 20 ff ff 00 ff 10 08");
    EXPECT_TRUE(n.diagnostics.empty());
}

// The TTL is sent as given, and renewal comes at half of it with a floor of 1 s. ttl 2 gives 1 s,
// ttl 1 and 0 also give 1 s, and 65535 gives 32767.5 s, which is 32767500 ms.
TEST(ForeignDevice, TimeToLiveIsSentAsGivenAndShortOnesRenewEverySecond) {
    struct Case {
        std::uint16_t ttl;
        const char* frame;
        std::chrono::milliseconds renewal;
    };
    const Case cases[] = {
        {2, "81 05 00 06 00 02", 1s},
        {1, "81 05 00 06 00 01", 1s},
        {0, "81 05 00 06 00 00", 1s},
        {65535, "81 05 00 06 ff ff", 32767500ms},
    };
    for (const Case& c : cases) {
        Node n(true, c.ttl);
        EXPECT_EQ(n.last_sent(), c.frame) << c.ttl;
        n.deliver(kAck);
        // 1 ms before the renewal nothing is sent; at the renewal the second registration goes
        // out.
        n.advance(c.renewal - 1ms);
        n.pump();
        EXPECT_EQ(n.registrations(), 1u) << c.ttl;
        n.advance(1ms);
        n.pump();
        EXPECT_EQ(n.registrations(), 2u) << c.ttl;
    }
}

// Built by hand so the send failure is armed before the link is attached and the first
// registration is sent.
TEST(ForeignDevice, SendFailureIsSaidAndRetried) {
    auto t = std::make_unique<MemoryTransport>();
    MemoryTransport* net = t.get();
    net->fail_send_errno = ENETUNREACH;
    std::chrono::steady_clock::time_point now{};
    Stack stack{[&now] { return now; }};
    std::vector<std::string> said;
    // Diagnostics are installed before attach_datalink here too, so the failure of the first send
    // is captured.
    stack.set_diagnostics([&said](std::string_view m) { said.emplace_back(m); });
    stack.attach_datalink(std::move(t), kOwn, kBroadcast);
    // The send fails inside this call, giving one "cannot send" line.
    stack.register_foreign_device(kBbmd, 60);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("cannot send Register-Foreign-Device to BBMD 10.79.0.2:47808"),
              std::string::npos)
        << said[0];
    // With sends working again, the 5 s retry succeeds. The failed attempt never appears in sent.
    net->fail_send_errno = 0;
    now += 5s;
    stack.maintain();
    ASSERT_EQ(net->sent.size(), 1u);
    EXPECT_EQ(to_hex(net->sent[0].bytes), kRegister60);
    // The successful retry adds no line, and no answer has yet had time to fall due.
    EXPECT_EQ(said.size(), 1u);
}

// The map is moved into the lambda, so the c_str pointers it returns stay valid as long as the
// Getenv lives.
Getenv env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

TEST(ForeignDeviceEnvironment, ReadLikeTheOtherLinkSettings) {
    LinkSettings s;
    std::string error;
    // With no variables set: no BBMD address, port 47808 and TTL 60.
    ASSERT_TRUE(read_link_environment(env({}), s, error));
    EXPECT_EQ(s.bbmd_address, "");
    EXPECT_EQ(s.bbmd_port, 47808);
    EXPECT_EQ(s.bbmd_time_to_live, 60);
    // The port is read in C form: 0xBAC1 is 47809.
    ASSERT_TRUE(read_link_environment(env({{"BACNET_BBMD_ADDRESS", "bbmd.plant.example"},
                                           {"BACNET_BBMD_PORT", "0xBAC1"},
                                           {"BACNET_BBMD_TIMETOLIVE", "65535"}}),
                                      s, error));
    EXPECT_EQ(s.bbmd_address, "bbmd.plant.example");
    EXPECT_EQ(s.bbmd_port, 47809);
    EXPECT_EQ(s.bbmd_time_to_live, 65535) << "16 bits";
    // An empty address is the same as none, so no BBMD.
    ASSERT_TRUE(read_link_environment(env({{"BACNET_BBMD_ADDRESS", ""}}), s, error));
    EXPECT_EQ(s.bbmd_address, "") << "empty: no BBMD";
}

TEST(ForeignDeviceEnvironment, AddressesAreDottedOrLookedUp) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t ip;
    };
    const Case cases[] = {
        {"10.79.0.2", true, 0x0A4F0002}, {"127.0.0.1", true, 0x7F000001}, {"10.79.0.256", false, 0},
        {"10.79.0", false, 0},           {"1.2.3.4.5", false, 0},         {"", false, 0},
    };
    // Each failing text gives the same error, and the returned ip is compared only when parsing
    // succeeded.
    for (const Case& c : cases) {
        std::uint32_t ip = 0;
        std::string error;
        EXPECT_EQ(resolve_ipv4(c.text, ip, error), c.ok) << c.text;
        EXPECT_EQ(c.ok ? ip : 0u, c.ip) << c.text;
        EXPECT_EQ(error, c.ok ? "" : "not an IPv4 address") << c.text;
    }
}

}  // namespace
