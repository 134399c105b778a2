// The gateway engine over the in-memory network with the hand clock: what a poll and a
// write put on the wire, log and publish, and how each kind of outcome ends.
#include "engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bacstack/value_codec.hpp"
#include "bacstack/write_property.hpp"
#include "gateway_rig.hpp"

using gateway_rig::device_address;
using gateway_rig::Gateway;
using gateway_rig::kTimings;
using gateway_rig::parameter;
using gateway_rig::Publication;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

std::vector<std::uint8_t> real_ack(const rig::Sent& s, float v) {
    return rig::ack_apdu(s.invoke_id, s.request, {bacstack::Value{v}});
}

TEST(EnginePoll, OnePassReadsEveryParameterLogsAndPublishesItsOutcome) {
    Parameter converted = parameter("door", 3, 2);
    converted.topic_out.clear();
    converted.topics = {{"/devices/ahu/controls/door_f", "value * 2"},
                        {"/devices/ahu/controls/door_g", "value + 1"}};
    Gateway gw({parameter("setpoint", 2, 1), parameter("bad", 2, 1, 9999), converted});
    gw.activate();
    gw.answer_read = [](const rig::Sent& s) -> std::vector<std::uint8_t> {
        if (s.request.property == 9999) return rig::unknown_property_apdu(s.invoke_id);
        if (s.request.object.type == 3)
            return rig::ack_apdu(s.invoke_id, s.request,
                                 {bacstack::Value{bacstack::Enumerated{1}}});
        return real_ack(s, 21.5f);
    };

    EXPECT_EQ(gw.engine.poll_pass(gw.cache), 3u);

    EXPECT_THAT(gw.outlet.published,
                ElementsAre(Publication{"/devices/ahu/controls/setpoint", "21.500000"},
                            Publication{"/devices/ahu/controls/bad/meta/error",
                                        "[ошибка][property:unknown-property]"},
                            Publication{"/devices/ahu/controls/door_f", "[not a number]"},
                            Publication{"/devices/ahu/controls/door_g", "[not a number]"}));
    EXPECT_THAT(
        gw.log(),
        ElementsAre("info [request][device:1234][property:85][2:analog-value][instance:1]",
                    "info [response][device:1234][property:85][tag:4] 21.500000",
                    "info [request][device:1234][property:9999][2:analog-value][instance:1]",
                    "error [ошибка][property:unknown-property]",
                    "info [request][device:1234][property:85][3:binary-input][instance:2]",
                    "info [response][device:1234][property:85][tag:9] active"));
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 3u);
    EXPECT_EQ(gw.count(rig::Sent::WhoIs), 0u);
}

TEST(EnginePoll, AnInactiveDeviceIsNotPolledAndAConvertedNumberIsPublished) {
    Parameter converted = parameter("t", 2, 1);
    converted.topic_out.clear();
    converted.topics = {{"/devices/ahu/controls/t_f", "value * 9 / 5 + 32"}};
    Gateway gw({converted});
    gw.bind();
    gw.answer_read = [](const rig::Sent& s) { return real_ack(s, 20.0f); };
    EXPECT_EQ(gw.engine.poll_pass(gw.cache), 0u) << "no I-Am yet: not active";
    gw.activate();
    EXPECT_EQ(gw.engine.poll_pass(gw.cache), 1u);
    ASSERT_TRUE(gw.engine.settle_conversions());
    EXPECT_THAT(gw.outlet.published, ElementsAre(Publication{"/devices/ahu/controls/t_f", "68"}));
}

