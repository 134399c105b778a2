// Bacnet: the gateway engine. It sets the BACnet layer up as a client device, discovers
// devices, polls every parameter of every active device, writes the commands that arrive on
// MQTT and publishes every outcome. One thread (the poll loop) owns the BACnet layer and
// every transaction; the command thread hands it writes through a bounded queue.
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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bacnet/answer.hpp"
#include "bacnet/outlet.hpp"
#include "bacnet/timer.hpp"
#include "bacnet/transaction.hpp"
#include "bacstack/cov.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/transactions.hpp"
#include "bacstack/value.hpp"
#include "cache/database.hpp"

namespace bacnet {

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
};

// Texts of the transaction outcomes the engine sets itself.
inline constexpr std::string_view kTimeoutApdu = "[error][timeout:APDU]";
inline constexpr std::string_view kTimeoutTsm = "[warning][timeout:TSM]";
inline constexpr std::string_view kWriteSuccess = "[success][write property]";
inline constexpr std::string_view kDecodeError = "[error:decode]";
inline constexpr std::string_view kNoValues = "[there are no values]";
inline constexpr std::string_view kNotANumber = "[not a number]";
// A request the layer would not send (larger than the device takes, no free invoke id)
// for the whole of `timeout`.
inline constexpr std::string_view kRequestRefused = "[error][request refused]";
// A wait in which nothing moved (no send, resend or step of the request timer).
inline constexpr std::string_view kTransactionStalled = "[error][timeout:transaction]";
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
// Our subscriber process identifier in every SubscribeCOV: one for the whole gateway, so a
// restarted gateway renews the subscriptions it held instead of doubling them.
inline constexpr std::uint32_t kCovProcessId = 1;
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
bool isTagName(std::string_view name);

// A write the command thread hands to the engine thread.
struct WriteJob {
    std::uint32_t device = 0;
    Parameter parameter;
    std::vector<std::uint8_t> encoded;  // the application-tagged value(s)
    std::uint8_t priority = kWritePriority;
};

class Bacnet {
  public:
    // `stack` is the BACnet layer (the data link is opened by initStack unless one is
    // attached already); `cache` receives what I-Am tells; `outlet` is the MQTT side.
    Bacnet(bacstack::Stack& stack, DatabaseBacnet& cache, Outlet& outlet,
           const EngineTimings& timings, const EngineOptions& options = {},
           NowMs now = steady_now_ms);
    Bacnet(const Bacnet&) = delete;
    Bacnet& operator=(const Bacnet&) = delete;
    ~Bacnet();

    // Our device instance, the address cache, the handlers and the data link from the
    // environment. False when the data link cannot be opened (reported on standard error).
    bool initStack();
    // Global Who-Is (limits -1/-1: no range) and `timeout` ms of listening; the devices
    // that answer become active in the cache.
    void discoverDevices(std::int32_t low, std::int32_t high);

    // Thread bodies; they never return. pollLoop is the engine thread: it alone touches the
    // BACnet layer. writeLoop takes the commands from MQTT and hands their writes over.
    [[noreturn]] void pollLoop(DatabaseBacnet& database);
    [[noreturn]] void writeLoop(DatabaseBacnet& database);

