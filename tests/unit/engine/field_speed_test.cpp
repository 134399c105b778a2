// The poll's field-speed options over the in-memory network with the hand clock: batches of
// ReadPropertyMultiple and devices in parallel give every parameter what the one-at-a-time
// poll gives it, and learn what each device takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bacstack/read_property_multiple.hpp"
#include "bacstack/value_codec.hpp"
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

constexpr std::uint32_t kUnknownProperty = 9999;
constexpr std::uint32_t kMissingInstance = 3;

// What the simulated device holds: a REAL per analog value, "active" for binary inputs, and
// no property 9999 anywhere.
std::optional<bacstack::Value> value_of(std::uint32_t type, std::uint32_t instance,
                                        std::uint32_t property) {
    if (property == kUnknownProperty) return std::nullopt;
    if (type == 3) return bacstack::Value{bacstack::Enumerated{1}};
    return bacstack::Value{20.0f + static_cast<float>(instance)};
}

std::vector<std::uint8_t> read_answer(const rig::Sent& s) {
    const auto v = value_of(s.request.object.type, s.request.object.instance, s.request.property);
    if (!v) return rig::unknown_property_apdu(s.invoke_id);
    return rig::ack_apdu(s.invoke_id, s.request, {*v});
}

std::vector<std::uint8_t> multiple_answer(const rig::Sent& s) {
    std::vector<std::vector<std::uint8_t>> data;  // keeps the values the results point to
    std::vector<bacstack::ReadAccessResult> results;
    for (const bacstack::ReadAccessSpec& a : s.accesses) {
        bacstack::ReadAccessResult r{a.object, {}};
        for (const bacstack::PropertyReference& ref : a.properties) {
            bacstack::PropertyResult pr{ref.property, ref.array_index, std::nullopt, {}};
            const auto v = value_of(a.object.type, a.object.instance, ref.property);
            if (v) {
                data.emplace_back();
                bacstack::Writer w(data.back());
                bacstack::encode_value(w, *v);
            } else {
                pr.error = bacstack::PropertyAccessError{2, 32};
            }
            r.results.push_back(pr);
        }
        results.push_back(std::move(r));
    }
    // Spans taken once every vector is in place.
    std::size_t k = 0;
    for (bacstack::ReadAccessResult& r : results) {
        for (bacstack::PropertyResult& pr : r.results) {
            if (!pr.error) pr.application_data = data[k++];
        }
    }
    std::vector<std::uint8_t> apdu;
    bacstack::Writer w(apdu);
    bacstack::encode_read_property_multiple_ack(w, s.invoke_id, results);
    return apdu;
}

std::size_t properties_in(const rig::Sent& s) {
    std::size_t n = 0;
    for (const auto& a : s.accesses) n += a.properties.size();
    return n;
}

std::vector<Parameter> mixed_parameters() {
    Parameter converted = parameter("door", 3, 7);
    converted.topic_out.clear();
    converted.topics = {{"/devices/ahu/controls/door_f", "value * 2"}};
    return {parameter("a1", 2, 1), parameter("a2", 2, 2), parameter("bad", 2, 2, 9999), converted,
            parameter("a4", 2, 4), parameter("a5", 2, 5)};
}

// Lines of the "bacnet" log that belong to parameters, sorted.
std::vector<std::string> parameter_lines(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.find("[read multiple]") != l.npos; });
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<Publication> sorted(std::vector<Publication> p) {
    std::sort(p.begin(), p.end());
    return p;
}

