// The transaction wait shared by the gateway and the collector, over the in-memory network
// with the hand clock: how it ends, what it puts on the wire and when.
#include "outcome/transaction.hpp"

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "outcome/outcome_text.hpp"
#include "rig.hpp"

using rig::Sent;

namespace {

// The port's timings of a wait, in milliseconds, as the old wait took them.
struct WaitTimings {
    std::int64_t bind_timeout_ms;
    std::int64_t tsm_step_after_ms;
    std::uint16_t tsm_step_ms;
    std::uint16_t apdu_timeout_ms;
    unsigned receive_wait_ms;
};

// The collector's timings with its default binding wait.
constexpr WaitTimings kCollector{3000, 100, 100, 100, 100};

const char* name(const bacstack::Outcome& o) {
    if (std::holds_alternative<std::monostate>(o)) return "Open";
    if (bacstack::answered(o)) return "Completed";
    if (std::holds_alternative<bacstack::ending::TimedOut>(o)) return "TsmFailed";
    if (std::holds_alternative<bacstack::ending::NotBound>(o)) return "NotBound";
    if (std::holds_alternative<bacstack::ending::Refused>(o)) return "Refused";
    return "Stalled";
}

std::chrono::steady_clock::time_point hand_clock() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(rig::now_ms));
}

struct Wait : rig::Rig {
    bacstack::TransactionTable table{stack, {}, hand_clock};
    bacstack::Transaction last;
    outcome::Answer answer;
    std::vector<std::uint8_t> acked;   // invoke ids of the ACKs taken as the answer
    std::vector<std::uint32_t> taken;  // their properties

    const char* run(const WaitTimings& t, std::uint32_t property = 85) {
        using std::chrono::milliseconds;
        table.set_timings({milliseconds(t.bind_timeout_ms), milliseconds(t.tsm_step_after_ms),
                           t.tsm_step_ms, t.apdu_timeout_ms, milliseconds(t.receive_wait_ms)});
        const bacstack::ReadPropertyRequest asked =
            bacstack::read_property_request(0, 1, property, bacstack::kArrayAll);
        last = outcome::run_transaction(
            stack, table, rig::kDeviceId, bacstack::service::kReadProperty,
            [this, property] {
                return stack.send_read_property(rig::kDeviceId, 0, 1, property,
                                                bacstack::kArrayAll);
            },
            outcome::read_property_accept(asked));
        answer = outcome::read_answer(last, asked);
        if (std::holds_alternative<bacstack::ending::ComplexAck>(last.outcome)) {
            EXPECT_EQ(last.target, bacstack::Address::ipv4(rig::kDevice.ip, rig::kDevice.port));
            acked.push_back(last.invoke_id);
            taken.push_back(answer.property);
        }
        return name(last.outcome);
    }
};

