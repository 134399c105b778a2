// Faults around the running gateway, end to end on the test LAN: a device that dies and comes
// back, a flood of malformed BACnet/IP packets, a deleted configuration file, a cache file
// turned to garbage, a cache file locked by another program, a full log file system, a BACnet
// port taken by another process and a converter script that allocates without end. Each test says
// what the gateway keeps doing. (A broker killed and restarted while values flow is
// Gateway.BrokerRestartAndAnyPayload... in gateway_test.cpp.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.hpp"
#include "udp_socket.hpp"

namespace {

using namespace testlan;
using json = nlohmann::json;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kSimple = "/devices/simple/controls/";
const std::string kOther = "/devices/other/controls/";

json value_channels(const json& extra = json::object()) {
    json writable{{"read_only", false}};
    for (const auto& [k, v] : extra.items()) writable[k] = v;
    return json::array({channel("value", "analog-value", 1, "real", writable)});
}

// Devices 1111 ("simple", namespace A, analog-value 1 = 20) and 2222 ("other", namespace C,
// analog-value 1 = 7), one writable channel each.
json two_device_config(const json& connection = json::object()) {
    return gateway_config(
        json::array({device_entry("simple", 1111, "g"), device_entry("other", 2222, "g")}),
        {{"g", value_channels()}}, connection);
}

// True when the gateway at 10.78.0.10 answers a Who-Is from namespace `ns` with its I-Am
// (device 4194303).
// The gateway answers one asker at most once a second (a flood of Who-Is from the same
// address may have had its answer just now): asked three times, as a client would.
bool answers_who_is(const Lan& lan, char ns) {
    const UdpSocket peer(lan.sim(ns), "0.0.0.0", 47808, true);
    if (!peer.bound()) return false;
    const Bytes i_am_object{0xc4, 0x02, 0x3f, 0xff, 0xff};
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!peer.send("10.78.0.10", {0x81, 0x0a, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}))
            return false;
        for (const auto& frame : peer.receive(std::chrono::milliseconds(1500))) {
            if (std::search(frame.begin(), frame.end(), i_am_object.begin(), i_am_object.end()) !=
                frame.end())
                return true;
        }
    }
    return false;
}

// --- malformed packets ---------------------------------------------------------------------

