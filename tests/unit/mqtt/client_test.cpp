#include "mqtt/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "log_capture.hpp"
#include "peer.hpp"
#include "stalling_broker.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::testing::Broker;
using quillon::testing::CaptureSink;
using quillon::testing::Peer;
using spdlog::level::level_enum;

// Network events on loopback; generous, since sanitizer builds are slow.
constexpr auto soon = 5s;
// The library reconnects every 5 seconds; one missed attempt is allowed for.
constexpr auto after_reconnect = 15s;

const std::string kConnected = "Соединение установлено";
const std::string kLost = "Произошел разрыв соединения";
const std::string kThreadOpen = "Новый поток открыт";
const std::string kSubscribed = "Подписка оформлена";
const std::string kSent = "Сообщение отправлено";
const std::string kCredentialsSet = "Логин и пароль успешно установлены";
const std::string kLibraryReady = "Сокеты удалось проинициализировать";
const std::string kOverTls = "Соединение с брокером : TLS";
const std::string kOverTcp = "Соединение с брокером : без шифрования (TCP)";

std::string subscribing(const std::string& topic) {
    return fmt::format("На топик [{}] оформляется подписка...", topic);
}
std::string with_code(const char* what, int rc) {
    return fmt::format("{} : {} ({})", what, mosquitto_strerror(rc), rc);
}

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Broker::available()) GTEST_SKIP() << "mosquitto is not installed";
        log = quillon::testing::capture_mqtt_log();
    }

    // Starts the broker or fails the test with its reason.
    void start(Broker& broker) { ASSERT_TRUE(broker.start()) << broker.error(); }

    // Waits until `n` messages are queued in the client.
    static bool wait_pending(Mqtt::Client& client, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + soon;
        while (client.pending() < n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::shared_ptr<CaptureSink> log;
};

TEST_F(ClientTest, LibraryIsInitialisedOnceForTheProcess) {
    Broker broker;
    start(broker);
    std::size_t initialised = 0;
    {
        Mqtt::Client first("127.0.0.1", broker.port());
        initialised = log->count(kLibraryReady);
        EXPECT_LE(initialised, 1u);  // earlier tests in this process may have done it
        Mqtt::Client second("127.0.0.1", broker.port());
        EXPECT_EQ(log->count(kLibraryReady), initialised);
        EXPECT_TRUE(log->wait_for(kConnected, 2, soon));
    }
    // The destroyed clients cleaned the library up; the flag stays set, and a new client
    // still connects without initialising it again.
    Mqtt::Client third("127.0.0.1", broker.port());
    EXPECT_TRUE(third.usable());
    EXPECT_TRUE(log->wait_for(kConnected, 3, soon));
    EXPECT_EQ(log->count(kLibraryReady), initialised);
}

TEST_F(ClientTest, PublishesAtQosZeroWithoutRetainAndLogsEachStep) {
    Broker broker;
    start(broker);
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());
    ASSERT_TRUE(peer.subscribe("/devices/#"));
    {
        Mqtt::Client client("127.0.0.1", broker.port());
        ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
        EXPECT_EQ(log->level_of(kThreadOpen), spdlog::level::info);
        EXPECT_EQ(log->level_of(kConnected), spdlog::level::info);
        EXPECT_EQ(log->count(kCredentialsSet), 0u);

        const std::pair<std::string, std::string> publications[] = {
            {"/devices/d/controls/t", "21.5"},
            {"/devices/d/controls/t_f", ""},  // an empty converter payload is still published
            {"/devices/d/controls/s", R"({"hour":12,"minute":{0}})"},
        };
        for (const auto& [topic, payload] : publications) client.publish(topic, payload);
        ASSERT_TRUE(peer.wait_received(3));
        EXPECT_TRUE(log->wait_for(kSent, 3, soon));
        EXPECT_EQ(log->level_of(kSent), spdlog::level::info);

        const auto received = peer.received();
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string line = fmt::format("По топику [{}] отправляется сообщение... [{}]",
                                                 publications[i].first, publications[i].second);
            EXPECT_EQ(log->level_of(line), spdlog::level::info) << line;
            EXPECT_EQ(received[i].topic, publications[i].first);
            EXPECT_EQ(received[i].payload, publications[i].second);
            EXPECT_EQ(received[i].qos, 0);
            EXPECT_FALSE(received[i].retain);
        }
    }
    EXPECT_EQ(log->count("Поток закрыт"), 1u);
    EXPECT_EQ(log->level_of("Поток закрыт"), spdlog::level::info);
}

TEST_F(ClientTest, QueuedMessagesAreHandedOverInOrderOnePerCall) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    const std::string topic = "/devices/d/controls/p/on";
    ASSERT_TRUE(client.subscribe(topic));
    ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
    EXPECT_EQ(log->level_of(subscribing(topic)), spdlog::level::info);

    // All four arrive before anyone takes one: each call must hand over the next without
    // waiting for a further message.
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());
    const std::string sent[] = {"first", "", std::string("ab\0cd", 5), "last"};
    for (const std::string& payload : sent) ASSERT_TRUE(peer.publish(topic, payload));
    ASSERT_TRUE(wait_pending(client, 4));

    ASSERT_TRUE(client.receive());
    EXPECT_EQ(client.topic, topic);
    EXPECT_EQ(client.payload, "first");
    EXPECT_EQ(client.qos, 1);
    EXPECT_NE(client.mid, 0);
    EXPECT_FALSE(client.retain);
    EXPECT_EQ(log->level_of("По топику [/devices/d/controls/p/on] получено сообщение [first]"),
              spdlog::level::info);

    // A NUL inside is handed on with the rest (the conversion refuses it), never taken for
    // the payload's end.
    for (const std::string& expected :
         {std::string(), std::string("ab\0cd", 5), std::string("last")}) {
        ASSERT_TRUE(client.receive_for(1s)) << "waiting for '" << expected << "'";
        EXPECT_EQ(client.payload, expected);
    }
    EXPECT_FALSE(client.receive_for(100ms));
    EXPECT_EQ(client.pending(), 0u);
}

