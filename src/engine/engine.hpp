// Engine: the gateway engine. It sets the BACnet layer up as a client device, discovers
// devices, polls every parameter of every active device, writes the commands that arrive on
// MQTT and publishes every outcome. One thread (the poll loop) owns the BACnet layer and
// every transaction; the command thread hands it writes through a bounded queue and wakes
// it through one descriptor, so the engine thread sleeps in one wait on that and the socket.
// Names are snake_case as in the BACnet layer, but for the operations the gateway's design
// names (initStack, discoverDevices, pollLoop, writeLoop, readProperty, logAnswer,
// publishAnswer, onIAm, tagByName), which keep those names.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bacstack/cov.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/transactions.hpp"
#include "bacstack/value.hpp"
#include "cache/database.hpp"
#include "converter/publisher.hpp"
#include "engine/outlet.hpp"
#include "engine/wakeup.hpp"
#include "outcome/answer.hpp"
#include "outcome/outcome_text.hpp"
#include "outcome/timer.hpp"
#include "outcome/transaction.hpp"

namespace engine {

// The answer texts and the timer are shared with the collector; the engine uses them as its own.
using outcome::Answer;
using outcome::decode_values;
using outcome::ending_answer;
using outcome::for_each_binding_line;
using outcome::kDecodeError;
using outcome::kNotANumber;
using outcome::kNoValues;
using outcome::kRequestRefused;
using outcome::kTimeoutApdu;
using outcome::kTimeoutTsm;
using outcome::kTransactionStalled;
using outcome::kWriteSuccess;
using outcome::NowMs;
using outcome::read_answer;
using outcome::read_property_accept;
using outcome::resetAnswer;
using outcome::result_answer;
using outcome::run_transaction;
using outcome::steady_now_ms;
using outcome::Timer;
using outcome::transaction_timings;
using outcome::write_answer;

// The four timing settings of the BACnet port, in milliseconds.
struct EngineTimings {
    std::uint64_t poll_interval = 0;  // period of a poll pass
    std::uint64_t timeout = 0;        // how long a device may stay unbound; discovery window
    std::uint64_t timeout_tsm = 0;    // wait before the request timer is stepped
    std::uint64_t delay = 0;          // receive wait; the request timer and its steps (16 bits)
};

// The field-speed options of the poll. Off (the defaults), the poll reads one property at a
// time, one device after another: exactly the sequence of the plain gateway.
struct EngineOptions {
    // Batch each device's reads into ReadPropertyMultiple requests that fit unsegmented.
    bool read_multiple = false;
    // Devices with a transaction in flight at once (one transaction per device at most).
    unsigned parallel_devices = 1;
    // Present-value channels subscribe for change of value (unless their own "cov" says
    // otherwise); the subscriptions' lifetime and whether notifications are confirmed.
    bool cov = false;
    std::uint32_t cov_lifetime_s = 300;
    bool cov_confirmed = false;
    // Retained descriptions of each channel and device, read once a process.
    bool meta_topics = false;
    // Devices the operator has put at a fixed address: I-Ams for them from anywhere else
    // are ignored (and logged).
    std::map<std::uint32_t, bacstack::Address> fixed_addresses{};
    // Devices polled at their own pace rather than the connection's (milliseconds).
    std::map<std::uint32_t, std::uint64_t> poll_intervals{};
    // A retained "/devices/{name}/meta/available" per device: "0" after a whole pass without
    // an answer, "1" at its first answer.
    bool availability = false;
};

// A command whose channels could not be read from the cache (locked by another program
// beyond its wait, or failing): nothing is written, and its error topic says so.
inline constexpr std::string_view kCacheUnavailable = "[error][cache unavailable]";
// A command larger than any BACnet value could carry; refused before it was read.
inline constexpr std::string_view kPayloadTooLarge = "[error][payload too large]";
// Longest command payload and device-supplied value text written to the log as is; longer
// ones are cut there (with their size), never on MQTT.
inline constexpr std::size_t kMaxLoggedPayload = 1024;
inline constexpr std::size_t kMaxLoggedValue = 4096;

// The gateway's own device instance: the highest one, as a pure client.
inline constexpr std::uint32_t kGatewayInstance = bacstack::kMaxInstance;
// A write goes in at the lowest priority of the command priority array unless its channel
// names another.
inline constexpr std::uint8_t kWritePriority = 16;
// A device's availability topic below "/devices/{name}".
inline constexpr std::string_view kMetaAvailable = "/meta/available";
// Sub-topics of a channel's and a device's descriptions.
inline constexpr std::string_view kMetaUnits = "/meta/units";
inline constexpr std::string_view kMetaDescription = "/meta/description";
inline constexpr std::string_view kMetaWritable = "/meta/writable";
inline constexpr std::string_view kMetaName = "/meta/name";
// A pass that sent nothing waits at least this long, whatever poll_interval says.
inline constexpr std::int64_t kEmptyPassFloorMs = 100;

// How long the poll sleeps after a pass: what is left of poll_interval (`left_ms`, zero or
// less when the pass took longer), but at least kEmptyPassFloorMs after a pass that sent
// no request, so that an empty pass never spins.
std::int64_t pause_after_pass(std::int64_t left_ms, std::size_t requests);

// Application tag number of a configured tag name; 0 (null) for an unknown or empty name.
std::uint32_t tagByName(std::string_view name);
// Whether `name` is one of the names tagByName knows.
bool is_tag_name(std::string_view name);

// A write the command thread hands to the engine thread.
struct WriteJob {
    std::uint32_t device = 0;
    Parameter parameter;
    std::vector<std::uint8_t> encoded;  // the application-tagged value(s)
    std::uint8_t priority = kWritePriority;
};

// The rest of a command's course that the command thread hands over instead of logging it
// itself: the engine thread writes these lines between its transactions, so that the lines
// of one transaction are never split by another thread's.
struct CommandNote {
    enum class Kind : std::uint8_t {
        Received,  // "Запись значения": `text` is the payload
        ReadOnly,  // the refusal of a read-only channel: `text` is its name
        TooLarge,  // refused for its size: kPayloadTooLarge on `parameter`'s error topic
        Refused,   // no write: `answer` is logged for `device` and published for `parameter`
        Unloaded,  // the cache could not be read for the command: `text` is its topic
    };
    Kind kind = Kind::Received;
    std::uint32_t device = 0;
    Parameter parameter;
    std::string text;
    Answer answer;
};

using Handover = std::variant<WriteJob, CommandNote>;

class Engine {
  public:
    // `stack` is the BACnet layer (the data link is opened by initStack unless one is
    // attached already); `cache` receives what I-Am tells; `outlet` is the MQTT side.
    Engine(bacstack::Stack& stack, DatabaseBacnet& cache, Outlet& outlet,
           const EngineTimings& timings, const EngineOptions& options = {},
           NowMs now = steady_now_ms);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Our device instance, the address cache, the handlers and the data link from the
    // environment. False when the data link cannot be opened (reported on standard error).
    bool initStack();
    // Global Who-Is (limits -1/-1: no range) and `timeout` ms of listening; the devices
    // that answer become active in the cache.
    void discoverDevices(std::int32_t low, std::int32_t high);
    // The gateway polls `device`: its binding is watched from now on (an I-Am from another
    // address does not move it while the bound address answers). Passes do this as well.
    void expect_device(std::uint32_t device);