    // One pass over the active devices (engine thread): every parameter of every device,
    // up to `parallel_devices` devices at a time; writes handed over meanwhile go in
    // between. The number of requests it made.
    std::size_t pollPass(DatabaseBacnet& database);
    // One command message (command thread): its writes go to every matching parameter of
    // the active devices, through the engine thread. A command refused for its size
    // (`refused_size` octets) writes nothing and puts kPayloadTooLarge on the error topic
    // of every matching parameter. Blocks while the hand-over queue is full.
    void writeCommand(DatabaseBacnet& database, const std::string& topic,
                      const std::string& payload, std::size_t refused_size = 0);
    // Engine thread: runs every write handed over so far to its end.
    void serveWrites();
    // Engine thread, between passes: waits for writes (or `deadline_ms`), serving them, the
    // data link's upkeep and the notifications of the subscriptions meanwhile.
    void idleUntil(std::int64_t deadline_ms);
    // Engine thread: writes held for their devices (bounded; tests).
    std::size_t waitingWrites() const { return waiting_count_; }
    // Engine thread: change-of-value subscriptions the devices hold for us now (tests).
    std::size_t liveSubscriptions() const;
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
    };

    void onIAm(std::span<const std::uint8_t> service, const bacstack::Address& src);
    // Starts what may start now: the writes waiting for their devices, then the next read
    // of each run, while fewer than parallel_devices devices are busy.
    void schedule(std::vector<Run*>& runs, std::size_t& requests);
    bool startWrite(WriteJob job);
    bool startRead(Run& run, std::size_t& requests);
    // The field-speed options read a device's parameters a page at a time and find a
    // command's parameters by their topic; without them, the registry's lists serve both.
    bool paged() const { return options_.read_multiple || options_.parallel_devices > 1; }
    void beginPass(Run& run);
    void endPass(Run& run);
    bool nextPage(Run& run);
    // One command to one parameter (command thread): refused, or converted and handed over.
    void writeTo(std::uint32_t device, const Parameter& p, const std::string& payload,
                 std::size_t refused_size);
    // Hands a write to the engine thread; blocks while the hand-over queue is full.
    void enqueue(WriteJob job);
    // Moves the writes handed over into their devices' queues; whether any are waiting.
    bool takeWrites();
    // One pass of the table, one receive, and the ends it brought handled.
    void pump();
    void handleEnd(bacstack::Transaction& t);
    void endRead(Flight& f, const bacstack::Transaction& t);
    void endBatch(Flight& f, const bacstack::Transaction& t);
    void endWrite(Flight& f, const bacstack::Transaction& t);
    void report(std::uint32_t device, const Parameter& p, const Answer& answer, bool request_line);
    // After a transaction that got no answer: one directed Who-Is per device and pass, and
    // the device listened for (busy) until its I-Am or the discovery window ends.
    void askAgain(std::uint32_t device);
    bool busy(std::uint32_t device) const;
    std::size_t busyDevices() const;
    // Runs `runs` until each has read all its parameters and nothing is in flight.
    void drive(std::vector<Run*>& runs, std::size_t& requests);
    [[noreturn]] void pollLoopParallel(DatabaseBacnet& database);
    void publish(const std::string& topic, std::string_view payload);
    // Waits up to `ms` for a write to be handed over; with subscriptions live, it listens to
    // the data link meanwhile, so that notifications are published as they come.
    void waitForWork(std::int64_t ms);

    // Change of value (engine_cov.cpp).
    bool wantsCov(const Parameter& p) const;
    // Registers the channel's subscription; whether it is live (the channel is not polled).
    bool coveredByCov(std::uint32_t device, const Parameter& p);
    // Starts the subscriptions and confirming reads that are due, while slots are free.
    void scheduleCov(std::size_t& busy_devices);
    void startSubscribe(Subscription& s);
    void startCovRead(Subscription& s);
    void endSubscribe(Flight& f, const bacstack::Transaction& t);
    void endCovRead(Flight& f, const bacstack::Transaction& t);
    void onCovNotification(const bacstack::CovNotification& n, const bacstack::Address& src,
                           bacstack::Arrival arrival, std::optional<std::uint8_t> invoke_id);
    // A device that announced itself may have restarted and forgotten its subscriptions.
    void resubscribe(std::uint32_t device);
    void covDue(std::int64_t at_ms) { next_cov_ms_ = std::min(next_cov_ms_, at_ms); }

    // Meta topics (engine_meta.cpp).
    void queueDescriptions(Run& run);
    bool startDescription(Run& run);
    void endDescription(Flight& f, const bacstack::Transaction& t);

    bacstack::Stack& stack_;
    DatabaseBacnet& cache_;
    Outlet& outlet_;
    EngineTimings timings_;
    EngineOptions options_;
    NowMs now_;
    std::unique_ptr<bacstack::TransactionTable> table_;
    std::map<std::uint64_t, std::unique_ptr<Flight>> flights_;  // by ticket
    // Devices asked for again in this pass, and those whose I-Am is listened for (until).
    std::set<std::uint32_t> asked_this_pass_;
    std::map<std::uint32_t, std::int64_t> listening_;
    // What each device showed of its ReadPropertyMultiple, for the life of the process.
    struct Learned {
        bool single_reads = false;    // it does not take the service
        std::size_t batch_limit = 0;  // most properties in one request; 0: as many as fit
        unsigned unreadable = 0;      // batches in a row answered with what does not decode
    };
    std::unordered_map<std::uint32_t, Learned> learned_;
    // When a device's I-Am last subscribed its objects again.
    std::unordered_map<std::uint32_t, std::int64_t> resubscribed_ms_;
    // Writes by device, in the order they arrived (engine thread).
    std::map<std::uint32_t, std::deque<WriteJob>> waiting_writes_;
    std::size_t waiting_count_ = 0;
    std::vector<WriteJob> refused_writes_;  // beyond a device's share, to be answered
    std::int64_t refusal_logged_ms_ = INT64_MIN / 2;

    // The hand-over from the command thread.
    std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    std::deque<WriteJob> queue_;
    std::uint64_t writes_handed_ = 0;
    std::uint64_t writes_done_ = 0;

    std::vector<bacstack::Transaction> ended_;
    std::shared_ptr<spdlog::logger> log_;

    // Change-of-value subscriptions by (device, object), and the earliest moment one of
    // them has something due (engine thread).
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::int64_t next_cov_ms_ = INT64_MAX;
    // Devices whose descriptions have gone out in this process.
    std::set<std::uint32_t> described_;
};

}  // namespace bacnet
