// The hub connector without sockets: the clock and the WebSocket events are the test's. It
// checks the exchanges of AB.6 (connect, heartbeat, disconnect), the failover and the return
// to the primary hub, the reconnect back-off, and a hub that writes its 2-octet fields
// little-endian.
#include "bacstack/sc_connector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bacstack/protocol_numbers.hpp"

using namespace bacstack;
using namespace std::chrono_literals;

namespace {

// The VMAC the connector is built with. The Connect-Request must carry it unchanged, and the
// duplicate-VMAC test expects it to be replaced.
const ScVmac kOurs = {0x72, 0xC6, 0x43, 0x9D, 0x65, 0xCB};
const ScVmac kDevice = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// The device UUID given to the connector; the Connect-Request test expects it back in the
// ScConnect payload next to kOurs.
const ScUuid kUuid = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
// The two hub URIs. Each ScOpen and ScProbe command is compared with them to tell which hub the
// connector is aiming at.
const std::string kPrimary = "wss://10.78.0.13:4443";
const std::string kFailover = "wss://10.78.0.12:4443";

// Round timings so a test can step the clock exactly onto a deadline. For example, a heartbeat
// falls due 30 s after the last traffic, and a missing answer is noticed 10 s after that.
ScTimings timings() {
    ScTimings t;
    t.connect_wait = 10s;
    t.heartbeat = 30s;
    t.heartbeat_wait = 10s;
    t.disconnect_wait = 2s;
    // The back-off starts at reconnect_min. The growth test expects it to double per failure up to
    // reconnect_max: 10, 20, 40, 80, then 120 rather than 160.
    t.reconnect_min = 10s;
    t.reconnect_max = 120s;
    return t;
}

// Serializes a message the way a hub would send it. EXPECT_TRUE flags a message the encoder
// refuses, but whatever octets resulted are still returned, so the test carries on.
std::vector<std::uint8_t> encode(const ScMessage& m) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(encode_sc_message(m, out));
    return out;
}

// Every message built here gets the message id {0x00, 0x01} unless the caller passes one. The
// acknowledgement tests pass one because the reply must echo it.
ScMessage message(ScFunction f, std::array<std::uint8_t, 2> id = {0x00, 0x01}) {
    ScMessage m;
    m.function = f;
    m.message_id = id;
    return m;
}

// A Connect-Accept whose two size fields are chosen per case. Its other fields are fixed, since
// the tests only look at the sizes the connector settles on.
ScMessage accept(std::uint16_t max_bvlc = 1600, std::uint16_t max_npdu = 1497) {
    ScMessage m = message(ScFunction::ConnectAccept);
    m.payload = ScConnect{{0x02, 0, 0, 0, 0, 1}, {}, max_bvlc, max_npdu};
    return m;
}

// A BVLC-Result NAK for the given function. Class and code are raw 16-bit values, so a case can
// also pass them byte-swapped.
ScMessage nak(ScFunction for_function, std::uint16_t error_class, std::uint16_t error_code) {
    ScMessage m = message(ScFunction::Result);
    ScResult r;
    r.for_function = static_cast<std::uint8_t>(for_function);
    r.nak = true;
    r.error_class = error_class;
    r.error_code = error_code;
    m.payload = r;
    return m;
}

// Drives one ScConnector without sockets. The test owns the clock t, every log line lands in
// lines, and the queued commands are pulled out and inspected instead of being carried out.
struct Harness {
    // t and lines are declared before connector, so they are constructed first and the logging
    // lambda's capture of this reaches live members. The last argument returns the same 64-bit
    // value on every call, so whatever the connector draws from it repeats each run. Tests pass an
    // empty failover URI where retries must stay on the primary.
    explicit Harness(std::string failover = kFailover)
        : connector(
              kPrimary, std::move(failover), kOurs, kUuid, timings(),
              [this](std::string_view line) { lines.emplace_back(line); },
              [] { return std::uint64_t{0x0123456789ABCDEF}; }) {}

