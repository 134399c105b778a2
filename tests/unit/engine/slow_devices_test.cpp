// The engine under slow, lossy and silent devices, over the in-memory network and the hand
// clock: late answers, lanes, the wait between passes, batches that go unanswered and the
// commands of a device that does not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bacstack/value_codec.hpp"
#include "bacstack/who_is.hpp"
#include "engine/engine.hpp"
#include "gateway_rig.hpp"

using gateway_rig::Gateway;
using gateway_rig::kTimings;
using gateway_rig::parameter;
using gateway_rig::Publication;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Apdu = std::vector<std::uint8_t>;

// A device of its own in the cache, active and bound, with analog values 1..count.
void add_device(Gateway& gw, std::uint32_t id, const bacstack::Endpoint& at,
                const std::string& name, std::uint32_t count) {
    gw.cache.insert(id, false, name);
    for (std::uint32_t i = 1; i <= count; ++i) {
        Parameter p = parameter("v" + std::to_string(i), 2, i);
        p.topic_out = "/devices/" + name + "/controls/v" + std::to_string(i);
        p.topic_in = p.topic_out + "/on";
        p.topic_error = p.topic_out + "/meta/error";
        gw.cache.insert(static_cast<std::int32_t>(id), p);
    }
    gw.cache.update(id, true, 1476, 999, gateway_rig::device_address());
    gw.stack.add_binding(id, 1476, bacstack::Address::ipv4(at.ip, at.port));
}

// Every analog value holds its instance number.
Apdu value_answer(const rig::Sent& s) {
    return rig::ack_apdu(s.invoke_id, s.request,
                         {bacstack::Value{static_cast<float>(s.request.object.instance)}});
}

std::size_t count(const std::vector<Publication>& published, const Publication& p) {
    return static_cast<std::size_t>(std::count(published.begin(), published.end(), p));
}

TEST(SlowDevices, ALateAnswerNeverEndsANewerRequestThatGotItsInvokeId) {
    // The device answers the first request only after the gateway gave it up, and the next
    // request to it is handed the very same invoke id if nothing stops that. The late answer
    // must find nothing: the newer request ends by its own time-out.
    struct Case {
        const char* name;
        bool read;                      // a ReadProperty pair, else a WriteProperty pair
        Apdu (*late)(std::uint8_t id);  // the late answer to the first request
        Publication wrong;              // what it would publish for the second one
    };
    const Case cases[] = {
        {"Simple-ACK",
         false,
         [](std::uint8_t id) {
             return Apdu{0x20, id, 15};
         },
         {"/devices/ahu/controls/a1", "[success][write property]"}},
        {"Error",
         false,
         [](std::uint8_t id) { return Apdu{0x50, id, 15, 0x91, 0x02, 0x91, 0x28}; },
         {"/devices/ahu/controls/a1/meta/error", "[ошибка][property:write-access-denied]"}},
        {"Reject",
         false,
         [](std::uint8_t id) {
             return Apdu{0x60, id, 0x04};
         },
         {"/devices/ahu/controls/a1/meta/error", "[отклонение][Invalid Tag:4]"}},
        {"Abort",
         false,
         [](std::uint8_t id) {
             return Apdu{0x71, id, 0x04};
         },
         {"/devices/ahu/controls/a1/meta/error", "[прерывание][Segmentation Not Supported:4]"}},
        {"ReadProperty-ACK",
         true,
         [](std::uint8_t id) {
             return rig::ack_apdu(id,
                                  bacstack::read_property_request(2, 1, 85, bacstack::kArrayAll),
                                  {bacstack::Value{99.0f}});
         },
         {"/devices/ahu/controls/a1", "99.000000"}},
    };
    for (const unsigned lanes : {1u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lanes == 1 ? ", one lane" : ", two lanes"));
            Gateway gw({parameter("a1", 2, 1)}, kTimings, {false, lanes});
            gw.activate();
            int phase = 1;
            std::optional<std::uint8_t> first;
            const auto answer = [&](const rig::Sent& s) {
                if (phase == 1) {
                    first = s.invoke_id;
                    return Apdu{};
                }
                return c.late(*first);
            };
            gw.answer_read = answer;
            gw.answer_write = answer;
            const auto run = [&](const char* value) {
                if (c.read) {
                    gw.engine.poll_pass(gw.cache);
                } else {
                    gw.write("/devices/ahu/controls/a1/on", value);
                }
            };
            run("1");
            ASSERT_TRUE(first.has_value());
            gw.outlet.published.clear();
            phase = 2;
            gw.stack.tsm().set_next_invoke_id(*first);
            run("2");
            EXPECT_EQ(count(gw.outlet.published, c.wrong), 0u);
            EXPECT_EQ(
                count(gw.outlet.published, {"/devices/ahu/controls/a1", "[warning][timeout:TSM]"}),
                1u);
            const auto kind = c.read ? rig::Sent::ReadProperty : rig::Sent::WriteProperty;
            for (const rig::Sent& s : gw.sent) {
                if (s.kind == kind && s.at > gw.sent.front().at + 1000) {
                    EXPECT_NE(s.invoke_id, *first) << "the id went back to the same device";
                }
            }
        }
    }
}