// Well-formed frames of every layer (BVLC functions, NPDU with and without routing
// information and network messages, APDUs of each PDU type) to mutate. None of them names a
// device the gateway polls.
std::vector<Bytes> frame_templates() {
    const Bytes who_is{0x01, 0x00, 0x10, 0x08};
    const Bytes i_am{0x01, 0x00, 0x10, 0x00, 0xc4, 0x02, 0x0f, 0x42,
                     0x3f, 0x22, 0x05, 0xc4, 0x91, 0x03, 0x21, 0x0f};  // device 999999
    const Bytes read_request{0x01, 0x04, 0x02, 0x75, 0x01, 0x0c, 0x0c,
                             0x02, 0x3f, 0xff, 0xff, 0x19, 0x4b};
    const Bytes complex_ack{0x01, 0x00, 0x30, 0x01, 0x0c, 0x0c, 0x00, 0x80, 0x00, 0x01,
                            0x19, 0x55, 0x3e, 0x44, 0x41, 0xa0, 0x00, 0x00, 0x3f};
    const Bytes segmented_ack{0x01, 0x00, 0x3c, 0x01, 0x00, 0x04, 0x0c, 0x0c, 0x02,
                              0x00, 0x00, 0x01, 0x19, 0x4c, 0x3e, 0xc4, 0x02, 0x00};
    const Bytes simple_ack{0x01, 0x00, 0x20, 0x01, 0x0f};
    const Bytes error{0x01, 0x00, 0x50, 0x01, 0x0c, 0x91, 0x02, 0x91, 0x20};
    const Bytes reject{0x01, 0x00, 0x60, 0x01, 0x09};
    const Bytes abort{0x01, 0x00, 0x71, 0x01, 0x04};
    const Bytes routed{0x01, 0x08, 0x00, 0x05, 0x06, 0x7f, 0x00, 0x00, 0x01, 0xba, 0xc1, 0x30, 0x02,
                       0x0c, 0x0c, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3e, 0x91, 0x01, 0x3f};
    const Bytes to_network{0x01, 0x20, 0xff, 0xff, 0x00, 0xff, 0x10, 0x08};
    const Bytes network_messages{0x01, 0x80, 0x01, 0x00, 0x05, 0x00, 0x07};
    const Bytes who_is_router{0x01, 0x80, 0x00};
    const Bytes date_ack{0x01, 0x00, 0x30, 0x01, 0x0c, 0x0c, 0x00, 0x80, 0x00, 0x01,
                         0x19, 0x55, 0x3e, 0xa4, 0x7c, 0x02, 0x1d, 0x04, 0x3f};
    const Bytes string_ack{0x01, 0x00, 0x30, 0x01, 0x0c, 0x0c, 0x00, 0x80, 0x00, 0x01, 0x19,
                           0x55, 0x3e, 0x75, 0x06, 0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x3f};
    std::vector<Bytes> npdus{
        who_is,       i_am,  read_request, complex_ack, segmented_ack, simple_ack, error,
        reject,       abort, routed,       to_network,  date_ack,      string_ack, network_messages,
        who_is_router};
    std::vector<Bytes> frames;
    for (const auto& npdu : npdus) {
        for (const std::uint8_t function : {0x0a, 0x0b, 0x09}) {
            Bytes f{0x81, function, 0, 0};
            f.insert(f.end(), npdu.begin(), npdu.end());
            f[2] = static_cast<std::uint8_t>(f.size() >> 8);
            f[3] = static_cast<std::uint8_t>(f.size());
            frames.push_back(f);
        }
        // Forwarded-NPDU from 10.78.0.99:47808.
        Bytes f{0x81, 0x04, 0, 0, 0x0a, 0x4e, 0x00, 0x63, 0xba, 0xc0};
        f.insert(f.end(), npdu.begin(), npdu.end());
        f[2] = static_cast<std::uint8_t>(f.size() >> 8);
        f[3] = static_cast<std::uint8_t>(f.size());
        frames.push_back(f);
    }
    // BVLC-only functions: Result, Read-BDT, Register-Foreign-Device, Read-FDT,
    // Delete-FDT-Entry, Write-BDT.
    frames.push_back({0x81, 0x00, 0x00, 0x06, 0x00, 0x00});
    frames.push_back({0x81, 0x02, 0x00, 0x04});
    frames.push_back({0x81, 0x05, 0x00, 0x06, 0x00, 0x3c});
    frames.push_back({0x81, 0x06, 0x00, 0x04});
    frames.push_back({0x81, 0x08, 0x00, 0x0a, 0x0a, 0x4e, 0x00, 0x63, 0xba, 0xc0});
    frames.push_back(
        {0x81, 0x01, 0x00, 0x0e, 0x0a, 0x4e, 0x00, 0x63, 0xba, 0xc0, 0xff, 0xff, 0xff, 0x00});
    return frames;
}

