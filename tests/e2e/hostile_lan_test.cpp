// The gateway on a LAN with a hostile host: another namespace on the same bridge forges
// answers with a device's address written inside (Forwarded-NPDUs) and from its own address,
// with every invoke id, sends confirmed requests with every invoke id, and forges the
// device's I-Am. No forged value may ever be published, a write keeps its own outcome, and a
// device whose binding was redirected is found again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"
#include "udp_socket.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;

const std::string kSimple = "/devices/simple/controls/";
constexpr std::uint32_t kDevice = 1111;  // namespace A, 10.78.0.11

// BVLL header around an NPDU; a Forwarded-NPDU carries 10.78.0.11:47808 as original source.
Bytes bvll(std::uint8_t function, const Bytes& npdu) {
    const Bytes origin{0x0A, 0x4E, 0x00, 0x0B, 0xBA, 0xC0};
    const std::size_t header = function == 0x04 ? 10 : 4;
    // Sized up front: growing a short vector by insert trips a false -Warray-bounds in g++ 12.
    Bytes f(header + npdu.size());
    f[0] = 0x81;
    f[1] = function;
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    if (header == 10) std::copy(origin.begin(), origin.end(), f.begin() + 4);
    std::copy(npdu.begin(), npdu.end(), f.begin() + static_cast<std::ptrdiff_t>(header));
    return f;
}

// ReadProperty-ACK of analog-value 1 present-value = 666.0 (REAL 0x44268000) for `invoke_id`.
Bytes forged_ack(std::uint8_t invoke_id) {
    return {0x01, 0x00, 0x30, invoke_id, 0x0c, 0x0c, 0x00, 0x80, 0x00, 0x01,
            0x19, 0x55, 0x3e, 0x44,      0x44, 0x26, 0x80, 0x00, 0x3f};
}

// I-Am of device 1111 (max APDU 1476, no segmentation, vendor 999).
Bytes forged_i_am() {
    return {0x01, 0x00, 0x10, 0x00, 0xc4, 0x02, 0x00, 0x04, 0x57,
            0x22, 0x05, 0xc4, 0x91, 0x03, 0x22, 0x03, 0xe7};
}

class HostileLan : public GatewayTest {
  protected:
    void TearDown() override {
        GatewayTest::TearDown();
        device_.reset();
    }
    void start_all() {
        device_ = std::make_unique<Simulator>(*lan_, 'A', one_device(small_device(kDevice, 20)));
        ASSERT_TRUE(device_->ready());
        ASSERT_NO_FATAL_FAILURE(start_mqtt());
        if (IsSkipped()) return;
        const json channels =
            json::array({channel("value", "analog-value", 1, "real", {{"read_only", false}})});
        ASSERT_NO_FATAL_FAILURE(
            start_gateway(gateway_config(json::array({device_entry("simple", kDevice, "g")}),
                                         {{"g", channels}}, {{"poll_interval", 200}})));
        ASSERT_TRUE(wait_mqtt(kSimple + "value", "20.000000", 20s)) << diagnostics();
    }
    // Any publication of the forged value, on any topic.
    std::size_t forged_publications() const {
        std::size_t n = 0;
        for (const auto& m : subscriber_->messages())
            n += m.payload.find("666") != std::string::npos;
        return n;
    }

    std::unique_ptr<Simulator> device_;
};