TEST(SlowDevices, SilentDevicesLeaveLanesToTheDevicesThatAnswer) {
    // Two lanes, two silent devices listed first, two that answer: once the silent ones have
    // shown they do not answer, they share one lane and the others are read at once, not
    // after every silent read has run into its time-out.
    Gateway gw({}, kTimings, {false, 2});
    const bacstack::Endpoint silent1{0x0A4E0021, 47808}, silent2{0x0A4E0022, 47808};
    const bacstack::Endpoint live1{0x0A4E0031, 47808}, live2{0x0A4E0032, 47808};
    add_device(gw, 1201, silent1, "s1", 3);
    add_device(gw, 1202, silent2, "s2", 3);
    add_device(gw, 1301, live1, "l1", 3);
    add_device(gw, 1302, live2, "l2", 3);
    std::vector<std::int64_t> live_at;
    gw.answer_read = [&](const rig::Sent& s) {
        if (s.to == silent1 || s.to == silent2) return Apdu{};
        live_at.push_back(rig::now_ms);
        return value_answer(s);
    };
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(live_at.size(), 6u);
    // One silent read ends after timeout_tsm (300) and four receive waits (100): 700 ms.
    EXPECT_LT(*std::max_element(live_at.begin(), live_at.end()), 1000)
        << "the devices that answer waited for the silent ones' passes";
    EXPECT_EQ(count(gw.outlet.published, {"/devices/s2/controls/v3", "[warning][timeout:TSM]"}),
              1u);
    EXPECT_EQ(count(gw.outlet.published, {"/devices/l2/controls/v3", "3.000000"}), 1u);
}

TEST(SlowDevices, WithOneLaneATimeOutCostsItsOwnTimeAndNothingMore) {
    // The plain sequence: a silent device's read ends by its time-out, its Who-Is goes out,
    // and the next device's read follows at once; nothing waits for the silent device's I-Am.
    Gateway gw({parameter("a1", 2, 1)});
    const bacstack::Endpoint dead{0x0A4E0021, 47808};
    add_device(gw, 1201, dead, "dead", 1);
    gw.activate();
    gw.answer_read = [&](const rig::Sent& s) { return s.to == dead ? Apdu{} : value_answer(s); };
    gw.engine.poll_pass(gw.cache);
    std::int64_t last_dead = -1, live = -1;
    for (const rig::Sent& s : gw.sent) {
        if (s.kind != rig::Sent::ReadProperty) continue;
        if (s.to == dead) last_dead = s.at;
        if (s.to == rig::kDevice) live = s.at;
    }
    ASSERT_GE(last_dead, 0);
    ASSERT_GT(live, last_dead) << "the silent device is listed first";
    // The last resend's timer (100 ms) and the receive it took to notice: no `timeout` wait.
    EXPECT_LE(live - last_dead, 2 * 100);
    EXPECT_EQ(gw.count(rig::Sent::WhoIs), 1u) << "the silent device is asked for again";
}