TEST_F(ClientTest, AFloodOfCommandsIsBoundedByCountAndOctets) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    const std::string topic = "/devices/d/controls/p/on";
    ASSERT_TRUE(client.subscribe(topic));
    ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());

    // More messages than the queue holds, nobody taking any: the rest are dropped.
    // In small batches, so that the broker's own per-client queue (which drops beyond 1000
    // QoS 1 messages for a slow subscriber) never fills on a loaded machine.
    const std::size_t flood = Mqtt::Client::max_queued_messages + 200;
    for (std::size_t i = 0; i < flood; ++i) {
        ASSERT_TRUE(peer.publish(topic, std::to_string(i)));
        if (i % 50 == 49) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(wait_pending(client, Mqtt::Client::max_queued_messages));
    const auto full = [&] {
        std::size_t n = 0;
        for (const auto& line : log->lines())
            n += line.text.rfind("Очередь принятых сообщений заполнена", 0) == 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + soon;
    while (full() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(full(), 1u);
    EXPECT_LT(full(), 10u) << "one line a second at most while it lasts";
    EXPECT_EQ(client.pending(), Mqtt::Client::max_queued_messages);
    ASSERT_TRUE(client.receive());
    EXPECT_EQ(client.payload, "0") << "the oldest are kept, the newest dropped";

    // Emptied, it takes messages again and says how many were lost (on a loaded machine the
    // broker itself may drop some of a flood, so the figure is not checked); the largest
    // payloads a command may have are bounded by their octets.
    while (client.receive_for(500ms)) {
    }
    const std::string big(Mqtt::Client::max_command_payload, 'x');
    const std::size_t fit = Mqtt::Client::max_queued_octets / (big.size() + topic.size());
    for (std::size_t i = 0; i < fit + 3; ++i) {
        ASSERT_TRUE(peer.publish(topic, big));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(wait_pending(client, fit));
    const auto freed = [&] {
        std::size_t n = 0;
        for (const auto& line : log->lines())
            n += line.text.rfind("Очередь принятых сообщений освободилась, отброшено сообщений: ",
                                 0) == 0;
        return n;
    };
    const auto freed_by = std::chrono::steady_clock::now() + soon;
    while (freed() == 0 && std::chrono::steady_clock::now() < freed_by)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(freed(), 1u);
    std::this_thread::sleep_for(300ms);
    std::size_t taken_big = 0;
    while (client.receive_for(100ms)) taken_big += client.payload == big;
    EXPECT_EQ(taken_big, fit);
}

// --- oversized commands and what goes into the log -----------------------------------------------

const std::string kOversizedPrefix = "Команда по топику [";

// The refusals a set of warning lines accounts for: one per line plus the counts in them.
std::size_t refusals_logged(const std::vector<quillon::testing::LogLine>& lines) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        if (line.level != spdlog::level::warn) continue;
        const std::string& text = line.text;
        if (text.rfind(kOversizedPrefix, 0) == 0 && text.find("отклонена") != std::string::npos) {
            ++n;
            const auto more = text.find("(и ещё ");
            if (more != std::string::npos) n += std::stoul(text.substr(more + 11));
        }
        const std::string since = "Команд отклонено по размеру без записи в журнал: ";
        if (text.rfind(since, 0) == 0) n += std::stoul(text.substr(since.size()));
    }
    return n;
}

TEST_F(ClientTest, AnOversizedCommandIsQueuedWithoutItsPayload) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    const std::string topic = "/devices/d/controls/p/on";
    ASSERT_TRUE(client.subscribe(topic));
    ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());

    const std::size_t limit = Mqtt::Client::max_command_payload;
    struct Case {
        std::size_t size;
        bool refused;
    };
    const Case cases[] = {{limit, false}, {limit + 1, true}, {8 * 1024 * 1024, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Past the one-a-second bound of the warning.
        if (&c != cases) std::this_thread::sleep_for(1100ms);
        // The logger stays in place while the client's thread uses it.
        const std::size_t mark = log->lines().size();
        std::string payload(c.size, '[');
        std::fill(payload.begin() + static_cast<std::ptrdiff_t>(c.size / 2), payload.end(), ']');
        ASSERT_TRUE(peer.publish(topic, payload));
        ASSERT_TRUE(client.receive_for(soon));
        EXPECT_EQ(client.topic, topic);
        EXPECT_EQ(client.payload.size(), c.refused ? 0u : c.size);
        EXPECT_EQ(client.refused_size, c.refused ? c.size : 0u);
        const std::string warning =
            fmt::format("Команда по топику [{}] отклонена: {} байт больше предела {} байт", topic,
                        c.size, limit);
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), mark + 1) << "one line, the warning or the received message";
        EXPECT_EQ(lines.back().text == warning, c.refused) << lines.back().text;
        EXPECT_EQ(lines.back().level, c.refused ? spdlog::level::warn : spdlog::level::info);
    }

    // Only the topic counts against the queue's octets: three payloads that each fill the
    // whole bound are all queued, and an ordinary command still finds room after them.
    const std::string huge(Mqtt::Client::max_queued_octets, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.publish(topic, huge));
    ASSERT_TRUE(peer.publish(topic, "21.5"));
    ASSERT_TRUE(wait_pending(client, 4));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.receive_for(soon));
        EXPECT_EQ(client.refused_size, huge.size());
        EXPECT_TRUE(client.payload.empty());
    }
    ASSERT_TRUE(client.receive_for(soon));
    EXPECT_EQ(client.payload, "21.5");
    EXPECT_EQ(client.refused_size, 0u) << "the refusal does not stick to the next message";
}