    // The clock starts at 1000 s, and deadlines are checked relative to it, e.g. next_deadline()
    // == t + 10s.
    ScConnector::Clock t{std::chrono::seconds(1000)};
    std::vector<std::string> lines;
    ScConnector connector;

    // take_commands drains the queue, so each call returns only what was queued since the previous
    // call. Tests call it and discard the result to clear the connect phase before the step they
    // check.
    std::vector<ScCommand> commands() { return connector.take_commands(); }
    // The messages the connector sent among `commands`.
    static std::vector<ScMessage> sent(const std::vector<ScCommand>& commands) {
        std::vector<ScMessage> out;
        for (const auto& c : commands) {
            if (const auto* s = std::get_if<ScSend>(&c)) {
                ScMessage m;
                // Each queued send is decoded back so tests can assert on fields; a send that
                // fails to decode fails the test here.
                EXPECT_EQ(decode_sc_message(s->octets, m), ScDecodeStatus::Ok);
                out.push_back(m);
            }
        }
        return out;
    }
    static bool has_close(const std::vector<ScCommand>& commands) {
        for (const auto& c : commands)
            if (std::holds_alternative<ScClose>(c)) return true;
        return false;
    }
    // Returns the first ScOpen found. The pointer points into commands and is valid only while
    // that vector lives.
    static const ScOpen* opened(const std::vector<ScCommand>& commands) {
        for (const auto& c : commands)
            if (const auto* o = std::get_if<ScOpen>(&c)) return o;
        return nullptr;
    }
    // Hands the encoded octets to the connector at the current test time, as an incoming WebSocket
    // frame would arrive.
    void receive(const ScMessage& m) { connector.received(t, encode(m)); }
    // Moving the clock alone does nothing; tick is what lets the connector act on deadlines that
    // have passed.
    void advance(std::chrono::milliseconds d) {
        t += d;
        connector.tick(t);
    }
    // Start, WebSocket open, Connect-Accept: connected to the primary hub.
    void connect(const ScMessage& reply = accept()) {
        // All three steps happen at the same instant t, so the connection comes up with no time
        // passing.
        connector.start(t);
        connector.websocket_open(t);
        receive(reply);
    }
};

TEST(ScConnector, ConnectRequestCarriesOurIdentityAndSizes) {
    Harness h;
    h.connector.start(h.t);
    auto c = h.commands();
    ASSERT_NE(Harness::opened(c), nullptr);
    EXPECT_EQ(Harness::opened(c)->uri, kPrimary);
    // Only the open is queued at start. The connector then waits in AwaitingWebsocket, and the
    // Connect-Request appears only after websocket_open.
    EXPECT_EQ(h.connector.state(), ScConnector::State::AwaitingWebsocket);
    h.connector.websocket_open(h.t);
    const auto sent = Harness::sent(h.commands());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, ScFunction::ConnectRequest);
    // The Connect-Request carries neither an originating nor a destination VMAC; our VMAC travels
    // inside the payload.
    EXPECT_FALSE(sent[0].originating);
    EXPECT_FALSE(sent[0].destination);
    EXPECT_EQ(std::get<ScConnect>(sent[0].payload),
              (ScConnect{kOurs, kUuid, kScOurSizes.max_bvlc_length, kScOurSizes.max_npdu_length}));
}