TEST(EnginePoll, PassesArePacedAndAnEmptyPassNeverSpins) {
    const struct {
        std::int64_t left;
        std::size_t requests;
        std::int64_t pause;
    } cases[] = {
        {600, 3, 600},  // the rest of poll_interval
        {0, 3, 0},      // a pass longer than poll_interval: the next one at once
        {-50, 3, 0},    //
        {0, 0, 100},    // nothing polled, poll_interval 0: the floor
        {5000, 0, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::pause_after_pass(c.left, c.requests), c.pause)
            << c.left << " ms left, " << c.requests << " requests";
}

// How each kind of silence ends, on the hand clock.
TEST(EngineTiming, SilentBoundDeviceGivesTheTsmWarningAfterTheRetries) {
    Gateway gw({parameter("setpoint", 2, 1)});
    gw.activate();  // bound, never answers
    gw.engine.poll_pass(gw.cache);
    // Sent once and re-sent three times, by steps of `delay` once `timeout_tsm` has passed.
    EXPECT_EQ(gw.times(rig::Sent::ReadProperty), (std::vector<std::int64_t>{0, 300, 400, 500}));
    EXPECT_THAT(gw.outlet.published,
                ElementsAre(Publication{"/devices/ahu/controls/setpoint", "[warning][timeout:TSM]"},
                            Publication{"/devices/ahu/controls/setpoint/meta/error",
                                        "[there are no values]"}));
    EXPECT_THAT(gw.log(), ElementsAre(::testing::StartsWith("info [request]")));
}

TEST(EngineTiming, ADeviceWithoutBindingGivesTheApduTimeoutAfterOneWhoIs) {
    Gateway gw({parameter("setpoint", 2, 1), parameter("other", 2, 2)});
    gw.cache.update(rig::kDeviceId, true, 1476, 999, device_address());  // active, unbound
    gw.engine.poll_pass(gw.cache);
    const auto who_is = gw.times(rig::Sent::WhoIs);
    ASSERT_EQ(who_is.size(), 2u) << "one directed Who-Is per parameter";
    EXPECT_EQ(who_is[1] - who_is[0], 1000) << "each waits `timeout`";
    EXPECT_EQ(gw.sent[0].range->low, rig::kDeviceId);
    EXPECT_EQ(gw.sent[0].range->high, rig::kDeviceId);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 0u);
    EXPECT_THAT(
        gw.outlet.published,
        ElementsAre(
            Publication{"/devices/ahu/controls/setpoint/meta/error", "[error][timeout:APDU]"},
            Publication{"/devices/ahu/controls/other/meta/error", "[error][timeout:APDU]"}));
}

TEST(EngineTiming, ARequestTheLayerKeepsRefusingEndsAfterTimeout) {
    Parameter name = parameter("name", 2, 1, 77);
    name.tag = "c_str";
    Gateway gw({name});
    gw.cache.update(rig::kDeviceId, true, 50, 999, device_address());
    gw.bind(50);  // a device that takes 50 octets: no write of a long text fits
    gw.write(name.topic_in, std::string(200, 'x'));
    EXPECT_THAT(gw.outlet.published,
                ElementsAre(Publication{"/devices/ahu/controls/name/meta/error",
                                        "[error][request refused]"}));
    EXPECT_GE(rig::now_ms, 1000);
    // Nothing but a Who-Is for the device: a binding another host's I-Am wrote may be
    // what refused the request, and the device's own I-Am puts it right whenever it comes
    // (nothing waits for it).
    ASSERT_EQ(gw.count(rig::Sent::WhoIs), 1u);
    EXPECT_EQ(gw.sent[0].range->low, rig::kDeviceId);
    EXPECT_EQ(gw.times(rig::Sent::WhoIs)[0], rig::now_ms);
    EXPECT_EQ(gw.sent.size(), 1u);
}

// The write path: what reaches the wire for each kind of command.
struct WriteCase {
    const char* name;
    bool read_only;
    const char* tag;
    const char* payload;
    std::vector<Publication> published;
    bool sent;
};