TEST_F(ClientTest, AFloodOfOversizedCommandsIsLoggedOnceASecondWithACount) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    const std::string topic = "/devices/d/controls/p/on";
    ASSERT_TRUE(client.subscribe(topic));
    ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());

    const std::size_t flood = 20;
    const std::string payload(1024 * 1024, '[');
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < flood; ++i) ASSERT_TRUE(peer.publish(topic, payload));
    std::size_t refused = 0;
    while (refused < flood && client.receive_for(soon)) refused += client.refused_size > 0;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(refused, flood);

    std::size_t lines = 0;
    for (const auto& line : log->lines()) lines += line.level == spdlog::level::warn;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << "one line a second at most";

    // The next ordinary command, a second later, accounts for the rest: every refusal is
    // counted once.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(peer.publish(topic, "1"));
    ASSERT_TRUE(client.receive_for(soon));
    EXPECT_EQ(refusals_logged(log->lines()), flood);
    for (const auto& line : log->lines()) {
        EXPECT_LT(line.text.size(), 2 * Mqtt::Client::max_logged_payload) << line.text;
    }
}

TEST_F(ClientTest, PayloadsAreLoggedOnOneLineAndCut) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
    const std::string topic = "/devices/d/controls/p";
    const std::size_t cut = Mqtt::Client::max_logged_payload;
    std::string cyrillic;
    for (std::size_t i = 0; i < cut; ++i) cyrillic += "я";  // two octets each
    const std::pair<std::string, std::string> cases[] = {
        {"21.5", "21.5"},
        {"a\nb\r\tc\x01\x7f\x1b[0m", "a\\nb\\r\\tc\\x01\\x7F\\x1B[0m"},
        {std::string(cut, 'x'), std::string(cut, 'x')},
        {std::string(cut - 1, 'x') + "\n",
         std::string(cut - 1, 'x') + fmt::format("... (всего {} байт)", cut)},
        {std::string(5000, 'x'), std::string(cut, 'x') + "... (всего 5000 байт)"},
        {"я" + cyrillic, "я" + cyrillic.substr(0, cut - 2) + "... (всего 2050 байт)"},
    };
    for (const auto& [payload, logged] : cases) {
        client.publish(topic, payload);
        const std::string line =
            fmt::format("По топику [{}] отправляется сообщение... [{}]", topic, logged);
        EXPECT_EQ(log->count(line), 1u) << logged.substr(0, 80);
    }
}

TEST_F(ClientTest, RetainedMessageIsDeliveredWithItsFlags) {
    Broker broker;
    start(broker);
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());
    ASSERT_TRUE(peer.publish("/devices/d/controls/p/on", "7", 1, true));
    // Let the broker store it before anyone subscribes.
    ASSERT_TRUE(peer.subscribe("/devices/d/controls/p/on"));
    ASSERT_TRUE(peer.wait_received(1));

    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(client.subscribe("/devices/d/controls/p/on"));
    ASSERT_TRUE(client.receive_for(soon));
    EXPECT_EQ(client.payload, "7");
    EXPECT_TRUE(client.retain);
    EXPECT_EQ(client.qos, 1);
}

// The session is clean and every (re)subscription is new to the broker, which therefore
// hands a retained command over again after each reconnection: the gateway writes it again.
TEST_F(ClientTest, ARetainedCommandComesAgainAfterAReconnection) {
    Broker::Options options;
    options.persistent = true;  // the retained command outlives the broker's restart
    Broker broker(options);
    start(broker);
    const std::string topic = "/devices/d/controls/p/on";
    {
        Peer peer(broker.port());
        ASSERT_TRUE(peer.wait_connected());
        ASSERT_TRUE(peer.publish(topic, "7", 1, true));
        ASSERT_TRUE(peer.subscribe(topic));
        ASSERT_TRUE(peer.wait_received(1));
    }
    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(client.subscribe(topic));
    ASSERT_TRUE(client.receive_for(soon));
    EXPECT_EQ(client.payload, "7");
    EXPECT_TRUE(client.retain);

    broker.stop();
    ASSERT_TRUE(log->wait_for(kLost, 1, soon));
    start(broker);
    ASSERT_TRUE(client.receive_for(after_reconnect)) << "the retained command is not re-sent";
    EXPECT_EQ(client.payload, "7");
    EXPECT_TRUE(client.retain);
    EXPECT_EQ(log->count(subscribing(topic)), 2u);
}