TEST(ScConnector, AcceptedSizesAreClampedToOursAndTheMinimums) {
    struct Case {
        const char* name;
        std::uint16_t bvlc, npdu;
        ScSizes expected;
    };
    // Read as raw numbers, the byte-swapped pair is 56325 and 55557, both above ours, so the
    // expected result is our sizes, the same as the oversized offer. Below the minimums, each
    // field is raised to its own minimum.
    const Case cases[] = {
        {"standard order", 1600, 1497, {1600, 1497}},
        {"byte-swapped 1500/1497", 0xDC05, 0xD905, kScOurSizes},
        {"larger than ours", 60000, 9000, kScOurSizes},
        {"below the minimums", 0, 100, {kScMinMaxBvlcLength, kScMinMaxNpduLength}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.connect(accept(c.bvlc, c.npdu));
        EXPECT_TRUE(h.connector.connected());
        EXPECT_EQ(h.connector.sizes(), c.expected);
        // Exactly one log line per successful connect, naming the hub and its URI.
        ASSERT_EQ(h.lines.size(), 1u);
        EXPECT_EQ(h.lines[0], "BACnet/SC: connected to primary hub " + kPrimary);
    }
}

TEST(ScConnector, HeartbeatAfterSilenceAndDropWithoutAnswer) {
    Harness h;
    h.connect();
    h.commands();
    // Trace: connected at 1000 s. At 1029.999 s nothing is sent, and the Heartbeat-Request appears
    // on the tick that reaches 1030 s.
    h.advance(30s - 1ms);
    EXPECT_TRUE(Harness::sent(h.commands()).empty());
    h.advance(1ms);
    auto sent = Harness::sent(h.commands());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, ScFunction::HeartbeatRequest);

    // Answered: the connection stays, and the next one is due after another silence.
    ScMessage ack = message(ScFunction::HeartbeatAck, sent[0].message_id);
    // The ack echoes the request's message id. Silence is then counted from 1030 s, so at 1059 s
    // nothing is sent and the next request falls due at 1060 s.
    h.receive(ack);
    h.advance(29s);
    EXPECT_TRUE(h.connector.connected());
    EXPECT_TRUE(Harness::sent(h.commands()).empty());
    h.advance(1s);
    sent = Harness::sent(h.commands());
    ASSERT_EQ(sent.size(), 1u);

    // Unanswered: the hub is dropped and tried again after the reconnect delay.
    h.advance(10s);
    // At 1070 s the 10 s heartbeat_wait has run out with no ack. The connector closes the socket,
    // goes Idle and schedules its retry reconnect_min later, at 1080 s.
    auto c = h.commands();
    EXPECT_TRUE(Harness::has_close(c));
    EXPECT_EQ(h.connector.state(), ScConnector::State::Idle);
    EXPECT_EQ(h.connector.next_deadline(), h.t + 10s);
    EXPECT_NE(h.lines.back().find("lost the connection to primary hub"), std::string::npos);
}

TEST(ScConnector, AnswersTheHubsRequests) {
    struct Case {
        const char* name;
        ScMessage request;
        ScFunction answer;
        std::uint16_t nak_code;  // for a Result
    };
    // Each of these requests comes from a device through the hub, so it carries an originating
    // VMAC that the answer must use as its destination. The heartbeat request has none, so its
    // answer is expected with no destination.
    ScMessage resolution = message(ScFunction::AddressResolution, {0x12, 0x34});
    resolution.originating = kDevice;
    ScMessage proprietary = message(ScFunction::ProprietaryMessage, {0x12, 0x34});
    proprietary.originating = kDevice;
    proprietary.payload = ScProprietary{555, 1, {}};
    ScMessage solicitation = message(ScFunction::AdvertisementSolicitation, {0x12, 0x34});
    solicitation.originating = kDevice;
    const Case cases[] = {
        {"heartbeat", message(ScFunction::HeartbeatRequest, {0x12, 0x34}), ScFunction::HeartbeatAck,
         0},
        {"address resolution", resolution, ScFunction::Result,
         error_code::optional_functionality_not_supported},
        {"proprietary", proprietary, ScFunction::Result,
         error_code::bvlc_proprietary_function_unknown},
        {"solicitation", solicitation, ScFunction::Advertisement, 0},
    };
    // Each case starts a fresh, connected harness, so the answers of one case cannot leak into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.connect();
        h.commands();
        h.receive(c.request);
        const auto sent = Harness::sent(h.commands());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, c.answer);
        EXPECT_EQ(sent[0].destination, c.request.originating);
        // The Advertisement's message id is not compared; the other three answers must echo the
        // request's id.
        if (c.answer != ScFunction::Advertisement) {
            EXPECT_EQ(sent[0].message_id, c.request.message_id);
        }
        // Both NAKs use the same error class, and only the code tells the unsupported address
        // resolution from the unknown proprietary function.
        if (c.answer == ScFunction::Result) {
            const auto& r = std::get<ScResult>(sent[0].payload);
            EXPECT_TRUE(r.nak);
            EXPECT_EQ(r.error_class, error_class::communication);
            EXPECT_EQ(r.error_code, c.nak_code);
        }
        EXPECT_TRUE(h.connector.connected());
    }
}

