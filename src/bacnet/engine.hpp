// Bacnet: the gateway engine. It sets the BACnet layer up as a client device with the
// gateway's own service handlers, discovers devices, polls every parameter of every active
// device, writes the commands that arrive on MQTT and publishes every outcome.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "bacnet/answer.hpp"
#include "bacnet/outlet.hpp"
#include "bacnet/timer.hpp"
#include "bacnet/transaction.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/stack.hpp"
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
// Every write goes in at the lowest priority of the command priority array.
inline constexpr std::uint8_t kWritePriority = 16;
// A pass that sent nothing waits at least this long, whatever poll_interval says.
inline constexpr std::int64_t kEmptyPassFloorMs = 100;

// How long the poll sleeps after a pass: what is left of poll_interval (`left_ms`, zero or
// less when the pass took longer), but at least kEmptyPassFloorMs after a pass that sent
// no request, so that an empty pass never spins.
std::int64_t pause_after_pass(std::int64_t left_ms, std::size_t requests);

// Application tag number of a configured tag name; 0 (null) for an unknown or empty name.
std::uint32_t tagByName(std::string_view name);

class Bacnet {
  public:
    // `stack` is the BACnet layer (the data link is opened by initStack unless one is
    // attached already); `cache` receives what I-Am tells; `outlet` is the MQTT side.
    Bacnet(bacstack::Stack& stack, DatabaseBacnet& cache, Outlet& outlet,
           const EngineTimings& timings, NowMs now = steady_now_ms);
    Bacnet(const Bacnet&) = delete;
    Bacnet& operator=(const Bacnet&) = delete;

    // Our device instance, the address cache, the handlers and the data link from the
    // environment. False when the data link cannot be opened (reported on standard error).
    bool initStack();
    // Global Who-Is (limits -1/-1: no range) and `timeout` ms of listening; the devices
    // that answer become active in the cache.
    void discoverDevices(std::int32_t low, std::int32_t high);

    // Thread bodies; they never return.
    [[noreturn]] void pollLoop(DatabaseBacnet& database);
    [[noreturn]] void writeLoop(DatabaseBacnet& database);

    // One pass over the active devices; the number of requests it made.
    std::size_t pollPass(DatabaseBacnet& database);
    // One command message written to every matching parameter of the active devices.
    // A command refused for its size (`refused_size` octets) writes nothing and puts
    // kPayloadTooLarge on the error topic of every matching parameter.
    void writeCommand(DatabaseBacnet& database, const std::string& topic,
                      const std::string& payload, std::size_t refused_size = 0);

    // One ReadProperty (whole property) or WriteProperty (priority 16) transaction, with
    // `transaction_lock` held; the outcome is in answer().
    void readProperty(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance,
                      std::uint32_t property);
    void writeProperty(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance,
                       std::uint32_t property, std::span<const bacstack::Value> values);

    // The outcome of the transaction: to the log, and to the topics of `database.current`.
    void logAnswer(std::uint32_t device);
    void publishAnswer(const Parameter& parameter);

    Answer& answer() { return ctx_.answer; }
    TransactionContext& context() { return ctx_; }

    // Held for the whole of one transaction: request, wait, logging, publication, reset.
    std::mutex transaction_lock;

  private:
    void onIAm(std::span<const std::uint8_t> service, const bacstack::Address& src);
    void onWriteAck(const bacstack::Address& src, std::uint8_t invoke_id);
    bool onReadPropertyAck(std::span<const std::uint8_t> service, const bacstack::Address& src,
                           const bacstack::ConfirmedAckData& data);
    // After a transaction that got no answer: one directed Who-Is per device and pass.
    void askAgain(std::uint32_t device);
    void runTransaction(std::uint32_t device, const SendRequest& send);
    WaitTimings waitTimings() const;
    void publish(const std::string& topic, std::string_view payload);

    bacstack::Stack& stack_;
    DatabaseBacnet& cache_;
    Outlet& outlet_;
    EngineTimings timings_;
    NowMs now_;
    TransactionContext ctx_;
    // The ReadProperty in flight: only its acknowledgement is taken.
    bacstack::ReadPropertyRequest reading_;
    // Devices asked for again in this pass (under transaction_lock).
    std::set<std::uint32_t> asked_this_pass_;
    // The device whose I-Am askAgain() is listening for.
    std::optional<std::uint32_t> awaited_i_am_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace bacnet