TEST_F(ClientTest, SubscribeRefusesAnEmptyOrInvalidTopic) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));

    const std::pair<std::string, std::string> refusals[] = {
        {"", "Подписка не оформлена : отсутствует топик"},
        {"a/#/b", with_code("Подписка не оформлена", MOSQ_ERR_INVAL)},
    };
    for (const auto& [topic, message] : refusals) {
        EXPECT_FALSE(client.subscribe(topic)) << topic;
        EXPECT_EQ(log->level_of(message), spdlog::level::err) << message;
        EXPECT_EQ(log->count(subscribing(topic)), 0u);
    }
}

const std::string kRefusedNotAuthorised =
    fmt::format("Брокер отказал в соединении : {} (5)",
                mosquitto_connack_string(CONNACK_REFUSED_NOT_AUTHORIZED));

struct CredentialsCase {
    const char* name;
    bool broker_locked;
    bool with_credentials;
    const char* password;
    bool accepted;
};

TEST_F(ClientTest, CredentialsAreSentOnlyWhenGiven) {
    const CredentialsCase cases[] = {
        {"open broker, no login", false, false, "", true},
        {"open broker, login", false, true, "secret", true},
        {"locked broker, right login", true, true, "secret", true},
        {"locked broker, no login", true, false, "", false},
        {"locked broker, wrong password", true, true, "guess", false},
    };
    for (const CredentialsCase& c : cases) {
        SCOPED_TRACE(c.name);
        log = quillon::testing::capture_mqtt_log();
        Broker::Options options;
        if (c.broker_locked) options = {"gateway", "secret", std::nullopt};
        Broker broker(options);
        start(broker);

        auto client =
            c.with_credentials
                ? std::make_unique<Mqtt::Client>("127.0.0.1", broker.port(), "gateway", c.password)
                : std::make_unique<Mqtt::Client>("127.0.0.1", broker.port());
        EXPECT_EQ(log->count(kCredentialsSet), c.with_credentials ? 1u : 0u);
        if (c.with_credentials) {
            EXPECT_EQ(log->level_of(kCredentialsSet), spdlog::level::info);
        }

        if (!c.accepted) {
            // A refusal with the broker's reason, never taken for a connection that came
            // up and went down again.
            ASSERT_TRUE(log->wait_for(kRefusedNotAuthorised, 1, soon));
            EXPECT_EQ(log->level_of(kRefusedNotAuthorised), spdlog::level::err);
            EXPECT_EQ(log->count(kConnected), 0u);
            EXPECT_EQ(log->count(kLost), 0u);
            continue;
        }
        ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
        ASSERT_TRUE(client->subscribe("/devices/d/controls/p/on"));
        ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
        Peer peer(broker.port(), options.username, options.password);
        ASSERT_TRUE(peer.wait_connected());
        ASSERT_TRUE(peer.publish("/devices/d/controls/p/on", "1"));
        ASSERT_TRUE(client->receive_for(soon));
        EXPECT_EQ(client->payload, "1");
    }
}

