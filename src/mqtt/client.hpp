// Mqtt::Client: the gateway's one link to the MQTT broker over libmosquitto. It
// publishes what the BACnet side produces and queues command messages for the write thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace Mqtt {

// One received message. The payload is cut at its first NUL octet.
struct Message {
    std::string topic;
    std::string payload;
    // The size of a command refused for being larger than Client::max_command_payload; its
    // payload is then empty. 0 for every other message.
    std::size_t refused_size = 0;
    std::int32_t mid = 0;
    std::int32_t qos = 0;
    bool retain = false;
};

// The broker link over TLS: CA certificates from a file and/or a directory, an optional
// client certificate with its key, and whether the broker's host name is checked against
// its certificate.
struct TlsOptions {
    std::string ca_file;
    std::string ca_dir;
    std::string cert_file;
    std::string key_file;
    bool verify_hostname = true;
};

struct Credentials {
    std::string username;
    std::string password;
};

// What a construction can ask for beyond host and port; each part is off when empty.
struct Options {
    std::optional<Credentials> credentials;
    std::optional<TlsOptions> tls;
    // Retained "online" after every accepted connection; retained "offline" as the
    // connection's last will.
    std::string availability_topic;
    // How often at most the publications dropped for want of room are logged (tests shorten it).
    std::chrono::seconds drop_report_interval{60};
};

// What waits to be published (see Client::publish): for the figures of tests and benchmarks.
struct Outgoing {
    std::size_t waiting = 0;     // in the client's queue
    std::size_t in_library = 0;  // handed to libmosquitto, not yet written (or acknowledged)
    std::size_t octets = 0;      // topics and payloads of both
    std::uint64_t replaced = 0;  // values overtaken by a newer one for their topic while waiting
    std::uint64_t dropped = 0;   // refused for want of room
};

class Client {
  public:
    // Fixed settings of the connection.
    static constexpr int keep_alive_seconds = 10;
    static constexpr unsigned reconnect_delay_seconds = 5;
    static constexpr int subscribe_qos = 2;
    static constexpr int publish_qos = 0;
    // The availability messages are delivered at least once, so a subscriber that was
    // connected sees each change even across a broker's short backlog.
    static constexpr int availability_qos = 1;
    static constexpr const char* availability_online = "online";
    static constexpr const char* availability_offline = "offline";
    // The received-message queue holds at most this many messages and payload octets; a
    // message that would go beyond either is dropped (with a log line), so a flood of
    // commands faster than the devices take them cannot grow memory without bound.
    static constexpr std::size_t max_queued_messages = 1024;
    static constexpr std::size_t max_queued_octets = 8 * 1024 * 1024;
    // No value the gateway can write comes near this. A larger command is queued without
    // its payload, which is never copied, parsed or logged, so that one huge publication
    // costs neither memory nor log space; the consumer sees its size in refused_size.
    static constexpr std::size_t max_command_payload = 64 * 1024;
    // A payload in a log line is cut to this many octets, with its full size after it.
    static constexpr std::size_t max_logged_payload = 1024;
    // A broker that goes on refusing the connection (bad login, not authorised) is reported
    // when the refusal starts and then at most this often while it lasts.
    static constexpr std::chrono::seconds refusal_report_interval{60};
    // The publication queue's bound: more topics than a large gateway publishes, a few MB
    // of memory at most. The library itself is given at most publish_window publications
    // that it has not written yet, since it keeps every one it is given until the link
    // ends (tens of MB a second on a broker that stopped reading).
    static constexpr std::size_t max_outgoing_messages = 10000;
    static constexpr std::size_t max_outgoing_octets = 2 * 1024 * 1024;
    static constexpr std::size_t publish_window = 32;
    // Publications waiting beyond this many (or beyond half the octets) mean the broker is
    // not keeping up: from then on a newer value for a topic replaces the one waiting.
    static constexpr std::size_t coalesce_after = 1000;