TEST(WaitTransaction, SilentBoundDeviceFailsAfterTheRetriesAndReleasesItsInvokeId) {
    struct Case {
        const char* name;
        WaitTimings timings;
        std::uint8_t retries;
        std::vector<std::int64_t> sends;  // hand-clock times of the send and each resend
        std::int64_t end;
    };
    const Case cases[] = {
        {"collector timings", kCollector, 3, {0, 100, 200, 300}, 400},
        {"no retries", kCollector, 0, {0}, 100},
        {"stepping held back 250 ms", {3000, 250, 100, 100, 100}, 3, {0, 300, 400, 500}, 600},
        {"request timer of 2.5 steps", {3000, 100, 100, 250, 100}, 3, {0, 300, 600, 900}, 1200},
        // Once bound, the binding wait no longer limits anything.
        {"gateway-like, binding wait shorter than the retries",
         {2000, 3000, 1000, 1000, 1000},
         1,
         {0, 3000},
         4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wait w;
        w.bind();
        w.stack.apdu_retries_set(c.retries);
        EXPECT_STREQ(w.run(c.timings), "TsmFailed");
        EXPECT_EQ(rig::now_ms, c.end);
        EXPECT_EQ(w.times(Sent::ReadProperty), c.sends);
        EXPECT_EQ(w.sent.size(), c.sends.size()) << "nothing but the request and its resends";
        for (const Sent& s : w.sent)
            EXPECT_EQ(s.bytes, w.sent.front().bytes) << "a resend is the same request";
        const std::uint8_t id = w.sent.front().invoke_id;
        ASSERT_NE(id, 0);
        EXPECT_TRUE(w.stack.invoke_id_free(id));
        EXPECT_TRUE(w.table.empty()) << "the ended transaction leaves nothing pending";
        EXPECT_TRUE(w.answer.error.empty());
        EXPECT_EQ(w.answer.warning, engine::kTimeoutTsm);
    }
}

TEST(WaitTransaction, UnboundSilentDeviceGetsOneDirectedWhoIsAndEndsAfterTheBindingWait) {
    struct Case {
        std::int64_t bind_timeout;
        std::int64_t end;  // the first pass at or after the binding wait
    };
    for (const Case c : {Case{3000, 3000}, Case{250, 300}, Case{0, 0}}) {
        SCOPED_TRACE(c.bind_timeout);
        Wait w;
        WaitTimings t = kCollector;
        t.bind_timeout_ms = c.bind_timeout;
        EXPECT_STREQ((w.run(t)), "NotBound");
        EXPECT_EQ(rig::now_ms, c.end);
        ASSERT_EQ(w.sent.size(), 1u);
        EXPECT_EQ(w.sent[0].kind, Sent::WhoIs);
        ASSERT_TRUE(w.sent[0].range.has_value());
        EXPECT_EQ(w.sent[0].range->low, rig::kDeviceId);
        EXPECT_EQ(w.sent[0].range->high, rig::kDeviceId);
        EXPECT_EQ(w.net->mem.sent[0].peer, rig::kBroadcast);
        EXPECT_TRUE(w.table.empty());
        EXPECT_EQ(w.answer.error, engine::kTimeoutApdu);
    }
}

TEST(WaitTransaction, DeviceBoundByItsIAmIsAskedOnceAndAnswered) {
    Wait w;
    w.answer_who_is = {{rig::kDeviceId, rig::kDevice}};
    w.answer_read = [](const Sent& s) {
        return std::vector<std::uint8_t>{0x30, s.invoke_id, 0x0c, 0x0c, 0x00, 0x00,
                                         0x00, 0x01,        0x19, 0x55, 0x3e, 0x44,
                                         0x41, 0xac,        0x00, 0x00, 0x3f};
    };
    EXPECT_STREQ((w.run(kCollector)), "Completed");
    EXPECT_EQ(rig::now_ms, 0) << "nothing had to be waited for";
    EXPECT_EQ(w.count(Sent::WhoIs), 1u);
    ASSERT_EQ(w.count(Sent::ReadProperty), 1u);
    const std::uint8_t id = w.sent.back().invoke_id;
    EXPECT_EQ(w.acked, std::vector<std::uint8_t>{id});
    EXPECT_TRUE(w.stack.invoke_id_free(id));
}

TEST(WaitTransaction, ErrorRejectAndAbortEndTheTransactionWithTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> apdu;  // octet 1, the invoke id, is filled in
        int id_offset;                   // added to the pending invoke id
        const char* end;
        const char* error;
    };
    const Case cases[] = {
        {"error unknown-property",
         {0x50, 0, 0x0c, 0x91, 0x02, 0x91, 0x20},
         0,
         "Completed",
         "[ошибка][property:unknown-property]"},
        {"reject unrecognized service",
         {0x60, 0, 0x09},
         0,
         "Completed",
         "[отклонение][Unrecognized Service:9]"},
        {"abort tsm-timeout", {0x71, 0, 0x0a}, 0, "Completed", "[прерывание][tsm-timeout:10]"},
        // Not ours: the handler ignores it and our request runs into its retries.
        {"error for another invoke id",
         {0x50, 0, 0x0c, 0x91, 0x02, 0x91, 0x20},
         1,
         "TsmFailed",
         ""},
        {"reject for another invoke id", {0x60, 0, 0x09}, 1, "TsmFailed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wait w;
        w.bind();
        w.answer_read = [&c](const Sent& s) {
            auto apdu = c.apdu;
            apdu[1] = static_cast<std::uint8_t>(s.invoke_id + c.id_offset);
            return s.at == 0 ? apdu : std::vector<std::uint8_t>{};  // the first send only
        };
        EXPECT_STREQ((w.run(kCollector)), c.end);
        EXPECT_EQ(w.answer.error, c.error);
        EXPECT_TRUE(w.stack.invoke_id_free(w.sent.front().invoke_id));
    }
}

void take_every_invoke_id(Wait& w) {
    w.bind();
    for (std::size_t i = 0; i < bacstack::kTsmSlots; ++i)
        ASSERT_NE(w.stack.tsm().next_free_invoke_id({}), 0);
}

TEST(WaitTransaction, RequestTheStackRefusesEndsAfterTheBindingWait) {
    struct Case {
        const char* name;
        std::function<void(Wait&)> set_up;
        const char* diagnostic;  // first line the stack reports, or empty
    };
    const Case cases[] = {
        {"every invoke id taken", take_every_invoke_id, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wait w;
        c.set_up(w);
        EXPECT_STREQ((w.run(kCollector)), "Refused");
        EXPECT_EQ(rig::now_ms, 3000);
        EXPECT_TRUE(w.sent.empty());
        EXPECT_EQ(w.answer.error, engine::kRequestRefused);
        if (*c.diagnostic) {
            ASSERT_FALSE(w.diagnostics.empty());
            EXPECT_EQ(w.diagnostics.front(), c.diagnostic);
            for (unsigned id = 1; id <= bacstack::kTsmSlots; ++id) {
                EXPECT_TRUE(w.stack.invoke_id_free(static_cast<std::uint8_t>(id)))
                    << "refused sends keep no id";
            }
        }
    }
    // Without any wait for the binding, the first refusal ends it.
    Wait w;
    take_every_invoke_id(w);
    EXPECT_STREQ((w.run({0, 100, 100, 100, 100})), "Refused");
    EXPECT_EQ(rig::now_ms, 0);
}

TEST(WaitTransaction, SteppingStartsOnlyOnceTheStepDelayHasPassedSinceTheLastUnboundPass) {
    // The I-Am comes in at 500 ms; the request goes out in the same pass. Counting the
    // step delay (300 ms) from the start instead would resend it at 600 ms already.
    Wait w;
    bool answered = false;
    w.net->before_receive = [&] {
        if (rig::now_ms >= 500 && !answered) {
            w.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
            answered = true;
        }
    };
    EXPECT_STREQ((w.run({3000, 300, 100, 100, 100})), "TsmFailed");
    EXPECT_EQ(w.times(Sent::WhoIs), std::vector<std::int64_t>{0});
    EXPECT_EQ(w.times(Sent::ReadProperty), (std::vector<std::int64_t>{500, 800, 900, 1000}));
    EXPECT_EQ(rig::now_ms, 1100);
}

TEST(WaitTransaction, AnswersFromAnotherHostWithOurInvokeIdEndNothing) {
    // Another host's PDU that happens to carry the pending invoke id arrives before the
    // device answers: the request is still resent and the device's real answer is taken.
    const bacstack::Endpoint stranger{0x0A4E000D, 47808};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> apdu;  // octet 1, the invoke id, is filled in
    };
    const Case cases[] = {
        {"abort", {0x71, 0, 0x0a}},
        {"reject", {0x60, 0, 0x09}},
        {"error", rig::unknown_property_apdu(0)},
        {"complex ack",
         {0x30, 0, 0x0c, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3e, 0x21, 0x05, 0x3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wait w;
        w.bind();
        w.answer_read = [&](const Sent& s) {
            if (s.at == 0) {  // the first send: only the stranger speaks
                auto apdu = c.apdu;
                apdu[1] = s.invoke_id;
                w.net->mem.queue(stranger, rig::frame(apdu));
                return std::vector<std::uint8_t>{};
            }
            return rig::ack_apdu(s.invoke_id, s.request, {bacstack::Value{21.5f}});
        };
        EXPECT_STREQ((w.run(kCollector)), "Completed");
        EXPECT_EQ(w.times(Sent::ReadProperty), (std::vector<std::int64_t>{0, 100}))
            << "the request was resent";
        const std::uint8_t id = w.sent.front().invoke_id;
        EXPECT_EQ(w.acked, std::vector<std::uint8_t>{id})
            << "only the device's answer reached the handler";
        EXPECT_EQ(w.taken, std::vector<std::uint32_t>{85});
        EXPECT_EQ(w.answer.error, "");
        EXPECT_TRUE(w.stack.invoke_id_free(id));
    }
}

TEST(WaitTransaction, LateAnswerToAnEarlierRequestIsNotTheCurrentAnswer) {
    // The device answers property 85 only after that read has given up; the duplicates of
    // that answer (earlier invoke id, same device) arrive while property 77 is being read.
    Wait w;
    w.bind();
    std::vector<Sent> earlier;
    w.answer_read = [&](const Sent& s) {
        if (s.request.property == 85) {
            earlier.push_back(s);
            return std::vector<std::uint8_t>{};
        }
        for (const Sent& e : earlier) {
            w.net->mem.queue(rig::kDevice, rig::frame(rig::ack_apdu(e.invoke_id, e.request,
                                                                    {bacstack::Value{21.5f}})));
        }
        return rig::ack_apdu(
            s.invoke_id, s.request,
            {bacstack::Value{bacstack::CharacterString{bacstack::charset::kUtf8, "dev-1234"}}});
    };
    EXPECT_STREQ((w.run(kCollector, 85)), "TsmFailed");
    ASSERT_EQ(earlier.size(), 4u);
    const std::uint8_t first = earlier.front().invoke_id;
    EXPECT_STREQ((w.run(kCollector, 77)), "Completed");
    const std::uint8_t current = w.sent.back().invoke_id;
    EXPECT_NE(current, first);
    EXPECT_EQ(w.acked, std::vector<std::uint8_t>{current})
        << "the four late answers reached no handler";
    EXPECT_EQ(w.taken, std::vector<std::uint32_t>{77});
    EXPECT_EQ(w.answer.property, 77u);
    EXPECT_TRUE(w.stack.invoke_id_free(first));
    EXPECT_TRUE(w.stack.invoke_id_free(current));
}

TEST(WaitTransaction, ConfirmedRequestsToUsAreRejectedOnlyWhenTheyBelongToTheTransaction) {
    const bacstack::Endpoint stranger{0x0A4E000C, 47808};
    struct Case {
        const char* name;
        bool bound;
        bool from_target;
        int invoke_id;  // of the request to us; -1: the pending one
        bool rejected;
        bool outcome;  // the Reject is the transaction's outcome
    };
    const Case cases[] = {
        {"from the target, another invoke id", true, true, 77, true, true},
        {"from the target, the pending invoke id", true, true, -1, true, true},
        // Anyone can send requests with every invoke id: the Reject goes back, but what
        // the device answers stays the outcome.
        {"from elsewhere, the pending invoke id", true, false, -1, true, false},
        {"from elsewhere, another invoke id", true, false, 77, false, false},
        // Nothing is pending while the device is unbound, so no invoke id belongs to us.
        {"from elsewhere while unbound, invoke id 0", false, false, 0, false, false},
        {"from the device while unbound, invoke id 0", false, true, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wait w;
        if (c.bound) w.bind();
        const bacstack::Endpoint from = c.from_target ? rig::kDevice : stranger;
        bool queued = false;
        w.net->before_receive = [&] {
            if (queued) return;
            queued = true;
            const std::uint8_t pending = w.sent.empty() ? 0 : w.sent.back().invoke_id;
            const auto id = static_cast<std::uint8_t>(c.invoke_id < 0 ? pending : c.invoke_id);
            w.net->mem.queue(
                from, rig::frame({0x00, 0x05, id, 0x0c, 0x0c, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4d}));
        };
        EXPECT_STREQ(w.run(kCollector), c.bound ? "TsmFailed" : "NotBound");
        std::size_t rejects = 0;
        for (const auto& d : w.net->mem.sent) {
            if (d.bytes.size() > 6 && d.bytes[6] == 0x60) {
                EXPECT_EQ(d.peer, from);
                ++rejects;
            }
        }
        EXPECT_EQ(rejects, c.rejected ? 1u : 0u);
        EXPECT_EQ(w.answer.error, c.outcome ? "[нераспознанная служба][отправлено отклонение]"
                                  : c.bound ? ""
                                            : std::string(engine::kTimeoutApdu));
    }
}

TEST(Matching, AnAnswerBelongsOnlyWithTheTargetsAddressAndThePendingInvokeId) {
    const bacstack::Address target = bacstack::Address::ipv4(rig::kDevice.ip, rig::kDevice.port);
    bacstack::Address routed = target;
    routed.net = 5;
    routed.len = 1;
    routed.adr[0] = 7;
    struct Case {
        const char* name;
        bacstack::Address pending_target;
        std::uint8_t pending_id;
        bacstack::Address src;
        std::uint8_t invoke_id;
        bool belongs;
    };
    const Case cases[] = {
        {"target and pending id", target, 9, target, 9, true},
        {"target, an earlier id", target, 9, target, 8, false},
        {"another host, the pending id", target, 9, bacstack::Address::ipv4(1, 47808), 9, false},
        {"routed target", routed, 9, routed, 9, true},
        {"the router instead of the routed target", routed, 9, target, 9, false},
        {"nothing sent yet, id 0 from the target", target, 0, target, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bacstack::Tsm tsm({});
        const std::vector<std::uint8_t> pdu{1, 2, 3};
        if (c.pending_id != 0) {
            tsm.set_next_invoke_id(c.pending_id);
            ASSERT_EQ(tsm.next_free_invoke_id({}), c.pending_id);
            tsm.set_confirmed_transaction(c.pending_id, c.pending_target,
                                          bacstack::service::kReadProperty, pdu);
        }
        EXPECT_EQ(tsm.awaits(c.invoke_id, c.src, bacstack::service::kReadProperty), c.belongs);
    }
}

TEST(WaitTransaction, ABindingThatGoesWhileTheRequestIsOutEndsByTheTsmAndFreesItsId) {
    // Many more transactions than there are invoke ids: a leaked id would show as a refusal.
    Wait w;
    w.stack.apdu_retries_set(0);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        w.bind();
        w.net->before_receive = [&] { w.stack.address_cache().remove(rig::kDeviceId); };
        ASSERT_STREQ((w.run(kCollector)), "TsmFailed");
    }
    for (unsigned id = 1; id <= bacstack::kTsmSlots; ++id)
        EXPECT_TRUE(w.stack.invoke_id_free(static_cast<std::uint8_t>(id)));
}

TEST(WaitTransaction, PacketsFromElsewhereDoNotRunTheRequestOutOfItsRetries) {
    // Every other receive finds a packet from another host (a busy LAN, or a flood), which
    // ends that receive at once; the device answers at 300 ms. The request timer follows the
    // time that passed, not the number of packets, so the answer is still awaited.
    const bacstack::Endpoint stranger{0x0A4E000D, 47808};
    Wait w;
    w.bind();
    bool odd = false, answered = false;
    w.net->before_receive = [&] {
        if ((odd = !odd)) w.net->mem.queue(stranger, rig::i_am_frame(4321));
        if (rig::now_ms >= 300 && !answered && !w.sent.empty()) {
            answered = true;
            const rig::Sent& s = w.sent.front();
            w.net->mem.queue(rig::kDevice, rig::frame(rig::ack_apdu(s.invoke_id, s.request,
                                                                    {bacstack::Value{1.0f}})));
        }
    };
    EXPECT_STREQ((w.run(kCollector)), "Completed");
    EXPECT_EQ(w.times(Sent::ReadProperty), (std::vector<std::int64_t>{0, 100, 200, 300}));
    EXPECT_EQ(w.taken, std::vector<std::uint32_t>{85});
}

}  // namespace