TEST_F(HostileLan, ForgedAnswersAndRequestsChangeNothingThatIsPublished) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    if (IsSkipped()) return;
    // The attacker: 10.78.0.12 (namespace B), an unprivileged port.
    const UdpSocket attacker(lan_->sim('B'), "0.0.0.0", 40000);
    ASSERT_TRUE(attacker.bound());

    // Five seconds of forgeries at every invoke id: ACKs forwarded "from" the device, to the
    // gateway and to the subnet's broadcast address, ACKs from the attacker's own address,
    // and confirmed requests to the gateway. A write goes through in the middle of it.
    std::atomic<std::size_t> sent{0};
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Every invoke id once in 40 ms: some 25,000 forged packets a second.
        for (unsigned next = 0; std::chrono::steady_clock::now() < end; next += 32) {
            for (unsigned id = next; id < next + 32; ++id) {
                const auto i = static_cast<std::uint8_t>(id);
                sent += attacker.send("10.78.0.10", bvll(0x04, forged_ack(i)));
                sent += attacker.send("10.78.0.255", bvll(0x04, forged_ack(i)));
                sent += attacker.send("10.78.0.10", bvll(0x0a, forged_ack(i)));
                sent +=
                    attacker.send("10.78.0.10", bvll(0x0a, {0x01, 0x04, 0x00, 0x05, i, 0x0c, 0x0c,
                                                            0x02, 0x3f, 0xff, 0xff, 0x19, 0x4d}));
            }
            attacker.drain();  // the Rejects
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(1500ms);
    const std::size_t mark = subscriber_->count();
    ASSERT_EQ(mqtt_publish(*lan_, kSimple + "value/on", "21.5"), 0);
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "[success][write property]", 10s, mark))
        << diagnostics();
    flood.join();
    EXPECT_GT(sent.load(), 10000u);

    const std::size_t after = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "21.500000", 10s, after)) << diagnostics();
    EXPECT_EQ(forged_publications(), 0u) << diagnostics();
    EXPECT_EQ(count_of(log(), "нераспознанная служба"), 0u)
        << "another host's requests never became an outcome";
    // The acknowledged write puts "[there are no values]" on the error topic; nothing else
    // may appear there, nor a time-out on the value topic.
    for (const auto& p : subscriber_->payloads(kSimple + "value/meta/error", mark)) {
        if (p != "[there are no values]")
            ADD_FAILURE() << "error published during the flood: " << p;
    }
    // A sanitized gateway may be too slow for the flood; the time-out says nothing then.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    for (const auto& p : subscriber_->payloads(kSimple + "value", mark)) {
        if (p.rfind("[warning]", 0) == 0) ADD_FAILURE() << "published during the flood: " << p;
    }
#endif
}

TEST_F(HostileLan, AForgedIAmMidTransactionLosesNoAnswerAndMovesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    if (IsSkipped()) return;
    // The attacker: 10.78.0.12 (namespace B), an unprivileged port.
    const UdpSocket attacker(lan_->sim('B'), "0.0.0.0", 40000);
    ASSERT_TRUE(attacker.bound());

    // The device holds its answer to the next read; while that request is out, the attacker
    // says it is the device (an I-Am from its own address). The device's answer, to the
    // resend, still comes from where the request went, and is taken; the binding stays with
    // the device, which answers, and the claim is reported.
    ASSERT_TRUE(device_->command(
        {{"cmd", "fault"},
         {"rule",
          {{"service", "readProperty"}, {"action", "delay"}, {"ms", 3000}, {"count", 1}}}}));
    ASSERT_TRUE(device_->wait_event("fault", {{"action", "delay"}}, 10s));
    const std::size_t mark = subscriber_->count();
    ASSERT_TRUE(attacker.send("10.78.0.10", bvll(0x0a, forged_i_am())));

    ASSERT_TRUE(wait_any(kSimple + "value", 10s, mark)) << diagnostics();
    EXPECT_EQ(subscriber_->payloads(kSimple + "value", mark).front(), "20.000000")
        << "the answer in flight was lost: " << diagnostics();
    EXPECT_TRUE(
        wait_log("[device:1111][duplicate instance] 10.78.0.11:47808 and "
                 "10.78.0.12:40000 both answer for it; the binding stays with "
                 "10.78.0.11:47808",
                 1, 10s))
        << diagnostics();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(attacker.drain(), 0u) << "no request went to the attacker";
    for (const auto& p : subscriber_->payloads(kSimple + "value", mark)) EXPECT_EQ(p, "20.000000");
    EXPECT_EQ(count_of(log(), "[address changed]"), 0u);
}