TEST_F(ClientTest, ABrokerThatGoesOnRefusingIsLoggedOnce) {
    Broker broker(Broker::Options{"gateway", "secret", std::nullopt});
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port(), "gateway", "guess");
    ASSERT_TRUE(log->wait_for(kRefusedNotAuthorised, 1, soon));
    // Two more attempts, 5 seconds apart, each refused by the broker.
    const auto refused_by_broker = [&] {
        const std::string text = broker.log();
        std::size_t n = 0;
        for (auto at = text.find("not authorised"); at != std::string::npos;
             at = text.find("not authorised", at + 1))
            ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 2 * after_reconnect;
    while (refused_by_broker() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(refused_by_broker(), 3u) << broker.log();
    // Nothing per attempt: no connection that came up and went down, one refusal line.
    std::size_t refusal_lines = 0;
    for (const auto& line : log->lines()) {
        EXPECT_NE(line.text, kConnected);
        EXPECT_NE(line.text, kLost);
        refusal_lines += line.text.find("отказ") != std::string::npos;
    }
    EXPECT_EQ(refusal_lines, 1u);
}

TEST_F(ClientTest, ConnectRefusedAtOnceLeavesTheClientUsable) {
    Mqtt::Client client("127.0.0.1", 70000);
    EXPECT_TRUE(client.usable());
    EXPECT_EQ(log->level_of(kThreadOpen), spdlog::level::info);
    EXPECT_EQ(log->level_of(with_code("Соединение не установлено", MOSQ_ERR_INVAL)),
              spdlog::level::err);
}

TEST_F(ClientTest, BrokerUnreachableAtStartIsReachedLater) {
    Broker broker;  // not started yet: nothing listens on its port
    Mqtt::Client client("127.0.0.1", broker.port());
    EXPECT_TRUE(client.usable());
    EXPECT_EQ(log->level_of(kThreadOpen), spdlog::level::info);
    // The connect itself runs in the background, so the refusal shows as a lost connection.
    ASSERT_TRUE(log->wait_for(kLost, 1, soon));

    // Without a connection nothing goes out, but the command topic is remembered and the
    // publications wait for the connection.
    const std::string topic = "/devices/d/controls/p/on";
    EXPECT_FALSE(client.subscribe(topic));
    EXPECT_EQ(log->level_of(with_code("Подписка не оформлена", MOSQ_ERR_NO_CONN)),
              spdlog::level::err);
    client.publish("/devices/d/controls/p", "1");
    client.publish_retained("/devices/d/controls/p/meta/units", "°C");
    EXPECT_EQ(log->count(with_code("Сообщение не отправлено", MOSQ_ERR_NO_CONN)), 0u);
    EXPECT_EQ(client.outgoing().waiting, 2u);

    start(broker);
    ASSERT_TRUE(log->wait_for(kConnected, 1, after_reconnect));
    ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
    EXPECT_EQ(log->count(subscribing(topic)), 1u);

    // The waiting publications go out after the connection; only once they have is the
    // retained one the broker's to hand to a later subscriber as retained.
    const auto written = std::chrono::steady_clock::now() + soon;
    while (client.outgoing().waiting + client.outgoing().in_library > 0 &&
           std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(client.outgoing().waiting + client.outgoing().in_library, 0u);
    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());
    ASSERT_TRUE(peer.subscribe("/devices/d/controls/p/meta/units"));
    ASSERT_TRUE(peer.wait_received(1));
    EXPECT_EQ(peer.received()[0].payload, "°C");
    EXPECT_TRUE(peer.received()[0].retain);
    ASSERT_TRUE(peer.publish(topic, "on"));
    ASSERT_TRUE(client.receive_for(soon));
    EXPECT_EQ(client.payload, "on");
}

TEST_F(ClientTest, SubscriptionsComeBackAfterBrokerRestart) {
    Broker broker;
    start(broker);
    Mqtt::Client client("127.0.0.1", broker.port());
    const std::string topics[] = {"/devices/a/controls/x/on", "/devices/b/controls/y/on"};
    for (const std::string& topic : topics) ASSERT_TRUE(client.subscribe(topic));
    EXPECT_FALSE(client.subscribe("bad/#/topic"));
    ASSERT_TRUE(log->wait_for(kSubscribed, 2, soon));
    // Requested before the first acknowledgement: not requested a second time for it.
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
    for (const std::string& topic : topics) EXPECT_EQ(log->count(subscribing(topic)), 1u);

    broker.stop();
    ASSERT_TRUE(log->wait_for(kLost, 1, soon));
    start(broker);
    ASSERT_TRUE(log->wait_for(kConnected, 2, after_reconnect));
    ASSERT_TRUE(log->wait_for(kSubscribed, 4, soon));
    for (const std::string& topic : topics) EXPECT_EQ(log->count(subscribing(topic)), 2u);
    // A topic the library refused is not tried again.
    EXPECT_EQ(log->count(with_code("Подписка не оформлена", MOSQ_ERR_INVAL)), 1u);

    Peer peer(broker.port());
    ASSERT_TRUE(peer.wait_connected());
    for (const std::string& topic : topics) ASSERT_TRUE(peer.publish(topic, topic));
    for (const std::string& topic : topics) {
        ASSERT_TRUE(client.receive_for(soon)) << "writes to " << topic << " no longer arrive";
        EXPECT_EQ(client.topic, topic);
    }
}

// --- availability ------------------------------------------------------------------------------

const std::string kAvailability = "/devices/quillon/meta/availability";

// The first message a fresh subscriber gets on the availability topic: the retained one.
Peer::Received retained_availability(int port) {
    Peer late(port);
    if (!late.wait_connected() || !late.subscribe(kAvailability) || !late.wait_received(1)) {
        return {};
    }
    return late.received().front();
}

TEST_F(ClientTest, AvailabilityIsOnlineAfterEachConnectionAndOfflineAfterStop) {
    Broker broker;
    start(broker);
    Mqtt::Options options;
    options.availability_topic = kAvailability;
    auto client = std::make_unique<Mqtt::Client>("127.0.0.1", broker.port(), options);
    EXPECT_EQ(log->level_of("Последняя воля установлена : [" + kAvailability + "] [offline]"),
              spdlog::level::info);
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
    ASSERT_TRUE(log->wait_for(
        "По топику [" + kAvailability + "] отправляется сообщение... [online]", 1, soon));
    Peer::Received first = retained_availability(broker.port());
    EXPECT_EQ(first.payload, "online");
    EXPECT_TRUE(first.retain);
    EXPECT_EQ(first.qos, Mqtt::Client::availability_qos);

    // A broker without persistence forgets retained messages; the reconnection says it again.
    broker.stop();
    ASSERT_TRUE(log->wait_for(kLost, 1, soon));
    start(broker);
    ASSERT_TRUE(log->wait_for(kConnected, 2, after_reconnect));
    Peer watcher(broker.port());
    ASSERT_TRUE(watcher.wait_connected());
    ASSERT_TRUE(watcher.subscribe(kAvailability));
    ASSERT_TRUE(watcher.wait_received(1));
    EXPECT_EQ(watcher.received()[0].payload, "online");

    // An orderly stop discards the last will, so the client says it itself.
    client.reset();
    ASSERT_TRUE(watcher.wait_received(2));
    EXPECT_EQ(watcher.received()[1].payload, "offline");
    Peer::Received last = retained_availability(broker.port());
    EXPECT_EQ(last.payload, "offline");
    EXPECT_TRUE(last.retain);
}

TEST_F(ClientTest, NothingAboutTlsOrAvailabilityWithoutThem) {
    Broker broker;
    start(broker);
    {
        Mqtt::Client client("127.0.0.1", broker.port(), Mqtt::Options{});
        ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
        Peer peer(broker.port());
        ASSERT_TRUE(peer.wait_connected());
        ASSERT_TRUE(peer.subscribe("#"));
        // Nothing retained, nothing published by the connection itself.
        EXPECT_FALSE(peer.wait_received(1, 500ms));
    }
    // Said once, in words an operator looking for "TLS" does not mistake.
    EXPECT_EQ(log->count(kOverTcp), 1u);
    EXPECT_EQ(log->level_of(kOverTcp), spdlog::level::info);
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.text.find("TLS"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("воля"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("Ошибка соединения"), std::string::npos) << line.text;
    }
}

// --- TLS ---------------------------------------------------------------------------------------

class TlsClientTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped()) return;
        if (!quillon::testing::openssl_available()) GTEST_SKIP() << "openssl is not installed";
        char pattern[] = "/tmp/quillon-certs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string failure = quillon::testing::make_test_certificates(dir);
        ASSERT_EQ(failure, "");
    }

    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    std::string file(const char* name) const { return dir + "/" + name; }

    // Waits until `n` lines contain `part`.
    bool wait_containing(const std::string& part, std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            std::size_t found = 0;
            for (const auto& line : log->lines())
                found += line.text.find(part) != std::string::npos;
            if (found >= n) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string dir;
};