// The `count` packets of the flood: a third wholly random (with or without a BVLC
// header), two thirds templates with bytes flipped, cut, extended, repeated or with their
// BVLC length or NPDU control made up. The same seed gives the same packets.
std::vector<Bytes> malformed_packets(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto templates = frame_templates();
    auto below = [&rng](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    auto byte = [&rng] { return static_cast<std::uint8_t>(rng() & 0xff); };
    std::vector<Bytes> out;
    out.reserve(count);
    while (out.size() < count) {
        Bytes f;
        if (below(3) == 0) {
            f.resize(below(below(8) == 0 ? 1500 : 64));
            for (auto& b : f) b = byte();
            if (f.size() >= 4 && below(2) == 0) {
                f[0] = 0x81;
                f[1] = static_cast<std::uint8_t>(below(12));
                f[2] = static_cast<std::uint8_t>(f.size() >> 8);
                f[3] = static_cast<std::uint8_t>(f.size());
            }
        } else {
            f = templates[below(templates.size())];
            const std::size_t mutations = 1 + below(4);
            for (std::size_t m = 0; m < mutations; ++m) {
                switch (below(8)) {
                    case 0:
                    case 1:  // flip bits of one byte
                        if (!f.empty())
                            f[below(f.size())] ^= static_cast<std::uint8_t>(1 + below(255));
                        break;
                    case 2:  // cut
                        f.resize(below(f.size() + 1));
                        break;
                    case 3:  // extend with random bytes
                        for (std::size_t i = below(40); i > 0; --i) f.push_back(byte());
                        break;
                    case 4:  // a BVLC length that lies
                        if (f.size() >= 4) {
                            const std::uint16_t length =
                                below(2) == 0 ? static_cast<std::uint16_t>(rng())
                                              : static_cast<std::uint16_t>(f.size() + below(9) - 4);
                            f[2] = static_cast<std::uint8_t>(length >> 8);
                            f[3] = static_cast<std::uint8_t>(length);
                        }
                        break;
                    case 5:  // an NPDU control with random routing flags
                        if (f.size() >= 6) f[5] = byte();
                        break;
                    case 6:  // a byte set to an edge value
                        if (!f.empty()) {
                            static const std::uint8_t edges[] = {0x00, 0x01, 0x7f,
                                                                 0x80, 0xfe, 0xff};
                            f[below(f.size())] = edges[below(sizeof edges)];
                        }
                        break;
                    default:  // a stretch repeated
                        if (f.size() > 4) {
                            const std::size_t from = below(f.size());
                            const std::size_t length = 1 + below(f.size() - from);
                            const Bytes piece(f.begin() + static_cast<long>(from),
                                              f.begin() + static_cast<long>(from + length));
                            f.insert(f.begin() + static_cast<long>(from), piece.begin(),
                                     piece.end());
                        }
                        break;
                }
            }
        }
        if (f.size() > 1400) f.resize(1400);
        out.push_back(std::move(f));
    }
    return out;
}

// --- the fixture -----------------------------------------------------------------------------

class Fault : public GatewayTest {
  protected:
    // The two devices of two_device_config() in namespaces A and C.
    void start_devices() {
        simple_ = std::make_unique<Simulator>(*lan_, 'A', one_device(small_device(1111, 20)));
        other_ = std::make_unique<Simulator>(*lan_, 'C', one_device(small_device(2222, 7)));
        ASSERT_TRUE(simple_->ready() && other_->ready());
    }

    void TearDown() override {
        GatewayTest::TearDown();
        simple_.reset();
        other_.reset();
    }

    // Both devices publish a value after message number `from`.
    void expect_both_publish(std::size_t from, std::chrono::milliseconds limit,
                             const std::string& when) {
        EXPECT_TRUE(wait_mqtt(kSimple + "value", "20.000000", limit, from)) << when << "\n"
                                                                            << diagnostics();
        EXPECT_TRUE(wait_mqtt(kOther + "value", "7.000000", limit, from)) << when << "\n"
                                                                          << diagnostics();
    }

    // A write reaches device 2222 and is acknowledged; the value is 7 again afterwards.
    void expect_write_works(const std::string& when) {
        const std::size_t mark = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kOther + "value/on", "9.5"), 0);
        EXPECT_TRUE(wait_mqtt(kOther + "value", "[success][write property]", 10s, mark))
            << when << "\n"
            << diagnostics();
        EXPECT_TRUE(wait_mqtt(kOther + "value", "9.500000", 10s, mark)) << when;
        const std::size_t back = subscriber_->count();
        ASSERT_EQ(mqtt_publish(*lan_, kOther + "value/on", "7"), 0);
        EXPECT_TRUE(wait_mqtt(kOther + "value", "7.000000", 10s, back)) << when;
    }

    std::unique_ptr<Simulator> simple_, other_;
};

// A device that dies is reported with the time-out texts while the other goes on; when it
// comes back its values come back, without a restart of the gateway.
TEST_F(Fault, DeviceKilledAndRestartedComesBackWithoutRestart) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(two_device_config()));
    expect_both_publish(0, 20s, "at start");
    const int pid = gateway_->pid();

    simple_.reset();
    std::size_t mark = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(kSimple + "value", "[warning][timeout:TSM]", 15s, mark)) << diagnostics();
    EXPECT_TRUE(wait_mqtt(kSimple + "value/meta/error", "[there are no values]", 15s, mark));
    // The other device is polled all along.
    mark = subscriber_->count();
    EXPECT_TRUE(wait_mqtt(kOther + "value", "7.000000", 10s, mark)) << diagnostics();

    simple_ = std::make_unique<Simulator>(*lan_, 'A', one_device(small_device(1111, 20)));
    ASSERT_TRUE(simple_->ready());
    mark = subscriber_->count();
    expect_both_publish(mark, 20s, "after the device came back");
    EXPECT_TRUE(gateway_->running());
    EXPECT_EQ(gateway_->pid(), pid);
    EXPECT_EQ(log().find("Перезапуск программы"), std::string::npos);
    expect_write_works("after the device came back");
}