// A host that announces itself as the device again and again and answers like it: nothing it
// says is published, a write goes to the device, and the claim is in the log.
TEST_F(HostileLan, AHostImpersonatingADeviceThatAnswersGetsNoPublicationAndNoWrite) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    if (IsSkipped()) return;
    const UdpSocket attacker(lan_->sim('B'), "0.0.0.0", 40000);
    ASSERT_TRUE(attacker.bound());
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> requests{0};
    std::thread impostor([&] {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            attacker.send("10.78.0.10", bvll(0x0a, forged_i_am()));
            for (const Bytes& f : attacker.receive(100ms)) {
                // A confirmed request (BVLL 4, NPDU 2 with no options): read or write.
                if (f.size() < 10 || f[4] != 0x01 || (f[6] & 0xF0) != 0x00) continue;
                ++requests;
                const std::uint8_t invoke_id = f[8];
                if (f[9] == 0x0c) attacker.send("10.78.0.10", bvll(0x0a, forged_ack(invoke_id)));
                if (f[9] == 0x0f)
                    attacker.send("10.78.0.10", bvll(0x0a, {0x01, 0x00, 0x20, invoke_id, 0x0f}));
            }
        }
    });
    std::this_thread::sleep_for(2s);
    const std::size_t mark = subscriber_->count();
    ASSERT_EQ(mqtt_publish(*lan_, kSimple + "value/on", "99.5"), 0);
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "[success][write property]", 10s, mark))
        << diagnostics();
    // The device took it: the next polls read it back from the device.
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "99.500000", 10s, mark)) << diagnostics();
    std::this_thread::sleep_for(3s);
    stop = true;
    impostor.join();
    RecordProperty("requests_to_impostor", std::to_string(requests.load()));
    EXPECT_EQ(requests.load(), 0u);
    EXPECT_EQ(forged_publications(), 0u) << diagnostics();
    EXPECT_EQ(count_of(log(), "[device:1111][duplicate instance]"), 1u)
        << "at most once a minute: " << diagnostics();
}

// A flood of unicast Who-Is gets a bounded number of I-Ams (each a broadcast to the subnet).
TEST_F(HostileLan, AWhoIsFloodGetsAFewIAms) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    if (IsSkipped()) return;
    // On the BACnet port of namespace B, where the gateway's broadcast I-Ams arrive.
    const UdpSocket asker(lan_->sim('B'), "0.0.0.0", 47808);
    ASSERT_TRUE(asker.bound());
    asker.drain();
    const Bytes who_is{0x01, 0x00, 0x10, 0x08};
    std::size_t sent = 0;
    std::size_t i_ams = 0;
    const auto count_i_ams = [&](const std::vector<Bytes>& frames) {
        // An unconfirmed I-Am of the gateway's instance 4194303, after whatever NPDU.
        const Bytes i_am{0x10, 0x00, 0xc4, 0x02, 0x3f, 0xff, 0xff};
        for (const Bytes& f : frames) {
            if (std::search(f.begin(), f.end(), i_am.begin(), i_am.end()) != f.end()) ++i_ams;
        }
    };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 100; ++k) sent += asker.send("10.78.0.10", bvll(0x0a, who_is));
        count_i_ams(asker.receive(5ms));
    }
    count_i_ams(asker.receive(500ms));
    RecordProperty("who_is_sent", std::to_string(sent));
    RecordProperty("i_am_received", std::to_string(i_ams));
    std::cout << "Who-Is flood: " << sent << " sent in 5 s, " << i_ams << " I-Ams\n";
    EXPECT_GT(sent, 10000u);
    EXPECT_GE(i_ams, 1u);
    EXPECT_LE(i_ams, 8u) << "one a second for one asker";
}