TEST(SlowDevices, BetweenPassesPacketsAreHandledAsTheyComeAndNothingIsReadWithoutOne) {
    Gateway gw({parameter("a1", 2, 1)});
    gw.activate();
    gw.answer_read = value_answer;
    gw.engine.poll_pass(gw.cache);
    const int receives = gw.net->receives - gw.net->waits;
    const int waits = gw.net->waits;
    // Five idle seconds with nothing on the wire: one wait, no receive.
    gw.engine.idle_until(rig::now_ms + 5000);
    EXPECT_EQ(gw.net->receives - gw.net->waits, receives);
    EXPECT_LE(gw.net->waits - waits, 2);
    // A front end's Who-Is in the middle of the idle time is answered then, not at the
    // next pass.
    const std::size_t sent = gw.sent.size();
    std::vector<std::uint8_t> who_is;
    bacstack::Writer w(who_is);
    bacstack::encode_who_is(w, -1, -1);
    std::vector<std::uint8_t> frame = rig::frame(who_is);
    frame[1] = 0x0b;  // Original-Broadcast
    gw.net->mem.queue(rig::kDevice, frame, true);
    const std::int64_t asked_at = rig::now_ms;
    gw.engine.idle_until(rig::now_ms + 5000);
    ASSERT_GT(gw.sent.size(), sent) << "no I-Am went out";
    EXPECT_EQ(gw.sent[sent].at, asked_at);
    EXPECT_EQ(gw.sent[sent].to, rig::kBroadcast);
}

TEST(SlowDevices, ADeviceThatLetsBatchesGoUnansweredIsReadOneByOne) {
    // Batches get no answer while single reads do: each pass still reads every value, and the
    // second time the device is read one property at a time from then on.
    std::vector<Parameter> ps;
    for (std::uint32_t i = 1; i <= 4; ++i) ps.push_back(parameter("a" + std::to_string(i), 2, i));
    Gateway gw(ps, kTimings, {true, 1});
    gw.activate();
    gw.answer_read = value_answer;
    gw.answer_rpm = [](const rig::Sent&) { return Apdu{}; };
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        gw.outlet.published.clear();
        gw.engine.poll_pass(gw.cache);
        for (std::uint32_t i = 1; i <= 4; ++i) {
            EXPECT_EQ(count(gw.outlet.published, {"/devices/ahu/controls/a" + std::to_string(i),
                                                  std::to_string(static_cast<float>(i))}),
                      1u);
        }
    }
    EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), 2u * 4u) << "two batches and resends";
    EXPECT_THAT(gw.log(),
                Contains(HasSubstr("[device:1234][read multiple][fallback to single reads] "
                                   "[batches unanswered]")));
}

TEST(SlowDevices, ADeadDevicesBatchCostsOneProbeNotARequestPerValue) {
    std::vector<Parameter> ps;
    for (std::uint32_t i = 1; i <= 4; ++i) ps.push_back(parameter("a" + std::to_string(i), 2, i));
    Gateway gw(ps, kTimings, {true, 1});
    gw.activate();
    gw.answer_read = [](const rig::Sent&) { return Apdu{}; };
    gw.answer_rpm = [](const rig::Sent&) { return Apdu{}; };
    gw.engine.poll_pass(gw.cache);
    for (std::uint32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(count(gw.outlet.published,
                        {"/devices/ahu/controls/a" + std::to_string(i), "[warning][timeout:TSM]"}),
                  1u);
    }
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 4u) << "one probe, sent and resent thrice";
    EXPECT_THAT(gw.log(), Not(Contains(HasSubstr("fallback to single reads"))));
}

}  // namespace