TEST(FieldSpeed, EveryModeGivesEachParameterWhatSingleReadsGiveIt) {
    Gateway plain(mixed_parameters());
    plain.activate();
    plain.answer_read = read_answer;
    plain.engine.poll_pass(plain.cache);
    const auto published = sorted(plain.outlet.published);
    const auto lines = parameter_lines(plain.log());
    ASSERT_EQ(published.size(), 6u);

    const struct {
        const char* name;
        engine::EngineOptions options;
        std::size_t multiple;  // ReadPropertyMultiple requests expected
    } modes[] = {
        {"read_multiple", {true, 1}, 1}, {"parallel 4", {false, 4}, 0}, {"both", {true, 4}, 1}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        Gateway gw(mixed_parameters(), kTimings, m.options);
        gw.activate();
        gw.answer_read = read_answer;
        gw.answer_rpm = multiple_answer;
        EXPECT_EQ(gw.engine.poll_pass(gw.cache), 6u);
        EXPECT_EQ(sorted(gw.outlet.published), published);
        EXPECT_EQ(parameter_lines(gw.log()), lines);
        EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), m.multiple);
        EXPECT_EQ(gw.count(rig::Sent::ReadProperty), m.multiple ? 0u : 6u);
    }
}

TEST(FieldSpeed, ADeviceWithoutTheServiceIsReadPropertyByPropertyFromThenOn) {
    Gateway gw(mixed_parameters(), kTimings, {true, 1});
    gw.activate();
    gw.answer_read = read_answer;
    gw.answer_rpm = [](const rig::Sent& s) {
        return std::vector<std::uint8_t>{0x60, s.invoke_id, 0x09};  // Reject: unrecognized
    };
    gw.engine.poll_pass(gw.cache);
    gw.engine.poll_pass(gw.cache);
    const auto lines = gw.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("[read multiple][fallback to single reads]") !=
                                       l.npos;
                            }),
              1);
    EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), 1u);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 12u);
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a5", "25.000000"}));
    EXPECT_THAT(gw.outlet.published, Contains(Publication{"/devices/ahu/controls/bad/meta/error",
                                                          "[ошибка][property:unknown-property]"}));
}

TEST(FieldSpeed, AnAnswerTooLargeHalvesTheDevicesBatches) {
    const struct {
        const char* name;
        std::uint8_t pdu;  // the PDU type's octet
        std::uint8_t reason;
    } refusals[] = {{"Abort, server: segmentation not supported", 0x71, 0x04},
                    {"Reject: buffer overflow", 0x60, 0x01}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        Gateway gw(mixed_parameters(), kTimings, {true, 1});
        gw.activate();
        gw.answer_read = read_answer;
        gw.answer_rpm = [&](const rig::Sent& s) {
            if (properties_in(s) > 2)
                return std::vector<std::uint8_t>{refusal.pdu, s.invoke_id, refusal.reason};
            return multiple_answer(s);
        };
        gw.engine.poll_pass(gw.cache);
        const auto lines = gw.log();
        EXPECT_THAT(lines, Contains(HasSubstr("[device:1234][read multiple][batch halved:3]")));
        EXPECT_THAT(lines, Contains(HasSubstr("[device:1234][read multiple][batch halved:1]")));
        EXPECT_EQ(gw.outlet.published.size(), 6u) << "every parameter got its value or error";
        EXPECT_THAT(gw.outlet.published,
                    Contains(Publication{"/devices/ahu/controls/a1", "21.000000"}));
        // Learnt for the life of the process: the next pass asks no more than fits.
        gw.sent.clear();
        gw.engine.poll_pass(gw.cache);
        EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), 0u)
            << "a batch of one is a ReadProperty";
        EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 6u);
    }
}

TEST(FieldSpeed, ABatchRefusedAsAWholeIsReadPropertyByPropertyForThatPass) {
    std::vector<Parameter> ps = mixed_parameters();
    ps.push_back(parameter("gone", 2, kMissingInstance));
    Gateway gw(ps, kTimings, {true, 1});
    gw.activate();
    const auto missing = [](std::uint32_t instance) { return instance == kMissingInstance; };
    gw.answer_read = [&](const rig::Sent& s) {
        if (missing(s.request.object.instance))  // Error: object, unknown-object
            return std::vector<std::uint8_t>{0x50, s.invoke_id, 0x0c, 0x91, 0x01, 0x91, 0x1f};
        return read_answer(s);
    };
    gw.answer_rpm = [&](const rig::Sent& s) {
        for (const auto& a : s.accesses) {
            if (missing(a.object.instance))
                return std::vector<std::uint8_t>{0x50, s.invoke_id, 0x0e, 0x91, 0x01, 0x91, 0x1f};
        }
        return multiple_answer(s);
    };
    gw.engine.poll_pass(gw.cache);
    EXPECT_THAT(gw.outlet.published, Contains(Publication{"/devices/ahu/controls/gone/meta/error",
                                                          "[ошибка][object:unknown-object]"}));
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a1", "21.000000"}));
    EXPECT_EQ(gw.outlet.published.size(), 7u);
    gw.sent.clear();
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), 1u) << "tried again in the next pass";
}