    // Both constructions start connecting at once; the library's network thread keeps
    // reconnecting every 5 seconds for as long as the client lives.
    Client(const std::string& host, std::int32_t port);
    Client(const std::string& host, std::int32_t port, const std::string& username,
           const std::string& password);
    // With TLS and an availability topic when the options ask for them. A TLS set-up that
    // the library refuses leaves the client unusable: it never falls back to plain TCP.
    Client(const std::string& host, std::int32_t port, const Options& options);
    // Stops the network thread, disconnects and cleans the library up. A thread blocked
    // in receive() is not woken: the gateway's client lives as long as the process.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) = delete;
    Client& operator=(Client&&) = delete;

    // False when the library could not be initialised or the instance not created;
    // every operation is then inert.
    bool usable() const;
    // Connections the broker has accepted so far; a rise means the broker came back (and,
    // without persistence, has forgotten its retained messages).
    std::uint64_t accepted_connections() const { return accepted_connections_.load(); }

    // Subscribes at QoS 2. The topic is remembered and subscribed again after every
    // accepted reconnection, since the clean session drops subscriptions on the broker.
    bool subscribe(const std::string& topic_name);
    // QoS 0, no retain. Publications wait in the client's own queue and are handed to the
    // library a few at a time, as it writes them out, so a broker that stops reading (or a
    // connection that is down) holds at most max_outgoing_messages and max_outgoing_octets:
    // once more than coalesce_after wait, a newer value for a topic that still waits replaces
    // the waiting one in its place, and
    // one for a new topic that finds no room is dropped and counted (a log line a minute at
    // most). What waits goes out, in the order published, once the broker reads again or
    // after the next accepted connection.
    void publish(const std::string& topic_name, const std::string& message);
    // QoS 1, retained: descriptions a subscriber finds whenever it comes. Through the same
    // queue (a retained and a plain publication on one topic do not replace each other); once
    // handed over, the library keeps it across a lost connection until the broker has it.
    void publish_retained(const std::string& topic_name, const std::string& message);
    // The publications waiting, for tests and benchmarks.
    Outgoing outgoing();

    // Waits for a message and takes the oldest one into the current-message fields
    // below. For the one consumer thread.
    bool receive();
    // As receive, but gives up after `timeout` and returns false.
    bool receive_for(std::chrono::milliseconds timeout);

    // Messages queued and not yet taken.
    std::size_t pending();

    // Stops the network thread and disconnects.
    bool stop();

    // The message most recently taken by receive; read by the consumer between calls.
    std::string topic;
    std::string payload;
    std::size_t refused_size = 0;
    std::int32_t mid = 0;
    std::int32_t qos = 0;
    bool retain = false;

  private:
    struct Subscription {
        std::string topic;
        // Requested on the connection in place; cleared when that connection is lost.
        bool requested = false;
    };
    struct MosquittoDeleter {
        void operator()(mosquitto* mosq) const noexcept;
    };

    // A publication in the client's queue, or handed to the library as `mid`.
    struct Publication {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
        int mid = 0;
    };

    bool connect(const std::string& host, std::int32_t port);
    bool set_tls(const TlsOptions& tls);
    void run_network();
    bool set_will();
    // Publishes and logs straight through the library, with the given QoS and retain flag:
    // the availability messages, which belong to the connection rather than to the queue.
    void send(const std::string& topic_name, const std::string& message, int message_qos,
              bool message_retain);
    // Queues a publication (see publish).
    void queue(const std::string& topic_name, const std::string& message, int message_qos,
               bool message_retain);
    // The rest need outgoing_mutex_.
    // True when the publication was queued, in place of a waiting one or at the end.
    bool add_waiting(const std::string& topic_name, const std::string& message, int message_qos,
                     bool message_retain);
    // Hands waiting publications to the library until it holds `window` of them.
    void hand_over(std::size_t window);
    // Takes a publication the library has written (QoS 0) or the broker acknowledged (QoS 1).
    void confirm(int message_mid);
    // Puts the QoS 0 publications a lost connection took with it back in front of the queue,
    // unless a newer value for their topic waits already.
    void take_back();
    // The drops to log now, or 0.
    std::uint64_t drops_to_report();
    // Needs subscriptions_mutex_.
    int request_subscription(Subscription& subscription);
    bool take_message(std::unique_lock<std::mutex>& lock);