TEST(EngineWrite, CommandsAreRefusedConvertedOrWrittenAtPriority16) {
    const std::string value_topic = "/devices/ahu/controls/setpoint";
    const std::string error_topic = value_topic + "/meta/error";
    const std::vector<WriteCase> cases = {
        {"written",
         false,
         "real",
         "21.5",
         {{value_topic, "[success][write property]"}, {error_topic, "[there are no values]"}},
         true},
        {"read-only", true, "real", "21.5", {}, false},
        {"unparsable", false, "real", "abc", {{error_topic, "[error][parse value]"}}, false},
        // Without a type to write, any payload would go out as a NULL (a relinquish).
        {"tag misspelt", false, "Real", "21.5", {{error_topic, "[error][parse value]"}}, false},
        {"tag empty", false, "", "21.5", {{error_topic, "[error][parse value]"}}, false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parameter p = parameter("setpoint", 2, 1);
        p.read_only = c.read_only;
        p.tag = c.tag;
        Gateway gw({p});
        gw.activate();
        std::vector<std::uint8_t> request;
        gw.net->mem.on_send = [&](const bacstack::MemoryTransport::Datagram& d) {
            request = d.bytes;
            // SimpleACK of WriteProperty with the request's invoke id.
            gw.net->mem.queue(rig::kDevice, rig::frame({0x20, d.bytes.at(4 + 2 + 2), 0x0F}));
        };
        gw.write(p.topic_in, c.payload);
        EXPECT_EQ(gw.outlet.published, c.published);
        ASSERT_EQ(!request.empty(), c.sent);
        const auto log = gw.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), std::string("info Запись значения ") + c.payload);
        if (c.read_only) {
            EXPECT_THAT(log, ElementsAre(log.front(),
                                         "info Не удалось записать значение в параметр, запись в "
                                         "параметр setpoint ЗАПРЕЩЕНА!"));
        }
        if (!c.sent) continue;
        // NPDU expecting a reply, then WriteProperty of AV 1 present-value: REAL 21.5 in
        // [3], priority 16 in [4], no array index.
        const std::vector<std::uint8_t> apdu(request.begin() + 4 + 2, request.end());
        EXPECT_EQ(apdu, (std::vector<std::uint8_t>{0x00, 0x05, apdu[2], 0x0F, 0x0C, 0x00, 0x80,
                                                   0x00, 0x01, 0x19,    0x55, 0x3E, 0x44, 0x41,
                                                   0xAC, 0x00, 0x00,    0x3F, 0x49, 0x10}));
    }
}

TEST(EngineWrite, EveryMatchingParameterIsWrittenAndOthersAreLeftAlone) {
    Parameter a = parameter("setpoint", 2, 1);
    Parameter b = parameter("setpoint_copy", 2, 2);
    b.topic_in = a.topic_in;
    Gateway gw({a, b, parameter("other", 2, 3)});
    gw.activate();
    std::vector<std::uint32_t> instances;
    gw.net->mem.on_send = [&](const bacstack::MemoryTransport::Datagram& d) {
        instances.push_back(d.bytes.at(4 + 2 + 8));  // low octet of the object instance
        gw.net->mem.queue(rig::kDevice, rig::frame({0x20, d.bytes.at(4 + 2 + 2), 0x0F}));
    };
    gw.write(a.topic_in, "1");
    EXPECT_EQ(instances, (std::vector<std::uint32_t>{1, 2}));
    gw.write("/devices/ahu/controls/nothing/on", "1");
    EXPECT_EQ(instances.size(), 2u);
}

TEST(EngineWrite, ARefusedOrHostilePayloadNeitherReachesTheDeviceNorForgesLogLines) {
    Parameter p = parameter("name", 2, 1, 77);
    p.tag = "c_str";
    Gateway gw({p});
    gw.activate();
    gw.write(p.topic_in, "", 8u << 20);
    EXPECT_TRUE(gw.sent.empty()) << "nothing is written";
    EXPECT_THAT(gw.outlet.published,
                ElementsAre(Publication{p.topic_error, "[error][payload too large]"}));
    EXPECT_THAT(gw.log(), IsEmpty()) << "the MQTT client has logged the refusal";

    gw.outlet.published.clear();
    const std::string payload = "x\n[bacnet] [info] [response][device:1234] 1\r\a";
    gw.write(p.topic_in, payload + std::string(2000, 'y'));
    const auto log = gw.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().find('\n'), std::string::npos);
    EXPECT_THAT(log.front(), ::testing::StartsWith("info Запись значения x\\n[bacnet]"));
    EXPECT_THAT(log.front(), ::testing::EndsWith("... (всего " +
                                                 std::to_string(payload.size() + 2000) + " байт)"));
    EXPECT_LT(log.front().size(), 1200u);
}