// Devices that answer batches in ways a reading by position cannot follow: each channel still
// gets its own value, and a device whose answers never match is read property by property.
TEST(FieldSpeed, AnswersThatDoNotFollowTheRequestNeverMoveAValueToAnotherChannel) {
    // "all" beside present-value of the same object: the device expands it in place, so the
    // present value is not where its position in the request says. Such a channel is read
    // with ReadProperty; so is the second of two channels of one property.
    Parameter all = parameter("everything", 2, 1, 8);
    Gateway gw({all, parameter("a1", 2, 1), parameter("a1_again", 2, 1), parameter("a2", 2, 2)},
               kTimings, {true, 1});
    gw.activate();
    gw.answer_read = [](const rig::Sent& s) {
        if (s.request.property == 8) return rig::unknown_property_apdu(s.invoke_id);
        return read_answer(s);
    };
    gw.answer_rpm = multiple_answer;
    gw.engine.poll_pass(gw.cache);
    for (const rig::Sent& s : gw.sent) {
        for (const auto& a : s.accesses) {
            for (std::size_t i = 0; i < a.properties.size(); ++i) {
                EXPECT_NE(a.properties[i].property, 8u) << "all is never batched";
                for (std::size_t j = 0; j < i; ++j)
                    EXPECT_NE(a.properties[i].property, a.properties[j].property);
            }
        }
    }
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a1", "21.000000"}));
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a1_again", "21.000000"}));
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/everything/meta/error",
                                     "[ошибка][property:unknown-property]"}));
    EXPECT_EQ(gw.outlet.published.size(), 4u);

    // A device that answers every batch with its objects in the opposite order: the answer is
    // not taken, the batch runs out of time once, and from then on it is read one property
    // at a time, that pass included, with one line.
    Gateway odd({parameter("a1", 2, 1), parameter("a2", 2, 2)}, kTimings, {true, 1});
    odd.activate();
    odd.answer_read = read_answer;
    odd.answer_rpm = [](const rig::Sent& s) {
        rig::Sent reversed = s;
        std::reverse(reversed.accesses.begin(), reversed.accesses.end());
        return multiple_answer(reversed);
    };
    odd.engine.poll_pass(odd.cache);
    odd.engine.poll_pass(odd.cache);
    EXPECT_EQ(odd.count(rig::Sent::ReadPropertyMultiple), 4u) << "one batch and its resends";
    EXPECT_EQ(odd.count(rig::Sent::ReadProperty), 4u);
    EXPECT_THAT(odd.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a2", "22.000000"}));
    EXPECT_THAT(odd.outlet.published,
                Not(Contains(Publication{"/devices/ahu/controls/a2", "[warning][timeout:TSM]"})));
    const auto lines = odd.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find(
                                           "[device:1234][read multiple][fallback to single "
                                           "reads] [answer does not match the request]") != l.npos;
                            }),
              1);
}

// A device whose batch acknowledgements never decode: each pass reads the channels one by one,
// and after three such answers in a row it is read property by property for good.
TEST(FieldSpeed, AcknowledgementsThatNeverDecodeLeadToSingleReads) {
    Gateway gw(mixed_parameters(), kTimings, {true, 1});
    gw.activate();
    gw.answer_read = read_answer;
    gw.answer_rpm = [](const rig::Sent& s) {  // a Complex-ACK of the service, cut short
        return std::vector<std::uint8_t>{0x30, s.invoke_id,
                                         bacstack::service::kReadPropertyMultiple, 0x0c};
    };
    for (int pass = 0; pass < 4; ++pass) gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), 3u);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 4u * 6u) << "every channel, every pass";
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a5", "25.000000"}));
    const auto lines = gw.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find(
                                           "[device:1234][read multiple][fallback to single "
                                           "reads] [error:decode]") != l.npos;
                            }),
              1);
}