    static void on_connect(mosquitto* mosq, void* self, int rc);
    static void on_disconnect(mosquitto* mosq, void* self, int rc);
    static void on_publish(mosquitto* mosq, void* self, int mid);
    static void on_subscribe(mosquitto* mosq, void* self, int mid, int qos_count,
                             const int* granted_qos);
    static void on_unsubscribe(mosquitto* mosq, void* self, int mid);
    static void on_message(mosquitto* mosq, void* self, const mosquitto_message* message);
    static void on_log(mosquitto* mosq, void* self, int level, const char* text);

    // Needs mutex_: true when the message was queued.
    bool enqueue(Message&& message);
    // Needs mutex_: the warning about an oversized command, one line a second at most.
    void report_oversized(const std::string& topic_name, std::size_t size);
    // Needs mutex_: the count of refusals left unreported by report_oversized.
    void report_oversized_since();
    // Network thread: a CONNACK that refused the connection.
    void report_refusal(int rc);

    std::deque<Message> messages_;
    bool valid_ = true;
    std::mutex mutex_;  // guards messages_, queued_octets_, dropped_ and ready_
    std::size_t queued_octets_ = 0;
    std::size_t dropped_ = 0;  // since the last message that found room
    std::chrono::steady_clock::time_point last_drop_report_{};
    std::size_t oversized_unreported_ = 0;
    std::chrono::steady_clock::time_point last_oversized_report_{};
    bool ready_ = false;
    std::condition_variable ready_cv_;

    std::mutex subscriptions_mutex_;
    std::vector<Subscription> subscriptions_;

    std::string availability_topic_;  // set before the network thread starts

    // The publication queue, shared by the publishing threads and the network thread. The
    // library is called under this lock, so hand-overs keep the queue's order.
    std::mutex outgoing_mutex_;
    std::deque<Publication> waiting_;
    // The waiting publication of each topic, by its position counted since the start (the
    // front's is waiting_base_), for non-retained [0] and retained [1] publications. The keys
    // view the topics in waiting_, whose elements stay in place while they wait.
    std::unordered_map<std::string_view, std::uint64_t> waiting_index_[2];
    std::uint64_t waiting_base_ = std::uint64_t{1} << 62;  // room to put publications back
    std::deque<Publication> handed_;  // in the library, in the order handed over
    std::size_t outgoing_octets_ = 0;
    bool link_up_ = false;  // from an accepted connection until it is lost or stopped
    std::uint64_t replaced_ = 0;
    std::uint64_t outgoing_dropped_ = 0;
    std::uint64_t drops_unreported_ = 0;
    std::chrono::steady_clock::time_point last_outgoing_drop_report_{};
    std::chrono::seconds drop_report_interval_{60};  // set before the network thread starts

    // Used by the network thread alone. The refusal in progress: its CONNACK code (0 when the
    // last connection was accepted), when it was last logged, the refusals since then.
    int refusal_code_ = 0;
    std::chrono::steady_clock::time_point last_refusal_report_{};
    std::size_t refusals_unreported_ = 0;
    // The broker drops a connection it refused; that drop belongs to the refusal.
    bool refused_connection_ = false;
    std::atomic<std::uint64_t> accepted_connections_{0};

    // A TLS link runs its own network thread (run_network) instead of the library's.
    static constexpr int network_poll_ms = 1000;
    bool tls_ = false;
    std::thread network_thread_;
    std::mutex network_mutex_;  // guards network_started_ and network_stopping_
    std::condition_variable network_wake_;
    bool network_started_ = false;  // the first connect has been issued
    bool network_stopping_ = false;

    std::unique_ptr<mosquitto, MosquittoDeleter> mosq_;
};

}  // namespace Mqtt