TEST(ScConnector, HubDisconnectIsAcknowledgedThenReconnected) {
    Harness h;
    h.connect();
    h.commands();
    // The hub's own message id {0x55, 0x66} must come back in the Disconnect-ACK, and the close is
    // queued in the same batch as the ACK.
    h.receive(message(ScFunction::DisconnectRequest, {0x55, 0x66}));
    const auto c = h.commands();
    const auto sent = Harness::sent(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, ScFunction::DisconnectAck);
    EXPECT_EQ(sent[0].message_id, (std::array<std::uint8_t, 2>{0x55, 0x66}));
    EXPECT_TRUE(Harness::has_close(c));
    // The reconnect comes reconnect_min after the hub's disconnect, as after any other loss.
    h.advance(10s);
    ASSERT_NE(Harness::opened(h.commands()), nullptr);
}

TEST(ScConnector, NpdusAreHandedUpByDestination) {
    struct Case {
        const char* name;
        std::optional<ScVmac> originating;
        std::optional<ScVmac> destination;
        std::optional<Arrival> arrival;  // nullopt: dropped
    };
    // Per these cases, no destination counts as unicast to us and the broadcast VMAC as broadcast.
    // Any other destination is dropped, as is a message with no originating VMAC.
    const Case cases[] = {
        {"unicast to us", kDevice, std::nullopt, Arrival::Unicast},
        {"broadcast", kDevice, kScBroadcastVmac, Arrival::Broadcast},
        {"for another node", kDevice, ScVmac{0x02, 9, 9, 9, 9, 9}, std::nullopt},
        {"from the hub itself", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.connect();
        ScMessage m = message(ScFunction::EncapsulatedNpdu);
        m.originating = c.originating;
        m.destination = c.destination;
        m.payload = ScNpdu{{0x01, 0x00, 0x10, 0x08}};
        h.receive(m);
        const auto in = h.connector.take_inbound();
        if (!c.arrival) {
            EXPECT_TRUE(in.empty());
            continue;
        }
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].arrival, *c.arrival);
        // The source handed up is always the originating VMAC; the NPDU octets pass through
        // unchanged.
        EXPECT_EQ(in[0].source, kDevice);
        EXPECT_EQ(in[0].npdu, (std::vector<std::uint8_t>{0x01, 0x00, 0x10, 0x08}));
    }
}

TEST(ScConnector, SentNpdusGoToTheirDestination) {
    Harness h;
    // Before any connection, send_npdu returns false and queues nothing.
    EXPECT_FALSE(h.connector.send_npdu(kDevice, std::vector<std::uint8_t>{1, 0}));
    h.connect(accept(1600, 1497));
    h.commands();
    EXPECT_TRUE(h.connector.send_npdu(kDevice, std::vector<std::uint8_t>{1, 0}));
    // 1498 octets is one more than the 1497 the hub accepted, so it is refused. Only the two-octet
    // NPDU above is sent, addressed by destination alone.
    EXPECT_FALSE(h.connector.send_npdu(kDevice, std::vector<std::uint8_t>(1498)));
    const auto sent = Harness::sent(h.commands());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, kDevice);
    EXPECT_FALSE(sent[0].originating);
}