// The device's own confirmed request while a batch is out ends that batch (as it ends a
// ReadProperty), but costs no channel its value: the batch is read one by one.
TEST(FieldSpeed, TheDevicesOwnRequestDuringABatchCostsNoValue) {
    Gateway gw(mixed_parameters(), kTimings, {true, 1});
    gw.activate();
    gw.answer_read = read_answer;
    bool first = true;
    gw.answer_rpm = [&](const rig::Sent& s) {
        if (first) gw.net->mem.queue(rig::kDevice, rig::peer_request_frame());  // before the ACK
        first = false;
        return multiple_answer(s);
    };
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.outlet.published.size(), 6u);
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a5", "25.000000"}));
    for (const auto& [topic, payload] : gw.outlet.published)
        EXPECT_EQ(payload.find("отклонение"), std::string::npos) << topic;
}

// Device 1233, polled before 1234, bound to an address where nobody answers.
constexpr std::uint32_t kSilentId = 1233;
const bacstack::Endpoint kSilent{0x0A4E000C, 47808};

void add_silent_device(Gateway& gw) {
    gw.cache.insert(kSilentId, false, "dead");
    Parameter p = parameter("d1", 2, 1);
    p.topic_out = "/devices/dead/controls/d1";
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    gw.cache.insert(static_cast<std::int32_t>(kSilentId), p);
    gw.cache.update(kSilentId, true, 1476, 999, gateway_rig::device_address());
    gw.stack.add_binding(kSilentId, 1476, bacstack::Address::ipv4(kSilent.ip, kSilent.port));
}

TEST(FieldSpeed, ASilentDeviceHoldsUpNoOtherInParallel) {
    for (const unsigned parallel : {1u, 2u}) {
        SCOPED_TRACE(parallel);
        Gateway gw({parameter("a1", 2, 1), parameter("a2", 2, 2)}, kTimings, {false, parallel});
        add_silent_device(gw);
        gw.activate();
        std::vector<std::int64_t> answered_at;
        gw.answer_read = [&](const rig::Sent& s) {
            if (s.to == kSilent) return std::vector<std::uint8_t>{};
            answered_at.push_back(rig::now_ms);
            return read_answer(s);
        };
        gw.engine.poll_pass(gw.cache);
        ASSERT_EQ(answered_at.size(), 2u);
        if (parallel == 1) {
            EXPECT_GT(answered_at.front(), 0) << "one device after the other";
        } else {
            EXPECT_EQ(answered_at.back(), 0) << "the live device is read while the silent waits";
        }
        EXPECT_THAT(gw.outlet.published,
                    Contains(Publication{"/devices/dead/controls/d1", "[warning][timeout:TSM]"}));
    }
}

TEST(FieldSpeed, CommandsWaitForTheirOwnDeviceOnlyAndKeepTheirOrder) {
    Gateway gw({parameter("a1", 2, 1)}, kTimings, {false, 2});
    add_silent_device(gw);
    gw.activate();
    gw.answer_write = [](const rig::Sent& s) {
        return std::vector<std::uint8_t>{0x20, s.invoke_id, bacstack::service::kWriteProperty};
    };
    gw.engine.write_command(gw.cache, "/devices/dead/controls/d1/on", "1");
    for (const char* v : {"1", "2", "3"})
        gw.engine.write_command(gw.cache, "/devices/ahu/controls/a1/on", v);
    gw.engine.serve_writes();
    std::vector<std::vector<std::uint8_t>> live;
    for (const rig::Sent& s : gw.sent) {
        if (s.kind != rig::Sent::WriteProperty || s.to == kSilent) continue;
        EXPECT_EQ(s.at, 0) << "no wait for the silent device";
        live.push_back(s.value);
    }
    std::vector<std::vector<std::uint8_t>> expected;
    for (const float f : {1.0f, 2.0f, 3.0f}) {
        expected.emplace_back();
        bacstack::Writer w(expected.back());
        bacstack::encode_value(w, bacstack::Value{f});
    }
    EXPECT_EQ(live, expected);
    EXPECT_THAT(gw.outlet.published,
                Contains(Publication{"/devices/ahu/controls/a1", "[success][write property]"}));
}

}  // namespace