    // Thread bodies; they never return. pollLoop is the engine thread: it alone touches the
    // BACnet layer. writeLoop takes the commands from MQTT and hands their writes over.
    [[noreturn]] void pollLoop(DatabaseBacnet& database);
    [[noreturn]] void writeLoop(DatabaseBacnet& database);

    // One pass over the active devices (engine thread): every parameter of every device,
    // up to `parallel_devices` devices at a time; writes handed over meanwhile go in
    // between. The number of requests it made.
    std::size_t poll_pass(DatabaseBacnet& database);
    // One command message (command thread): its writes go to every matching parameter of
    // the active devices, through the engine thread. A command refused for its size
    // (`refused_size` octets) writes nothing and puts kPayloadTooLarge on the error topic
    // of every matching parameter. Blocks while the hand-over queue is full.
    void write_command(DatabaseBacnet& database, const std::string& topic,
                       const std::string& payload, std::size_t refused_size = 0);
    // Engine thread: runs every write handed over so far to its end.
    void serve_writes();
    // Engine thread, between passes: waits for writes (or `deadline_ms`), serving them, the
    // data link's upkeep and the notifications of the subscriptions meanwhile.
    void idle_until(std::int64_t deadline_ms);
    // Engine thread: writes held for their devices (bounded; tests).
    std::size_t waiting_writes() const { return waiting_count_; }
    // Waits (bounded) until the converted values handed to the converter threads so far
    // have been published; whether they have (tests).
    bool settle_conversions(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Engine thread: change-of-value subscriptions the devices hold for us now (tests).
    std::size_t live_subscriptions() const;
    // Change-of-value notifications dropped for matching no subscription of ours.
    std::uint64_t notifications_dropped() const { return notifications_dropped_; }
    // Engine thread, between passes: one ReadProperty of the whole property run to its end,
    // and what it gives the parameter (benchmarks, tests).
    Answer readProperty(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance,
                        std::uint32_t property);

    // The outcome of a transaction: to the log, and to the parameter's topics.
    void logAnswer(std::uint32_t device, const Answer& answer);
    void publishAnswer(const Parameter& parameter, const Answer& answer);

  private:
    struct Run;
    struct Flight;
    // One object's present-value subscribed for change of value, with the channels it feeds.
    struct Subscription {
        enum class State : std::uint8_t {
            Due,      // to be subscribed (first time, or after the device restarted)
            Pending,  // its SubscribeCOV is out
            Live,     // the device holds it: renewed at `due_ms`
            Polled,   // refused or lost: polled meanwhile, tried again at `due_ms`
        };
        std::uint32_t device = 0;
        std::uint32_t object_type = 0;
        std::uint32_t instance = 0;
        std::vector<Parameter> channels;
        State state = State::Due;
        bool held = false;      // the device holds it (notifications are taken)
        bool read_due = false;  // its confirming read is still to go out
        bool reported = false;  // its fallback to polling is in the log already
        bool refused = false;   // the device answered the last request with a refusal
        std::int64_t due_ms = 0;
        std::int64_t since_ms = 0;  // when the device last accepted it
        bacstack::Address target;   // where it was sent: notifications only from there
        // Our subscriber process identifier for it: drawn at random when the subscription
        // is first made, so a host that cannot see our requests cannot forge notifications.
        std::uint32_t process_id = 0;
    };

    void onIAm(std::span<const std::uint8_t> service, const bacstack::Address& src);
    // Starts what may start now: the writes waiting for their devices, then the next read
    // of each run, while fewer than parallel_devices devices are busy.
    void schedule(std::vector<Run*>& runs, std::size_t& requests);
    bool start_write(WriteJob job);
    bool start_read(Run& run, std::size_t& requests);
    // The field-speed options read a device's parameters a page at a time and find a
    // command's parameters by their topic; without them, the registry's lists serve both.
    bool paged() const { return options_.read_multiple || options_.parallel_devices > 1; }
    void begin_pass(Run& run);
    void end_pass(Run& run);
    bool next_page(Run& run);
    // The command could not be matched to its channels: its error topic says so.
    void cache_unavailable(const std::string& topic);
    // One command to one parameter (command thread): refused, or converted and handed over.
    void write_to(std::uint32_t device, const Parameter& p, const std::string& payload,
                  std::size_t refused_size);
    // Hands a write or a note to the engine thread; blocks while the hand-over queue is full.
    void enqueue(Handover item);
    // Engine thread: what a note says, to the log and its topic.
    void serve_note(const CommandNote& note);
    // The devices whose last transaction got no answer hold at most this many lanes.
    std::size_t silent_lanes() const;
    bool silent(std::uint32_t device) const { return silent_.count(device) != 0; }
    std::size_t silent_in_flight() const;
    // A converted value goes out from the converter threads, so that a slow script holds up
    // its own topic only.
    void publish_converted(const std::string& topic, const std::string& value_text,
                           const std::string& script);
    // Moves the writes handed over into their devices' queues; whether any are waiting.
    bool take_writes();
    // One pass of the table, one receive, and the ends it brought handled.
    void pump();
    void handle_end(bacstack::Transaction& t);
    void end_read(Flight& f, const bacstack::Transaction& t);
    void end_batch(Flight& f, const bacstack::Transaction& t);
    void end_write(Flight& f, const bacstack::Transaction& t);
    void report(std::uint32_t device, const Parameter& p, const Answer& answer, bool request_line);
    // After a transaction that got no answer: one directed Who-Is per device and pass. Its
    // I-Am is taken whenever it comes; nothing waits for it.
    void ask_again(std::uint32_t device);
    // Bindings (engine_bindings.cpp). What an I-Am from `src` does to the device's binding.
    enum class Claim : std::uint8_t { Bind, Moved, Kept, Ignored };
    Claim weigh_claim(std::uint32_t device, const bacstack::Address& src);
    // The bound address answered a transaction.
    void heard_from(std::uint32_t device);
    void report_move(std::uint32_t device, const bacstack::Address& from,
                     const bacstack::Address& to);
    void report_duplicate(std::uint32_t device);
    // How long another address's claim counts against the bound one.
    std::int64_t duplicate_window_ms() const;
    // Availability (engine_presence.cpp): a transaction of the device was answered; a pass
    // of it ended (unavailable when nothing in it was answered).
    void answered_by(std::uint32_t device);
    void presence_after_pass(const Run& run);
    // The period of a device's passes.
    std::int64_t interval_of(std::uint32_t device) const;
    // What an I-Am said, into the cache: when it changes, and at most once a minute a device.
    void note_in_cache(std::uint32_t device, std::uint32_t max_apdu, std::uint16_t vendor,
                       const bacstack::Address& address);
    void flush_cache_note(std::uint32_t device);
    bool busy(std::uint32_t device) const;
    std::size_t devices_in_flight() const;
    // Runs `runs` until each has read all its parameters and nothing is in flight.
    void drive(std::vector<Run*>& runs, std::size_t& requests);
    [[noreturn]] void poll_loop_parallel(DatabaseBacnet& database);
    void publish(const std::string& topic, std::string_view payload);
    // The engine thread's one wait: up to `ms` (and no later than a renewal due), for work
    // handed over or a packet, handling the packets that come meanwhile (notifications,
    // Who-Is, I-Am). Returns when work was handed over or the time is up.
    void wait_for_work(std::int64_t ms);

    // Change of value (engine_cov.cpp).
    bool wants_cov(const Parameter& p) const;
    // Registers the channel's subscription; whether it is live (the channel is not polled).
    bool covered_by_cov(std::uint32_t device, const Parameter& p);
    // Starts the subscriptions and confirming reads that are due, while slots are free.
    void schedule_cov(std::size_t& busy_devices);
    void start_subscribe(Subscription& s);
    void start_cov_read(Subscription& s);
    void end_subscribe(Flight& f, const bacstack::Transaction& t);
    void end_cov_read(Flight& f, const bacstack::Transaction& t);
    void count_dropped_notification();
    void on_cov_notification(const bacstack::CovNotification& n, const bacstack::Address& src,
                             bacstack::Arrival arrival, std::optional<std::uint8_t> invoke_id);
    // A device that announced itself may have restarted and forgotten its subscriptions.
    // `announced`: the I-Am came unasked or from a new address (a restart or a move), which
    // subscribes again whenever it comes; any other I-Am at most once a minute.
    void resubscribe(std::uint32_t device, bool announced);
    void cov_due(std::int64_t at_ms) { next_cov_ms_ = std::min(next_cov_ms_, at_ms); }

    // Meta topics (engine_meta.cpp).
    // The device's own description, and those of the page's channels, still to go out.
    void queue_description(Run& run);
    void queue_descriptions(Run& run);
    bool start_description(Run& run);
    void end_description(Flight& f, const bacstack::Transaction& t);

    bacstack::Stack& stack_;
    DatabaseBacnet& cache_;
    Outlet& outlet_;
    EngineTimings timings_;
    EngineOptions options_;
    NowMs now_;
    std::unique_ptr<bacstack::TransactionTable> table_;
    std::map<std::uint64_t, std::unique_ptr<Flight>> flights_;  // by ticket
    // Devices asked for again in this pass; devices whose last transaction got no answer.
    std::set<std::uint32_t> asked_this_pass_;
    std::set<std::uint32_t> silent_;
    // What each device showed of its ReadPropertyMultiple, for the life of the process.
    struct Learned {
        bool single_reads = false;    // it does not take the service
        std::size_t batch_limit = 0;  // most properties in one request; 0: as many as fit
        unsigned unreadable = 0;      // batches in a row answered with what does not decode
        unsigned unanswered = 0;      // batches that got no answer while single reads did
    };
    std::unordered_map<std::uint32_t, Learned> learned_;
    // When a device's I-Am last subscribed its objects again.
    std::unordered_map<std::uint32_t, std::int64_t> resubscribed_ms_;
    // What the engine keeps of a polled device's binding beside the layer's table: where it
    // is bound and whether that address answers, another address claiming the instance, the
    // warnings' pace and the cache write that waits for its minute.
    struct Binding {
        std::optional<bacstack::Address> address;
        std::int64_t heard_ms = kLongAgo;  // last answer or I-Am from `address`
        std::optional<bacstack::Address> contender;
        std::int64_t contender_ms = kLongAgo;
        std::int64_t move_logged_ms = kLongAgo;
        std::uint64_t moves_unlogged = 0;
        std::int64_t duplicate_logged_ms = kLongAgo;
        std::int64_t ignored_logged_ms = kLongAgo;
        std::uint64_t ignored_unlogged = 0;
        std::int64_t cache_written_ms = kLongAgo;
        bool cache_dirty = false;
        std::uint32_t max_apdu = 0;
        std::uint16_t vendor = 0;
        bacstack::Address cached;
    };
    static constexpr std::int64_t kLongAgo = INT64_MIN / 4;
    // Devices the gateway polls (the entries are made for them only: I-Ams of any other
    // instance cost nothing here).
    std::unordered_map<std::uint32_t, Binding> bindings_;
    // Availability of each polled device: its name for the topic, what was published last
    // and when it last answered.
    struct Presence {
        std::string name;
        std::optional<bool> up;
        std::int64_t answered_ms = kLongAgo;
    };
    std::unordered_map<std::uint32_t, Presence> presence_;
    // Devices with their own poll interval, plain sequence: when their next pass is due.
    std::unordered_map<std::uint32_t, std::int64_t> own_pace_due_ms_;
    // When a Who-Is was last sent or seen on the wire (an I-Am soon after answers it).
    std::int64_t who_is_seen_ms_ = INT64_MIN / 2;
    // Writes by device, in the order they arrived (engine thread).
    std::map<std::uint32_t, std::deque<WriteJob>> waiting_writes_;
    std::size_t waiting_count_ = 0;
    std::uint32_t last_write_device_ = 0;  // the device whose write went out last
    std::int64_t refusal_logged_ms_ = INT64_MIN / 2;

    // The hand-over from the command thread, and its wake-up of the engine thread.
    std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    std::deque<Handover> queue_;
    Wakeup wakeup_;

    std::vector<bacstack::Transaction> ended_;
    std::shared_ptr<spdlog::logger> log_;

    // Change-of-value subscriptions by (device, object), and the earliest moment one of
    // them has something due (engine thread).
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::mt19937 process_ids_{std::random_device{}()};
    // Notifications dropped for not matching a subscription, and when that was last logged.
    std::uint64_t notifications_dropped_ = 0;
    std::uint64_t notifications_dropped_logged_ = 0;
    std::int64_t dropped_logged_ms_ = INT64_MIN / 2;
    std::int64_t next_cov_ms_ = INT64_MAX;
    // Devices whose descriptions have gone out in this process; of the others, what has
    // been described so far (by parameter id, Described bits), so that a pass cut short by
    // a lost read goes on where it stopped.
    std::set<std::uint32_t> described_;
    std::unordered_map<std::uint32_t, std::unordered_map<std::int64_t, std::uint8_t>> describing_;

    // Converted values (created at the first one).
    std::unique_ptr<converter::Publisher> conversions_;
};

}  // namespace engine