TEST_F(TlsClientTest, TheBrokerIsTrustedOnlyThroughItsCaAndName) {
    Broker broker(
        Broker::Options{"", "", Broker::Options::Tls{file("server.pem"), file("server.key")}});
    start(broker);
    const std::string verify_failed =
        "Ошибка соединения : OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify "
        "failed";
    struct Case {
        const char* what;
        std::string ca_file;
        std::string ca_dir;
        const char* host;
        bool verify_hostname;
        std::vector<std::string> refusal;  // empty: values flow
    };
    const Case cases[] = {
        {"the CA that signed it", file("ca.pem"), "", "127.0.0.1", true, {}},
        {"the CA in a directory", "", file("ca.d"), "127.0.0.1", true, {}},
        {"an unrelated CA", file("other-ca.pem"), "", "127.0.0.1", true, {verify_failed}},
        {"another host name",
         file("ca.pem"),
         "",
         "127.0.0.2",
         true,
         {"Ошибка соединения : Error: host name verification failed.", verify_failed}},
        {"another host name, not verified", file("ca.pem"), "", "127.0.0.2", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log = quillon::testing::capture_mqtt_log();
        Mqtt::Options options;
        options.tls = Mqtt::TlsOptions{c.ca_file, c.ca_dir, "", "", c.verify_hostname};
        Mqtt::Client client(c.host, broker.port(), options);
        EXPECT_EQ(
            log->level_of(c.verify_hostname ? "TLS настроен, проверка имени брокера включена"
                                            : "TLS настроен, проверка имени брокера выключена"),
            spdlog::level::info);
        EXPECT_EQ(log->count(kOverTls), 1u);
        EXPECT_EQ(log->level_of(kOverTls), spdlog::level::info);
        EXPECT_EQ(log->count(kOverTcp), 0u);
        if (!c.refusal.empty()) {
            // Refused with the reason, and tried again by the library.
            for (const std::string& line : c.refusal) {
                EXPECT_TRUE(wait_containing(line, 2, after_reconnect)) << line;
                EXPECT_EQ(log->level_of(line), spdlog::level::err);
            }
            EXPECT_EQ(log->count(kConnected), 0u);
            continue;
        }
        ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
        const std::string topic = "/devices/d/controls/p/on";
        ASSERT_TRUE(client.subscribe(topic));
        ASSERT_TRUE(log->wait_for(kSubscribed, 1, soon));
        client.publish(topic, "21.5");
        ASSERT_TRUE(client.receive_for(soon));
        EXPECT_EQ(client.payload, "21.5");
    }
}

TEST_F(TlsClientTest, ATlsSetUpTheLibraryRefusesNeverFallsBackToPlainText) {
    Broker broker;  // plain: a client that fell back would connect
    start(broker);
    Mqtt::Options options;
    options.tls = Mqtt::TlsOptions{file("missing.pem"), "", "", "", true};
    Mqtt::Client client("127.0.0.1", broker.port(), options);
    EXPECT_FALSE(client.usable());
    EXPECT_EQ(log->level_of(with_code("TLS не настроен", MOSQ_ERR_INVAL)), spdlog::level::err);
    EXPECT_EQ(log->count(kThreadOpen), 0u);
    EXPECT_FALSE(log->wait_for(kConnected, 1, 1s));
    EXPECT_EQ(log->count(kOverTls), 0u);
    EXPECT_EQ(log->count(kOverTcp), 0u);
    EXPECT_FALSE(client.subscribe("/devices/d/controls/p/on"));
}

// --- a broker that stops reading -------------------------------------------------------------

using quillon::testing::StallingBroker;

const std::string kDropPrefix = "Очередь отправляемых сообщений заполнена, отброшено сообщений: ";

std::string numbered_topic(std::size_t n) { return fmt::format("/devices/d/controls/c{}", n); }

// Checks what a broker got from a run of numbered publications: per topic the numbers only
// rise, and each topic's last one is `newest[topic]`. The payload starts with the number.
void expect_newest_in_order(const std::vector<StallingBroker::Publication>& received,
                            const std::map<std::string, long>& newest) {
    std::map<std::string, long> last;
    for (const auto& p : received) {
        const long n = std::stol(p.payload);
        const auto [at, first] = last.try_emplace(p.topic, n);
        if (!first) {
            EXPECT_GT(n, at->second) << p.topic << " went back";
            at->second = n;
        }
    }
    EXPECT_EQ(last, newest);
}

// True once the last publication of every topic in `newest` has come.
bool newest_arrived(const std::vector<StallingBroker::Publication>& received,
                    const std::map<std::string, long>& newest) {
    std::map<std::string, long> last;
    for (const auto& p : received) last[p.topic] = std::stol(p.payload);
    return last == newest;
}

TEST_F(ClientTest, ABrokerThatStopsReadingGetsTheNewestValueOfEachTopicOnceItReads) {
#if defined(__SANITIZE_THREAD__)
    // How fast a stalled socket fills and drains is what this test is about; under the
    // thread sanitizer's slowdown the keep-alive ends the stalled link first. The other
    // tests of the client run there for its races.
    GTEST_SKIP() << "timing of a stalled broker link, not meaningful under TSan";
#endif
    StallingBroker broker(/*reading=*/false);
    ASSERT_NE(broker.port(), 0);
    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));

    // Payloads large enough that the socket's buffers fill early in the run. The per-message
    // log lines are left out: other tests check them, and 200,000 would only slow this one.
    spdlog::get("mqtt")->set_level(spdlog::level::warn);
    const std::size_t topics = 1000;
    const long publications = 200000;
    const std::string padding(200, '.');
    std::map<std::string, long> newest;
    std::size_t most_waiting = 0;
    for (long i = 0; i < publications; ++i) {
        const std::string topic = numbered_topic(static_cast<std::size_t>(i) % topics);
        client.publish(topic, std::to_string(i) + padding);
        newest[topic] = i;
        if (i % 1000 == 999) {
            const Mqtt::Outgoing queued = client.outgoing();
            ASSERT_LE(queued.octets, Mqtt::Client::max_outgoing_octets);
            // Until coalesce_after wait, every publication queues; from then on a topic that
            // waits takes no second place.
            ASSERT_LE(queued.waiting, Mqtt::Client::coalesce_after + topics);
            ASSERT_LE(queued.in_library, Mqtt::Client::publish_window);
            most_waiting = std::max(most_waiting, queued.waiting);
        }
    }
    spdlog::get("mqtt")->set_level(spdlog::level::trace);
    const Mqtt::Outgoing queued = client.outgoing();
    EXPECT_GE(most_waiting, Mqtt::Client::coalesce_after) << "the broker's stall never showed";
    EXPECT_EQ(queued.dropped, 0u);
    EXPECT_GT(queued.replaced, 0u);

    broker.set_reading(true);
    EXPECT_TRUE(broker.wait_until([&](const auto& got) { return newest_arrived(got, newest); },
                                  after_reconnect));
    expect_newest_in_order(broker.received(), newest);
    EXPECT_EQ(client.outgoing().octets, 0u);
    for (const auto& line : log->lines()) EXPECT_NE(line.text.rfind(kDropPrefix, 0), 0u);
}