TEST(ScConnector, OddResultsAreToldButNeverFatal) {
    struct Case {
        const char* name;
        ScMessage result;
    };
    // The cases are an ordinary NAK, one with byte-swapped class and code, an undefined class, and
    // a NAK for a function the connector never sends. In each case the connection must stay up
    // with no close queued.
    const Case cases[] = {
        {"NAK for an NPDU", nak(ScFunction::EncapsulatedNpdu, 7, 0x0010)},
        {"byte-swapped class and code", nak(ScFunction::EncapsulatedNpdu, 0x0700, 0x9700)},
        {"undefined class", nak(ScFunction::EncapsulatedNpdu, 0x1234, 0x5678)},
        {"NAK for a function we never send", nak(static_cast<ScFunction>(0x0C), 7, 144)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.connect();
        h.commands();
        // Clearing after connecting leaves only what the two Results produce.
        h.lines.clear();
        h.receive(c.result);
        // The same Result arrives twice but only one line is expected, so a repeat of an identical
        // Result is not logged again.
        h.receive(c.result);
        EXPECT_TRUE(h.connector.connected());
        EXPECT_FALSE(Harness::has_close(h.commands()));
        ASSERT_EQ(h.lines.size(), 1u);  // told once
        EXPECT_NE(h.lines[0].find("answered BVLC-Result"), std::string::npos) << h.lines[0];
    }
}

TEST(ScConnector, DuplicateVmacGetsANewOneInEitherByteOrder) {
    struct Case {
        const char* name;
        std::uint16_t error_class, error_code;
    };
    const Case cases[] = {
        {"standard order", 7, 151},
        {"byte-swapped", 0x0700, 0x9700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No failover is configured, so after the NAK the connector can only go Idle and retry the
        // same hub.
        Harness h("");
        h.connect(nak(ScFunction::ConnectRequest, c.error_class, c.error_code));
        EXPECT_TRUE(Harness::has_close(h.commands()));
        EXPECT_EQ(h.connector.state(), ScConnector::State::Idle);
        // The new VMAC must differ from kOurs and still have 0x02 in the low four bits of its
        // first octet. These are the fixed bits the identity tests check for random VMACs.
        EXPECT_NE(h.connector.vmac(), kOurs);
        EXPECT_EQ(h.connector.vmac()[0] & 0x0F, 0x02);
    }
}

TEST(ScConnector, FailoverThenBackToThePrimary) {
    Harness h;
    h.connector.start(h.t);
    h.commands();
    // A failed open of the primary moves to the failover at once, with no reconnect delay, and the
    // new ScOpen says which hub it is for.
    h.connector.websocket_failed(h.t, "connection refused");
    auto c = h.commands();
    ASSERT_NE(Harness::opened(c), nullptr);
    EXPECT_EQ(Harness::opened(c)->hub, ScHub::Failover);
    EXPECT_EQ(Harness::opened(c)->uri, kFailover);
    h.connector.websocket_open(h.t);
    h.receive(accept());
    EXPECT_TRUE(h.connector.connected());
    EXPECT_EQ(h.connector.hub(), ScHub::Failover);
    h.commands();

    // The primary is probed at the reconnect pace; an unreachable one again later.
    h.advance(10s);
    // Ten seconds after connecting to the failover, the only command is a probe of the primary
    // URI; the failover connection is left alone.
    c = h.commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(std::get<ScProbe>(c[0]).uri, kPrimary);
    // A failed probe is retried one reconnect interval later: nothing at +5 s, and a new probe at
    // +10 s.
    h.connector.probe_done(h.t, false, "refused");
    h.advance(5s);
    EXPECT_TRUE(h.commands().empty());
    h.advance(5s);
    c = h.commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ScProbe>(c[0]));

    // Reachable: the failover is left in good order and the primary opened.
    h.connector.probe_done(h.t, true, "");
    // A successful probe does not drop the failover at once. The connector first sends it a
    // Disconnect-Request, and only the ACK brings the close and the open of the primary, queued
    // together.
    const auto sent = Harness::sent(h.commands());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, ScFunction::DisconnectRequest);
    h.receive(message(ScFunction::DisconnectAck, sent[0].message_id));
    c = h.commands();
    EXPECT_TRUE(Harness::has_close(c));
    ASSERT_NE(Harness::opened(c), nullptr);
    EXPECT_EQ(Harness::opened(c)->hub, ScHub::Primary);
    h.connector.websocket_open(h.t);
    h.receive(accept());
    EXPECT_TRUE(h.connector.connected());
    EXPECT_EQ(h.connector.hub(), ScHub::Primary);
}