// I-Ams for the device alternating between two addresses while it answers: no binding moves
// and the cache is not written for them.
TEST_F(HostileLan, AnIAmFlipFloodWritesNothingAndMovesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    if (IsSkipped()) return;
    const UdpSocket one(lan_->sim('B'), "0.0.0.0", 40000);
    const UdpSocket two(lan_->sim('B'), "0.0.0.0", 40001);
    ASSERT_TRUE(one.bound() && two.bound());
    const auto written = [this] {
        std::ifstream io("/proc/" + std::to_string(gateway_->pid()) + "/io");
        std::string key;
        std::uint64_t value = 0;
        std::uint64_t wchar = 0;
        while (io >> key >> value) {
            if (key == "wchar:") wchar = value;
        }
        return wchar;
    };
    const std::uint64_t before = written();
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 50; ++k) {
            sent += one.send("10.78.0.10", bvll(0x0a, forged_i_am()));
            sent += two.send("10.78.0.10", bvll(0x0a, forged_i_am()));
        }
        std::this_thread::sleep_for(5ms);
    }
    const std::size_t mark = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "20.000000", 10s, mark)) << diagnostics();
    const std::uint64_t bytes = written() - before;
    RecordProperty("i_am_sent", std::to_string(sent));
    RecordProperty("bytes_written", std::to_string(bytes));
    std::cout << "I-Am flip flood: " << sent << " I-Ams in 5 s, " << bytes
              << " bytes written by the gateway (log included)\n";
    EXPECT_GT(sent, 10000u);
    EXPECT_LT(bytes, 2'000'000u) << "the polls' own log lines and a few warnings";
    EXPECT_EQ(count_of(log(), "[address changed]"), 0u);
    EXPECT_EQ(forged_publications(), 0u);
}

// A hostile MQTT publisher: payloads far larger than any BACnet value, and one that tries
// to write lines of its own into the log.
TEST_F(HostileLan, OversizedAndForgingCommandsAreRefusedAndBounded) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    if (IsSkipped()) return;
    const ProcessStatus before = process_status(gateway_->pid());
    const std::size_t log_before = log().size();
    const std::size_t mark = subscriber_->count();

    ASSERT_EQ(mqtt_publish(*lan_, kSimple + "value/on",
                           std::string(4 << 20, '[') + std::string(4 << 20, ']')),
              0);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(mqtt_publish(*lan_, kSimple + "value/on", std::string(1 << 20, '7')), 0);
    ASSERT_EQ(mqtt_publish(*lan_, kSimple + "value/on", "22\nforged line\r\x1b[2J"), 0);

    const auto refused = [&] {
        std::size_t n = 0;
        for (const auto& p : subscriber_->payloads(kSimple + "value/meta/error", mark))
            n += p == "[error][payload too large]";
        return n;
    };
    // Generous: under a sanitizer on a busy machine the 28 MB take their time through the
    // broker; the wait ends as soon as the 21 are there.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (refused() < 21 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(refused(), 21u) << diagnostics();
    EXPECT_TRUE(wait_mqtt(kSimple + "value/meta/error", "[error][parse value]", 10s, mark))
        << "the forging payload is no number: " << diagnostics();
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "20.000000", 10s, subscriber_->count()))
        << "polling goes on";
    std::this_thread::sleep_for(1500ms);  // the log is flushed once a second

    const std::string text = log();
    const std::size_t grown = text.size() - log_before;
    const ProcessStatus after = process_status(gateway_->pid());
    RecordProperty("log_growth_octets", std::to_string(grown));
    RecordProperty("rss_kib_before", std::to_string(before.rss_kib));
    RecordProperty("rss_kib_after", std::to_string(after.rss_kib));
    // What the commands wrote (the lines that name the command topic or the write), and the
    // longest line of all.
    std::size_t about_commands = 0, longest = 0;
    std::istringstream added(text.substr(log_before));
    for (std::string l; std::getline(added, l);) {
        longest = std::max(longest, l.size());
        if (l.find("value/on") != std::string::npos ||
            l.find("Запись значения") != std::string::npos)
            about_commands += l.size() + 1;
    }
    RecordProperty("log_octets_about_commands", std::to_string(about_commands));
    std::cout << "28 MB of oversized commands: log +" << grown << " octets (" << about_commands
              << " about the commands), resident " << before.rss_kib << " -> " << after.rss_kib
              << " KiB (peak " << after.peak_rss_kib << ")\n";
    EXPECT_LT(about_commands, 16u * 1024) << "nothing of the payloads reached the log";
    EXPECT_LT(longest, 2048u);
    EXPECT_EQ(text.find("\nforged line"), std::string::npos) << "a payload wrote a line of its own";
    EXPECT_NE(text.find("Запись значения 22\\nforged line\\r\\x1B[2J"), std::string::npos);
}

}  // namespace