// 50,000 random and mutated BVLC/NPDU/APDU packets at the gateway's port while it polls:
// it stays up, answers a Who-Is, and both devices are polled during and after the flood.
TEST_F(Fault, MalformedPacketFloodLeavesThePollGoing) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_gateway(two_device_config({{"poll_interval", 300}})));
    expect_both_publish(0, 20s, "before the flood");

    const auto packets = malformed_packets(50000, 20240229);
    const UdpSocket flooder(lan_->sim('B'), "0.0.0.0", 47808, true);
    ASSERT_TRUE(flooder.bound());
    const std::size_t before = subscriber_->count();
    std::size_t sent = 0;
    // In slices of 100 every 10 ms (about 10,000 a second, 5 s in all), so that most of them
    // reach the gateway's socket instead of overflowing its buffer at once.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (flooder.send("10.78.0.10", packets[i])) ++sent;
        if (i % 100 == 99) std::this_thread::sleep_for(10ms);
        if (std::chrono::steady_clock::now() - start > 60s) break;  // a bound, never reached
    }
    EXPECT_GE(sent, 49000u) << "the flood did not leave namespace B";
    ASSERT_TRUE(gateway_->running()) << diagnostics();
    {
        SCOPED_TRACE("during the flood");
        expect_both_publish(before, 1ms, "during the flood");
    }
    const std::size_t after = subscriber_->count();
    expect_both_publish(after, 10s, "after the flood");
    EXPECT_TRUE(answers_who_is(*lan_, 'B'));
    EXPECT_TRUE(gateway_->running());
    expect_write_works("after the flood");
}

// Deleting the configuration restarts the gateway, which then idles without a file and
// says so; once the file is back, the next save starts it polling again, in the same process.
TEST_F(Fault, ConfigurationDeletedAndRecreated) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    const json config = two_device_config();
    ASSERT_NO_FATAL_FAILURE(start_gateway(config));
    expect_both_publish(0, 20s, "at start");
    const int pid = gateway_->pid();

    ASSERT_TRUE(fs::remove(config_path_));
    const std::string restart = "Перезапуск программы ";
    ASSERT_TRUE(wait_log(restart, 1, 6s)) << diagnostics();
    EXPECT_TRUE(wait_console("Не удалось открыть файл " + config_path_, 1, 10s)) << diagnostics();
    const std::string unwatched =
        "config::Inotifier::run_notifier : Не удалось добавить отслеживание за " + config_path_;
    EXPECT_TRUE(wait_log(unwatched, 1, 8s)) << diagnostics();
    // Idle: nothing is polled or published while the file is missing.
    std::this_thread::sleep_for(1500ms);
    std::size_t mark = subscriber_->count();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(subscriber_->count(), mark) << diagnostics();
    EXPECT_TRUE(gateway_->running());
    EXPECT_EQ(gateway_->pid(), pid);

    write_config(config);
    const std::string watched =
        "config::Inotifier::run_notifier : Добавлено отслеживание за " + config_path_;
    ASSERT_TRUE(wait_log(watched, 2, 12s)) << "the watch is not set again\n" << diagnostics();
    mark = subscriber_->count();
    write_config(config);  // the next save
    EXPECT_TRUE(wait_log(restart, 2, 8s)) << diagnostics();
    expect_both_publish(mark, 20s, "after the file came back");
    EXPECT_EQ(gateway_->pid(), pid);
    expect_write_works("after the file came back");
}