TEST(EngineWrite, TagNamesMapToApplicationTags) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"null", 0},       {"real", 4},        {"object_id", 12},
        {"reserve_3", 15}, {"empty_list", 17}, {"date_time", 20},
        {"xy_color", 35},  {"log_record", 48}, {"", 0},
        {"Real", 0},       {"reserve_4", 0},   {"real ", 0},
    };
    for (const auto& [name, tag] : cases) EXPECT_EQ(engine::tagByName(name), tag) << name;
}

// Answers as logged and published, set directly.
TEST(EngineAnswer, LogLinesForEachShapeOfAnswer) {
    struct Case {
        std::uint32_t property;
        std::vector<std::string> values;
        std::string error, success;
        std::vector<std::string> log;
    };
    const std::string h30 = "info [response][device:7][property:30][tag:12]";
    const std::vector<Case> cases = {
        {85, {"1.5"}, "", "", {"info [response][device:7][property:85][tag:12] 1.5"}},
        {30, {"a", "1", "x", "b", "22", "y"}, "", "", {h30, "info a1   \tx", "info b22  \ty"}},
        {30,
         {"a", "1", "x", "b", "22"},
         "",
         "",
         {h30, "info a", "info 1", "info x", "info b", "info 22"}},
        {30, {"a", "", "x", "b", "2", "y"}, "", "", {h30, "info b2   \ty"}},
        {371, {"75", "", "77"}, "", "", {"info 75 77 "}},
        {76,
         {"(1, 2)", "(3, 4)"},
         "",
         "",
         {"info [response][device:7][property:76][tag:12]", "info (1, 2)", "info (3, 4)"}},
        {85, {"1"}, "[ошибка][x:y]", "", {"error [ошибка][x:y]"}},
        {85, {}, "", "[success][write property]", {"info [success][write property]"}},
    };
    for (const Case& c : cases) {
        Gateway gw({});
        outcome::Answer a;
        a.property = c.property;
        a.tag = 12;
        a.values = c.values;
        a.error = c.error;
        a.success = c.success;
        gw.engine.logAnswer(7, a);
        EXPECT_EQ(gw.log(), c.log) << c.property << " with " << c.values.size() << " values";
    }
}