// While the broker keeps up nothing is merged: the sixteen values of a priority array, or a
// write's outcome and the next poll's value, all reach it on their one topic, in order.
TEST_F(ClientTest, ABrokerThatKeepsUpGetsEveryPublicationOfATopic) {
    StallingBroker broker(/*reading=*/true);
    ASSERT_NE(broker.port(), 0);
    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
    for (int i = 0; i < 16; ++i)
        client.publish("/devices/d/controls/priorities", std::to_string(i));
    EXPECT_TRUE(broker.wait_until([](const auto& got) { return got.size() >= 16; }, soon));
    const auto received = broker.received();
    ASSERT_EQ(received.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(received[i].payload, std::to_string(i));
    EXPECT_EQ(client.outgoing().replaced, 0u);
}

// The dropped publications a set of log lines accounts for, and the number of those lines.
std::pair<std::uint64_t, std::size_t> drops_logged(
    const std::vector<quillon::testing::LogLine>& lines) {
    std::uint64_t dropped = 0;
    std::size_t n = 0;
    for (const auto& line : lines) {
        if (line.text.rfind(kDropPrefix, 0) != 0) continue;
        EXPECT_EQ(line.level, spdlog::level::warn);
        dropped += std::stoull(line.text.substr(kDropPrefix.size()));
        ++n;
    }
    return {dropped, n};
}

TEST_F(ClientTest, PublicationsBeyondTheBoundAreDroppedCountedAndLoggedAtIntervals) {
#if defined(__SANITIZE_THREAD__)
    // How fast a stalled socket fills and drains is what this test is about; under the
    // thread sanitizer's slowdown the keep-alive ends the stalled link first. The other
    // tests of the client run there for its races.
    GTEST_SKIP() << "timing of a stalled broker link, not meaningful under TSan";
#endif
    struct Case {
        const char* bound;
        std::size_t payload_size;
        std::size_t publications;
    };
    const Case cases[] = {
        {"messages", 4, Mqtt::Client::max_outgoing_messages + 500},
        {"octets", 64 * 1024, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        log = quillon::testing::capture_mqtt_log();
        spdlog::get("mqtt")->set_level(spdlog::level::warn);
        // The broker takes the connection but holds its CONNACK: everything waits.
        StallingBroker broker(/*reading=*/true, /*answering=*/false);
        ASSERT_NE(broker.port(), 0);
        Mqtt::Options options;
        options.drop_report_interval = 1s;
        Mqtt::Client client("127.0.0.1", broker.port(), options);
        const auto started = std::chrono::steady_clock::now();
        const std::string padding(c.payload_size, '.');
        std::map<std::string, long> newest;
        for (std::size_t i = 0; i < c.publications; ++i) {
            client.publish(numbered_topic(i), std::to_string(i) + padding);
        }
        const Mqtt::Outgoing full = client.outgoing();
        EXPECT_EQ(full.in_library, 0u);
        EXPECT_GT(full.dropped, 0u);
        EXPECT_EQ(full.waiting + full.dropped, c.publications);
        EXPECT_LE(full.octets, Mqtt::Client::max_outgoing_octets);
        // The oldest are kept, in their order; a newer value for a waiting topic still finds
        // its place, one for a new topic does not.
        for (std::size_t i = 0; i < full.waiting; ++i)
            newest[numbered_topic(i)] = static_cast<long>(i);
        client.publish(numbered_topic(0), std::to_string(c.publications) + padding);
        newest[numbered_topic(0)] = static_cast<long>(c.publications);
        client.publish(numbered_topic(c.publications), "1" + padding);
        EXPECT_EQ(client.outgoing().waiting, full.waiting);
        EXPECT_EQ(client.outgoing().dropped, full.dropped + 1);

        // The first drop is logged at once, the rest once the interval has passed.
        const auto [logged_at_once, lines_at_once] = drops_logged(log->lines());
        EXPECT_GE(lines_at_once, 1u);
        std::this_thread::sleep_for(1100ms);
        broker.set_answering(true);
        ASSERT_TRUE(
            broker.wait_until([&](const auto& got) { return newest_arrived(got, newest); }, soon));
        const auto received = broker.received();
        ASSERT_EQ(received.size(), full.waiting);
        for (std::size_t i = 0; i < received.size(); ++i) {
            ASSERT_EQ(received[i].topic, numbered_topic(i)) << "the order of publication";
        }
        const auto took = std::chrono::steady_clock::now() - started;
        const auto [logged, lines] = drops_logged(log->lines());
        EXPECT_EQ(logged, full.dropped + 1) << "each drop is counted once";
        EXPECT_LE(lines, static_cast<std::size_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                             1);
        EXPECT_EQ(client.outgoing().octets, 0u);
    }
}

TEST_F(ClientTest, WhatWaitsGoesOutAfterAReconnection) {
#if defined(__SANITIZE_THREAD__)
    // How fast a stalled socket fills and drains is what this test is about; under the
    // thread sanitizer's slowdown the keep-alive ends the stalled link first. The other
    // tests of the client run there for its races.
    GTEST_SKIP() << "timing of a stalled broker link, not meaningful under TSan";
#endif
    StallingBroker broker(/*reading=*/false);
    ASSERT_NE(broker.port(), 0);
    Mqtt::Client client("127.0.0.1", broker.port());
    ASSERT_TRUE(log->wait_for(kConnected, 1, soon));
    spdlog::get("mqtt")->set_level(spdlog::level::warn);
    // Every publication its own topic, until the socket's buffers are full and a few hundred
    // wait without moving: the last `waiting + in_library` of them are what the client holds.
    const std::string padding(300, '.');
    std::size_t published = 0;
    Mqtt::Outgoing held;
    bool stalled = false;
    // Bounded, but generous: under a sanitizer, beside another test that stalls a broker
    // too, the socket's buffers take seconds to fill.
    const auto deadline = std::chrono::steady_clock::now() + 4 * soon;
    while (!stalled && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 500; ++i, ++published) {
            client.publish(numbered_topic(published), std::to_string(published) + padding);
        }
        std::this_thread::sleep_for(50ms);
        held = client.outgoing();
        std::this_thread::sleep_for(100ms);
        const Mqtt::Outgoing later = client.outgoing();
        stalled = held.waiting >= 200 && later.waiting == held.waiting &&
                  later.in_library == held.in_library;
    }
    ASSERT_TRUE(stalled);
    ASSERT_GE(held.in_library, 1u);
    const std::size_t first_held = published - held.waiting - held.in_library;

    // The connection breaks with all that unread; more comes while it is down.
    broker.drop_connection();
    ASSERT_TRUE(log->wait_for(kLost, 1, soon));
    // The loss is logged before the queue takes its publications back.
    const auto taken_by = std::chrono::steady_clock::now() + soon;
    while (client.outgoing().in_library > 0 && std::chrono::steady_clock::now() < taken_by) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(client.outgoing().in_library, 0u);
    EXPECT_EQ(client.outgoing().waiting, held.waiting + held.in_library)
        << "what the library had not written is back in the queue";
    for (int i = 0; i < 50; ++i, ++published) {
        client.publish(numbered_topic(published), std::to_string(published) + padding);
    }
    broker.set_reading(true);
    ASSERT_TRUE(broker.wait_connections(2, after_reconnect));
    const std::size_t expected = published - first_held;
    ASSERT_TRUE(broker.wait_until([&](const auto& got) { return got.size() >= expected; }, soon));
    // What the first connection had written is lost with it; all that was held comes on
    // the second, in the order published.
    const auto received = broker.received();
    ASSERT_EQ(received.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
        ASSERT_EQ(received[i].topic, numbered_topic(first_held + i));
    }
    EXPECT_EQ(client.outgoing().octets, 0u);
}

}  // namespace