// A cache file replaced by garbage between two runs. With "db_update" true the file is
// rebuilt and the second run polls at once. With false the second run refuses the file (and
// says so every 5 s) without crashing, and goes on as soon as the file is removed.
TEST_F(Fault, CacheFileReplacedByGarbageBetweenRuns) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    std::mt19937 rng(7);
    auto random_bytes = [&rng](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng() & 0xff);
        return s;
    };
    struct Case {
        const char* what;
        bool db_update;
        std::string garbage;
    };
    const std::vector<Case> cases = {
        {"random bytes, db_update true", true, random_bytes(65536)},
        {"random bytes, db_update false", false, random_bytes(65536)},
        {"an SQLite header over random pages, db_update false", false,
         std::string("SQLite format 3\0", 16) + random_bytes(8192 - 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        new_gateway_dir();
        const json config = two_device_config({{"db_update", c.db_update}});
        ASSERT_NO_FATAL_FAILURE(start_gateway(config));
        std::size_t mark = subscriber_->count();
        expect_both_publish(mark, 20s, "first run");
        gateway_.reset();

        const std::string cache = dir_ + "/db/quillon_eth0.db";
        ASSERT_TRUE(fs::exists(cache));
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << c.garbage;

        mark = subscriber_->count();
        ASSERT_NO_FATAL_FAILURE(start_gateway(nullptr));
        if (!c.db_update) {
            EXPECT_TRUE(wait_console("Не удалось создать базу данных", 2, 15s)) << diagnostics();
            EXPECT_TRUE(gateway_->running());
            EXPECT_EQ(subscriber_->count(), mark);
            ASSERT_TRUE(fs::remove(cache));
        }
        expect_both_publish(mark, 25s, "second run");
        ASSERT_TRUE(gateway_->running());
        expect_write_works("second run");
        gateway_.reset();
    }
}

// An operator's sqlite3 shell holding the cache in an exclusive transaction while the gateway
// polls. A lock shorter than the cache's busy timeout (5 s) only delays the poll; a longer one
// fails loads, but every load stays paired with its release, so once the lock is gone both
// devices are polled and written again in the same process. The file the gateway made is not
// readable by every local user.
TEST_F(Fault, CacheLockedByAnotherProgramDelaysThePoll) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    if (run({"sh", "-c", "command -v sqlite3"}, nullptr, 10s) != 0) {
        GTEST_SKIP() << "needs the sqlite3 shell (scripts/install-deps.sh)";
    }
    ASSERT_NO_FATAL_FAILURE(start_gateway(two_device_config({{"poll_interval", 300}})));
    expect_both_publish(0, 20s, "at start");
    const int pid = gateway_->pid();
    const std::string cache = dir_ + "/db/quillon_eth0.db";
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << (st.st_mode & 07777);

    const auto load_errors = [this] {
        const std::string l = log();
        return count_of(l, "loadDevices error : ") + count_of(l, "loadObjects error: ");
    };
    struct Case {
        const char* what;
        std::chrono::seconds hold;
        bool loads_fail;
    };
    for (const Case& c : {Case{"a lock of 3 s", 3s, false}, Case{"a lock of 8 s", 8s, true}}) {
        SCOPED_TRACE(c.what);
        const std::size_t errors = load_errors();
        {
            Process shell({"sqlite3", cache});
            ASSERT_TRUE(shell.running());
            ASSERT_TRUE(shell.write_line(".timeout 10000"));
            ASSERT_TRUE(shell.write_line("BEGIN EXCLUSIVE;"));
            ASSERT_TRUE(shell.write_line("SELECT 'lock taken';"));
            ASSERT_TRUE(
                shell.wait_for_line([](const std::string& l) { return l == "lock taken"; }, 15s))
                << "the shell did not get its lock";
            std::this_thread::sleep_for(c.hold);
            ASSERT_TRUE(shell.write_line("COMMIT;"));
            ASSERT_TRUE(shell.write_line(".quit"));
            EXPECT_EQ(shell.wait(10s), 0);
        }
        const std::size_t mark = subscriber_->count();
        expect_both_publish(mark, 20s, "after the lock");
        std::this_thread::sleep_for(1500ms);  // the log is flushed once a second
        if (c.loads_fail) {
            EXPECT_GT(load_errors(), errors) << diagnostics();
        } else {
            EXPECT_EQ(load_errors(), errors) << diagnostics();
        }
    }
    const std::string l = log();
    EXPECT_EQ(l.find("удаление невозможно [-"), std::string::npos) << "a use count went negative";
    EXPECT_EQ(l.find("освобождать нечего"), std::string::npos) << "a release without a load";
    EXPECT_TRUE(gateway_->running());
    EXPECT_EQ(gateway_->pid(), pid);
    expect_write_works("after the locks");
}

// The log file system full: the gateway goes on publishing and writing, and logs again
// once there is room.
TEST_F(Fault, FullLogFileSystemLeavesMqttServed) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    new_gateway_dir();
    log_path_ = "/var/log/quillon/gateway.log";
    GatewayOptions options;
    options.log_tmpfs_kib = 1024;
    ASSERT_NO_FATAL_FAILURE(start_gateway(two_device_config({{"poll_interval", 300}}), options));
    expect_both_publish(0, 20s, "at start");
    ASSERT_FALSE(log().empty());

    // Fill what is left with one file.
    std::error_code ec;
    const std::string filler = gateway_->log_dir_outside() + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 1024 && out; ++i) out.write(block.data(), block.size());
    }
    ASSERT_GT(fs::file_size(filler, ec), 0u);
    std::this_thread::sleep_for(2s);  // lines in flight reach the full disk
    const auto full_size = fs::file_size(gateway_->log_dir_outside() + "/gateway.log", ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << diagnostics();

    for (int round = 0; round < 3; ++round) {
        expect_both_publish(subscriber_->count(), 10s, "with the log file system full");
    }
    expect_write_works("with the log file system full");
    EXPECT_TRUE(gateway_->running());
    EXPECT_LE(fs::file_size(gateway_->log_dir_outside() + "/gateway.log", ec), full_size + 8192);
    EXPECT_FALSE(ec) << ec.message();

    // Room again: new lines reach the file.
    ASSERT_TRUE(fs::remove(filler, ec)) << ec.message();
    const std::size_t responses = count_of(log(), "[response][device:2222]");
    EXPECT_TRUE(wait_text([this] { return log(); }, "[response][device:2222]", responses + 2, 10s))
        << diagnostics();
    EXPECT_TRUE(gateway_->running());
}