TEST(EngineAnswer, PublicationsForEachOutcome) {
    Parameter plain = parameter("p", 2, 1);
    Parameter converted = parameter("c", 2, 1);
    converted.topic_out.clear();
    converted.topics = {{"/devices/ahu/controls/c_x", "value"}};
    const std::string p_err = plain.topic_error, c_err = converted.topic_error;
    struct Case {
        const Parameter& p;
        std::uint32_t property;
        std::vector<std::string> values;
        std::string error, warning, success;
        std::vector<Publication> published;
    };
    const std::vector<Case> cases = {
        {plain, 85, {"1", "2"}, "", "", "", {{plain.topic_out, "1"}, {plain.topic_out, "2"}}},
        {plain, 85, {"1"}, "[e]", "[w]", "[s]", {{p_err, "[e]"}}},
        {plain,
         85,
         {},
         "",
         "[w]",
         "",
         {{plain.topic_out, "[w]"}, {p_err, "[there are no values]"}}},
        {plain,
         85,
         {},
         "",
         "",
         "[s]",
         {{plain.topic_out, "[s]"}, {p_err, "[there are no values]"}}},
        {plain, 76, {"(8, 1)"}, "", "", "", {}},
        {plain, 371, {"85"}, "", "", "", {}},
        // Without a value topic, what is not a value goes to the error topic.
        {converted, 85, {}, "", "[w]", "", {{c_err, "[w]"}, {c_err, "[there are no values]"}}},
        {converted, 85, {}, "", "", "[s]", {{c_err, "[s]"}, {c_err, "[there are no values]"}}},
        {converted,
         85,
         {"3", "on"},
         "",
         "",
         "",
         {{"/devices/ahu/controls/c_x", "3"}, {"/devices/ahu/controls/c_x", "[not a number]"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Gateway gw({});
        outcome::Answer a;
        a.property = c.property;
        a.values = c.values;
        a.error = c.error;
        a.warning = c.warning;
        a.success = c.success;
        gw.engine.publishAnswer(c.p, a);
        ASSERT_TRUE(gw.engine.settle_conversions());
        // Converted values come from the converter threads: their order against the texts
        // published directly is not fixed, their order per topic is.
        std::vector<Publication> published = gw.outlet.published, expected = c.published;
        std::stable_sort(published.begin(), published.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        if (c.p.topic_out.empty()) {
            std::sort(published.begin(), published.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(published, expected) << "case " << i;
    }
}

// The handlers of the engine's own device.
TEST(EngineHandlers, IAmBindsTheDeviceAndMarksItActiveOnlyWhenSomethingChanged) {
    Gateway gw({parameter("setpoint", 2, 1)});
    gw.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
    gw.net->mem.queue(rig::kDevice, rig::i_am_frame(4321));  // not configured: binding only
    gw.engine.discoverDevices(-1, -1);
    unsigned max_apdu = 0;
    bacstack::Address a;
    EXPECT_TRUE(gw.stack.bind_request(rig::kDeviceId, max_apdu, a));
    EXPECT_TRUE(gw.stack.bind_request(4321, max_apdu, a));
    EXPECT_EQ(gw.cache.loadDevices(DeviceFilter::Active), 0);
    ASSERT_EQ(gw.cache.active_devices.size(), 1u);
    EXPECT_EQ(gw.cache.active_devices[0].id, rig::kDeviceId);
    EXPECT_EQ(gw.cache.active_devices[0].max_apdu, 1476u);
    gw.cache.releaseDevices(DeviceFilter::Active);
    EXPECT_EQ(rig::now_ms, 1000) << "discovery listens for `timeout`";
}

TEST(EngineHandlers, WhoIsIsAnsweredWhenItsRangeHoldsTheGatewayInstance) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> apdu;
        bool answered;
    } cases[] = {
        {"no range", {0x10, 0x08}, true},
        {"range with 4194303", {0x10, 0x08, 0x0B, 0x3F, 0xFF, 0xF0, 0x1B, 0x3F, 0xFF, 0xFF}, true},
        {"range without it", {0x10, 0x08, 0x09, 0x01, 0x19, 0x64}, false},
    };
    for (const auto& c : cases) {
        Gateway gw({});
        std::vector<std::uint8_t> frame = rig::frame(c.apdu);
        frame[1] = 0x0B;  // Original-Broadcast-NPDU
        gw.net->mem.queue(rig::kDevice, frame, true);
        gw.engine.discoverDevices(0, 0);
        std::size_t i_ams = 0;
        for (const auto& d : gw.net->mem.sent) {
            // I-Am: unconfirmed service 0 with our instance 4194303 (0x023FFFFF).
            const std::vector<std::uint8_t> i_am = {0x10, 0x00, 0xC4, 0x02, 0x3F, 0xFF, 0xFF};
            i_ams += std::search(d.bytes.begin(), d.bytes.end(), i_am.begin(), i_am.end()) !=
                     d.bytes.end();
        }
        EXPECT_EQ(i_ams, c.answered ? 1u : 0u) << c.name;
    }
}

// A hostile or confused LAN: answers are taken by where the request went, and what does not
// belong to a transaction never lands on a topic.
std::vector<std::string> lines_with(const std::vector<std::string>& log, std::string_view what) {
    std::vector<std::string> found;
    for (const std::string& line : log) {
        if (line.find(what) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Another host announcing the instance of a device that answers gets nothing: the binding
// stays, reads and writes go to the device, and the claim is reported once the device has
// answered after it (two hosts answer for one instance).
TEST(EngineTrust, AnotherAddressClaimingADeviceThatAnswersIsReportedAndGetsNothing) {
    const bacstack::Endpoint stranger{0x0A4E0063, 47808};  // 10.78.0.99
    Gateway gw({parameter("setpoint", 2, 1)});
    gw.activate();
    gw.answer_read = [](const rig::Sent& s) { return real_ack(s, 21.5f); };
    gw.answer_write = [](const rig::Sent& s) {
        return std::vector<std::uint8_t>{0x20, s.invoke_id, bacstack::service::kWriteProperty};
    };
    gw.engine.poll_pass(gw.cache);
    gw.log();
    for (int i = 0; i < 5; ++i) {
        gw.net->mem.queue(stranger, rig::i_am_frame(rig::kDeviceId));
        gw.engine.idle_until(rig::now_ms + 100);
    }
    gw.engine.poll_pass(gw.cache);
    gw.write("/devices/ahu/controls/setpoint/on", "99.5");
    for (const rig::Sent& s : gw.sent) EXPECT_EQ(s.to, rig::kDevice);
    EXPECT_EQ(gw.count(rig::Sent::WriteProperty), 1u);
    const std::vector<std::string> log = gw.log();
    EXPECT_THAT(lines_with(log, "[duplicate instance]"),
                ElementsAre("warning [device:1234][duplicate instance] 10.78.0.11:47808 and "
                            "10.78.0.99:47808 both answer for it; the binding stays with "
                            "10.78.0.11:47808"));
    EXPECT_THAT(lines_with(log, "[address changed]"), IsEmpty());
}

// A device that has stopped answering moves with the next I-Am; every change is told, a host
// that keeps flipping it at most once a minute.
TEST(EngineTrust, ADeviceThatStoppedAnsweringMovesAndEveryChangeIsLogged) {
    const bacstack::Endpoint elsewhere{0x0A4E0063, 47808};  // 10.78.0.99
    Gateway gw({parameter("setpoint", 2, 1)});
    gw.activate();
    gw.engine.poll_pass(gw.cache);  // unanswered
    gw.log();
    const auto i_am_from = [&](const bacstack::Endpoint& at) {
        gw.net->mem.queue(at, rig::i_am_frame(rig::kDeviceId));
        gw.engine.idle_until(rig::now_ms + 100);
    };
    i_am_from(rig::kDevice);  // the same address: nothing to tell
    i_am_from(elsewhere);
    for (int i = 0; i < 3; ++i) {
        i_am_from(rig::kDevice);
        i_am_from(elsewhere);
    }
    rig::now_ms += 60000;
    i_am_from(rig::kDevice);
    EXPECT_THAT(lines_with(gw.log(), "[address changed]"),
                ElementsAre("warning [device:1234][address changed] 10.78.0.11:47808 -> "
                            "10.78.0.99:47808",
                            "warning [device:1234][address changed] 10.78.0.99:47808 -> "
                            "10.78.0.11:47808 (and 6 more changes)"));
}

// A device at a fixed address stays there whatever announces it, answering or not.
TEST(EngineTrust, AFixedAddressIsKeptAgainstEveryIAmFromElsewhere) {
    const bacstack::Endpoint stranger{0x0A4E0063, 47808};  // 10.78.0.99
    engine::EngineOptions options;
    options.fixed_addresses[rig::kDeviceId] =
        bacstack::Address::ipv4(rig::kDevice.ip, rig::kDevice.port);
    Gateway gw({parameter("setpoint", 2, 1)}, kTimings, options);
    // Polled from the start, without an I-Am.
    gw.engine.poll_pass(gw.cache);  // unanswered: the device counts as silent
    ASSERT_GE(gw.count(rig::Sent::ReadProperty), 1u);
    gw.log();
    for (int i = 0; i < 3; ++i) {
        gw.net->mem.queue(stranger, rig::i_am_frame(rig::kDeviceId));
        gw.engine.idle_until(rig::now_ms + 100);
    }
    gw.sent.clear();
    gw.answer_read = [](const rig::Sent& s) { return real_ack(s, 21.5f); };
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(gw.count(rig::Sent::ReadProperty), 1u);
    for (const rig::Sent& s : gw.sent) EXPECT_EQ(s.to, rig::kDevice);
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/setpoint", "21.500000"}));
    EXPECT_THAT(lines_with(gw.log(), "[address fixed]"),
                ElementsAre("warning [device:1234][address fixed] I-Am from 10.78.0.99:47808 "
                            "ignored, the device is at 10.78.0.11:47808"));
}

TEST(EngineTrust, AnIAmThatRebindsTheDeviceMidTransactionDoesNotLoseTheAnswer) {
    const bacstack::Endpoint elsewhere{0x0A4E0063, 47808};  // 10.78.0.99, nobody there
    Gateway gw({parameter("setpoint", 2, 1)});
    gw.activate();
    gw.answer_read = [&](const rig::Sent& s) {
        // Before the device answers, an I-Am moves its binding (forged, or the device moved).
        if (s.at == 0) gw.net->mem.queue(elsewhere, rig::i_am_frame(rig::kDeviceId));
        return real_ack(s, 21.5f);
    };
    gw.engine.poll_pass(gw.cache);
    EXPECT_THAT(gw.outlet.published,
                ElementsAre(Publication{"/devices/ahu/controls/setpoint", "21.500000"}));
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 1u) << "taken at once, not resent";
}

TEST(EngineTrust, ADeviceThatStopsAnsweringIsAskedForAgainOncePerPass) {
    // The device's binding points where it no longer is; it answers a Who-Is from its new
    // address, and the rest of the pass reads it there. Nothing waits for that I-Am: the
    // request that went out before it came is lost too (one more lost transaction when a
    // device really moves), and the next goes where the device answers from.
    const bacstack::Endpoint moved{0x0A4E0021, 47808};
    Gateway gw({parameter("a", 2, 1), parameter("b", 2, 2), parameter("c", 2, 3)});
    gw.activate();
    gw.answer_who_is = {{rig::kDeviceId, moved}};
    gw.answer_read = [&](const rig::Sent& s) {
        return s.to == moved ? real_ack(s, 1.0f) : std::vector<std::uint8_t>{};
    };
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(gw.count(rig::Sent::WhoIs), 1u);
    const rig::Sent& who_is = *std::find_if(gw.sent.begin(), gw.sent.end(), [](const rig::Sent& s) {
        return s.kind == rig::Sent::WhoIs;
    });
    ASSERT_TRUE(who_is.range.has_value());
    EXPECT_EQ(who_is.range->low, rig::kDeviceId);
    EXPECT_EQ(who_is.range->high, rig::kDeviceId);
    EXPECT_THAT(
        gw.outlet.published,
        ElementsAre(Publication{"/devices/ahu/controls/a", "[warning][timeout:TSM]"},
                    Publication{"/devices/ahu/controls/a/meta/error", "[there are no values]"},
                    Publication{"/devices/ahu/controls/b", "[warning][timeout:TSM]"},
                    Publication{"/devices/ahu/controls/b/meta/error", "[there are no values]"},
                    Publication{"/devices/ahu/controls/c", "1.000000"}));

    // Dead for good: one Who-Is a pass, however many parameters time out.
    gw.answer_who_is.clear();
    gw.answer_read = nullptr;
    gw.bind();
    gw.sent.clear();
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::WhoIs), 1u);
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::WhoIs), 2u);
}

TEST(EngineTrust, AStrayRequestBetweenTransactionsLandsOnNoTopic) {
    Gateway gw({parameter("a", 2, 1), parameter("b", 2, 2)});
    gw.stack.set_device_instance(engine::kGatewayInstance);
    gw.activate();
    gw.answer_read = [](const rig::Sent& s) { return real_ack(s, 2.0f); };
    gw.engine.poll_pass(gw.cache);
    gw.outlet.published.clear();
    // What the data link's upkeep hands up during the poll's sleep: a ReadProperty from the
    // device the last transaction talked to.
    gw.net->mem.queue(rig::kDevice, rig::frame({0x00, 0x05, 0x01, 0x0c, 0x0c, 0x02, 0x00, 0x04,
                                                0xd2, 0x19, 0x4d}));
    bacstack::Address src;
    std::array<std::uint8_t, bacstack::kReceiveBuffer> rx{};
    ASSERT_TRUE(gw.stack.receive_and_handle(src, rx, 0));
    gw.engine.poll_pass(gw.cache);
    EXPECT_THAT(gw.outlet.published,
                ElementsAre(Publication{"/devices/ahu/controls/a", "2.000000"},
                            Publication{"/devices/ahu/controls/b", "2.000000"}));
}

}  // namespace

namespace {

// A device's availability: "1" at its first answer, "0" once after a whole pass without one,
// "1" again when it answers; one log line each way.
TEST(EngineAvailability, ADeviceIsUnavailableAfterAWholePassWithoutAnswerAndBackAtItsFirst) {
    engine::EngineOptions options;
    options.availability = true;
    Gateway gw({parameter("a", 2, 1), parameter("b", 2, 2)}, kTimings, options);
    gw.activate();
    bool answering = true;
    gw.answer_read = [&](const rig::Sent& s) {
        return answering ? real_ack(s, 1.0f) : std::vector<std::uint8_t>{};
    };
    const std::string topic = "/devices/ahu/meta/available";
    gw.engine.poll_pass(gw.cache);
    EXPECT_THAT(gw.outlet.retained, ElementsAre(Publication{topic, "1"}));
    answering = false;
    gw.engine.poll_pass(gw.cache);
    gw.engine.poll_pass(gw.cache);
    EXPECT_THAT(gw.outlet.retained, ElementsAre(Publication{topic, "1"}, Publication{topic, "0"}));
    answering = true;
    gw.engine.poll_pass(gw.cache);
    gw.engine.poll_pass(gw.cache);
    EXPECT_THAT(gw.outlet.retained, ElementsAre(Publication{topic, "1"}, Publication{topic, "0"},
                                                Publication{topic, "1"}));
    const std::vector<std::string> log = gw.log();
    EXPECT_THAT(lines_with(log, "[device:1234][available]"), ::testing::SizeIs(2));
    EXPECT_THAT(lines_with(log, "[device:1234][unavailable]"),
                ElementsAre("warning [device:1234][unavailable] no answer in a whole pass"));

    // Off (the default), no such topic.
    Gateway plain({parameter("a", 2, 1)});
    plain.activate();
    plain.engine.poll_pass(plain.cache);
    EXPECT_THAT(plain.outlet.retained, IsEmpty());
}

// A device with its own poll interval longer than the connection's is left out of the passes
// until its own is up.
TEST(EnginePace, ADeviceWithItsOwnIntervalIsPolledAtItsPace) {
    engine::EngineOptions options;
    options.poll_intervals[rig::kDeviceId] = 5000;
    Gateway gw({parameter("a", 2, 1)}, kTimings, options);
    gw.activate();
    gw.answer_read = [](const rig::Sent& s) { return real_ack(s, 1.0f); };
    for (int pass = 0; pass < 12; ++pass) {
        gw.engine.poll_pass(gw.cache);
        rig::now_ms += 1000;
    }
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 3u) << "at 0, 5 and 10 s";
}

}  // namespace