TEST(ScConnector, LosingAnyHubRetriesThePrimaryFirst) {
    for (const ScHub lost : {ScHub::Primary, ScHub::Failover}) {
        SCOPED_TRACE(static_cast<int>(lost));
        Harness h;
        h.connector.start(h.t);
        // For the failover case the primary's open fails first, so the accept that follows lands
        // on the failover.
        if (lost == ScHub::Failover) h.connector.websocket_failed(h.t, "refused");
        h.connector.websocket_open(h.t);
        h.receive(accept());
        ASSERT_EQ(h.connector.hub(), lost);
        h.commands();
        // Whichever hub was lost, the retry 10 s later opens the primary.
        h.connector.websocket_failed(h.t, "connection reset");
        h.advance(10s);
        const auto c = h.commands();
        ASSERT_NE(Harness::opened(c), nullptr);
        EXPECT_EQ(Harness::opened(c)->hub, ScHub::Primary);
    }
}

TEST(ScConnector, ReconnectDelayGrowsToItsBoundAndResetsOnSuccess) {
    Harness h("");
    h.connector.start(h.t);
    // Starts at 10 s and doubles per failure: 10, 20, 40, 80, then 160 held at the 120 s
    // reconnect_max, and 120 again.
    const std::chrono::seconds expected[] = {10s, 20s, 40s, 80s, 120s, 120s};
    for (const auto delay : expected) {
        SCOPED_TRACE(delay.count());
        h.commands();
        // Half the time: the WebSocket fails; else the connect wait runs out.
        if (delay == 20s || delay == 80s) {
            h.advance(10s);
        } else {
            h.connector.websocket_failed(h.t, "refused");
        }
        EXPECT_EQ(h.connector.state(), ScConnector::State::Idle);
        // next_deadline is the retry time. At 1 ms before it nothing opens, and on reaching it the
        // connector is back in AwaitingWebsocket.
        EXPECT_EQ(h.connector.next_deadline() - h.t, delay);
        h.advance(delay - 1ms);
        EXPECT_EQ(Harness::opened(h.commands()), nullptr);
        h.advance(1ms);
        EXPECT_EQ(h.connector.state(), ScConnector::State::AwaitingWebsocket);
    }
    // One failure line per distinct reason for the whole outage.
    EXPECT_EQ(h.lines.size(), 2u);
    h.connector.websocket_open(h.t);
    h.receive(accept());
    // One successful connect resets the back-off to reconnect_min.
    EXPECT_EQ(h.connector.backoff(), 10s);
}

TEST(ScConnector, ShutdownDisconnectsInGoodOrder) {
    struct Case {
        const char* name;
        bool answered;
    };
    for (const Case c : {Case{"acknowledged", true}, Case{"unanswered", false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.connect();
        h.commands();
        // Shutdown sends a Disconnect-Request and waits. Either its ACK or the end of the 2 s
        // disconnect_wait brings the close.
        h.connector.shutdown(h.t);
        const auto sent = Harness::sent(h.commands());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, ScFunction::DisconnectRequest);
        if (c.answered) {
            h.receive(message(ScFunction::DisconnectAck, sent[0].message_id));
        } else {
            h.advance(2s);
        }
        EXPECT_TRUE(Harness::has_close(h.commands()));
        EXPECT_EQ(h.connector.state(), ScConnector::State::Stopped);
        // Stopped is final: even 600 s later no reconnect or heartbeat is queued.
        h.advance(600s);
        EXPECT_TRUE(h.commands().empty());
    }
}

}  // namespace