// Another process holding the BACnet port: the gateway names the port and the reason and
// ends with status 1 instead of hanging.
TEST_F(Fault, PortAlreadyBoundIsReportedAndEnds) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    for (const std::string address : {"0.0.0.0", "10.78.0.10"}) {
        SCOPED_TRACE("held on " + address);
        const UdpSocket holder(lan_->client(), address, 47808);
        ASSERT_TRUE(holder.bound());
        new_gateway_dir();
        ASSERT_NO_FATAL_FAILURE(start_gateway(two_device_config()));
        EXPECT_EQ(gateway_->wait(20s), 1) << diagnostics();
        const std::string text = console();
        EXPECT_NE(text.find("cannot open the data link on interface eth0"), std::string::npos)
            << text;
        EXPECT_NE(text.find("bind port 47808: Address already in use"), std::string::npos) << text;
        EXPECT_EQ(subscriber_->payloads(kSimple + "value").size(), 0u);
        gateway_.reset();
    }
}

// A converter script that allocates without end (twice as much at every step, so that even a
// sanitized build reaches the cap well before the time bound) is stopped by the heap's
// memory cap, like a script that runs too long; the plain channel beside it goes on and the
// gateway's memory stays flat from one conversion to the next.
TEST_F(Fault, ConverterAllocatingWithoutEndIsStopped) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    ASSERT_NO_FATAL_FAILURE(start_mqtt());
    if (IsSkipped()) return;
    const json hog = json::array(
        {json{{"topic", "hog"},
              {"converter_read", "var a = [], s = 'x' + value; for (;;) { s += s; a.push(s); }"}}});
    const json config = gateway_config(
        json::array({device_entry("simple", 1111, "hog"), device_entry("other", 2222, "g")}),
        {{"hog", json::array({channel("value", "analog-value", 1, "real", {{"on_read", hog}})})},
         {"g", value_channels()}},
        {{"poll_interval", 500}});
    ASSERT_NO_FATAL_FAILURE(start_gateway(config));
    const std::string topic = kSimple + "value_hog";
    ASSERT_TRUE(wait_any(topic, 20s, 0)) << diagnostics();
    const auto first = subscriber_->payloads(topic).front();
    EXPECT_EQ(first, "Error: alloc failed")
        << "the script was not stopped by a memory cap (\"" << first
        << "\"); a time-out says the cap on the script heap is missing";

    // Memory after a few conversions and after ten more.
    const auto conversions = [&] { return subscriber_->payloads(topic).size(); };
    auto wait_conversions = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (conversions() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return conversions() >= n;
    };
    ASSERT_TRUE(wait_conversions(3)) << diagnostics();
    const ProcessStatus early = process_status(gateway_->pid());
    ASSERT_TRUE(wait_conversions(13)) << diagnostics();
    const ProcessStatus late = process_status(gateway_->pid());
    for (const auto& payload : subscriber_->payloads(topic)) EXPECT_EQ(payload, first);
    EXPECT_TRUE(wait_mqtt(kOther + "value", "7.000000", 10s, subscriber_->count()))
        << diagnostics();
    EXPECT_TRUE(gateway_->running());
    if (!kSanitized) {  // a sanitizer's own bookkeeping grows with every allocation
        EXPECT_LE(late.rss_kib, early.rss_kib + 2048)
            << "resident memory grew from " << early.rss_kib << " to " << late.rss_kib << " KiB";
        EXPECT_LE(late.peak_rss_kib, early.peak_rss_kib + 2048)
            << "peak resident memory grew from " << early.peak_rss_kib << " to "
            << late.peak_rss_kib << " KiB";
        // One conversion may hold the cap (8 MiB) and the allocator's slack, not more.
        EXPECT_LE(late.peak_rss_kib, late.rss_kib + 32 * 1024);
    }
}

}  // namespace