namespace {

TEST(FieldSpeed, ALargeDeviceIsReadPageByPageAndEveryParameterOnce) {
    // More parameters than two pages hold, read with batches and with single reads.
    std::vector<Parameter> ps;
    for (std::uint32_t i = 1; i <= 1100; ++i)
        ps.push_back(parameter("p" + std::to_string(i), 2, i));
    for (const engine::EngineOptions& options :
         {engine::EngineOptions{true, 1}, engine::EngineOptions{false, 2}}) {
        SCOPED_TRACE(options.read_multiple ? "read_multiple" : "parallel");
        Gateway gw(ps, kTimings, options);
        gw.activate();
        gw.answer_read = read_answer;
        gw.answer_rpm = multiple_answer;
        EXPECT_EQ(gw.engine.poll_pass(gw.cache), 1100u);
        std::vector<Publication> expected;
        for (std::uint32_t i = 1; i <= 1100; ++i) {
            expected.emplace_back("/devices/ahu/controls/p" + std::to_string(i),
                                  std::to_string(20.0f + static_cast<float>(i)));
        }
        EXPECT_EQ(gw.outlet.published, expected) << "each once, in the cache's order";
    }
}

}  // namespace

namespace {

TEST(FieldSpeed, CommandsForASilentDeviceAreBoundedAndEachGetsItsOutcome) {
    // Commands for a device that never answers arrive from the command thread much faster
    // than their time-outs end: the device keeps at most its share waiting, the rest are
    // refused at once on their error topic, every one gets an outcome, and a command for a
    // live device that comes after them all is written.
    Gateway gw({parameter("a1", 2, 1)}, kTimings, {false, 2});
    add_silent_device(gw);
    gw.activate();
    gw.answer_write = [](const rig::Sent& s) {
        if (s.to == kSilent) return std::vector<std::uint8_t>{};
        return std::vector<std::uint8_t>{0x20, s.invoke_id, bacstack::service::kWriteProperty};
    };
    constexpr int kCommands = 1500;
    std::atomic<bool> done{false};
    std::thread commands([&] {
        for (int i = 0; i < kCommands; ++i)
            gw.engine.write_command(gw.cache, "/devices/dead/controls/d1/on", "1");
        gw.engine.write_command(gw.cache, "/devices/ahu/controls/a1/on", "5");
        done = true;
    });
    // The hand-over fills up before the engine thread first looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t most = 0;
    const Publication live{"/devices/ahu/controls/a1", "[success][write property]"};
    const auto written = [&] {
        return std::find(gw.outlet.published.begin(), gw.outlet.published.end(), live) !=
               gw.outlet.published.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!done || !written()) && std::chrono::steady_clock::now() < deadline) {
        gw.engine.serve_writes();
        most = std::max(most, gw.engine.waiting_writes());
    }
    commands.join();
    EXPECT_TRUE(written());
    while (gw.engine.waiting_writes() != 0) gw.engine.serve_writes();
    EXPECT_LE(most, 64u);
    const auto count = [&](const Publication& p) {
        return std::count(gw.outlet.published.begin(), gw.outlet.published.end(), p);
    };
    const auto timed_out = count({"/devices/dead/controls/d1", "[warning][timeout:TSM]"});
    const auto refused =
        count({"/devices/dead/controls/d1/meta/error", "[error][request refused]"});
    EXPECT_GT(timed_out, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(timed_out + refused, kCommands);
    EXPECT_THAT(gw.log(), Contains(HasSubstr("[device:1233][write][64 commands waiting][refused] "
                                             "/devices/dead/controls/d1/on")));
}

}  // namespace
