// The engine's set-up, its service handlers, discovery and the two transactions.
#include "bacnet/engine.hpp"

#include <algorithm>
#include <array>

#include "bacnet/handlers.hpp"
#include "bacstack/limits.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/value_codec.hpp"
#include "bacstack/who_is.hpp"
#include "logging/logging.hpp"
#include "valuetext/value_text.hpp"

namespace bacnet {

namespace {

// Copies a stack address into the cache's fixed-size form. Both the MAC length and the remote
// address length are clamped to DeviceAddress::kMaxLen, so copy_n never writes past either array;
// a longer address keeps only its first kMaxLen octets.
DeviceAddress cache_address(const bacstack::Address& src) {
    DeviceAddress a;
    a.mac_len = std::min<std::uint8_t>(src.mac_len, DeviceAddress::kMaxLen);
    std::copy_n(src.mac.begin(), a.mac_len, a.mac.begin());
    a.net = src.net;
    a.len = std::min<std::uint8_t>(src.len, DeviceAddress::kMaxLen);
    std::copy_n(src.adr.begin(), a.len, a.adr.begin());
    return a;
}

}  // namespace

Bacnet::Bacnet(bacstack::Stack& stack, DatabaseBacnet& cache, Outlet& outlet,
               const EngineTimings& timings, NowMs now)
    : stack_(stack),
      cache_(cache),
      outlet_(outlet),
      timings_(timings),
      now_(now),
      log_(logging::get("bacnet")) {
    // Clears the shared answer so the first transaction starts from an empty result.
    resetAnswer(ctx_.answer);
}

// Installs every handler before a data link is opened. The result is true when a data link already
// exists or one can be opened from the environment.
bool Bacnet::initStack() {
    stack_.set_device_instance(kGatewayInstance);
    stack_.address_init();
    stack_.set_unconfirmed_handler(
        bacstack::service::kIAm,
        [this](std::span<const std::uint8_t> s, const bacstack::Address& src) { onIAm(s, src); });
    // Who-Is is answered by the stack's own handler, under the instance set just above.
    stack_.set_unconfirmed_handler(bacstack::service::kWhoIs, stack_.who_is_handler());
    stack_.set_confirmed_simple_ack_handler(
        bacstack::service::kWriteProperty,
        [this](const bacstack::Address& src, std::uint8_t id) { onWriteAck(src, id); });
    // The handler's boolean is onReadPropertyAck's result: false for an acknowledgement that is
    // not the current request's.
    stack_.set_confirmed_ack_handler(
        bacstack::service::kReadProperty,
        [this](std::span<const std::uint8_t> s, const bacstack::Address& src,
               const bacstack::ConfirmedAckData& d) { return onReadPropertyAck(s, src, d); });
    stack_.set_unrecognized_service_handler(make_unrecognized_service_handler(ctx_, stack_));
    stack_.set_error_handler(bacstack::service::kWriteProperty, make_error_handler(ctx_));
    stack_.set_error_handler(bacstack::service::kReadProperty, make_error_handler(ctx_));
    stack_.set_abort_handler(make_abort_handler(ctx_));
    stack_.set_reject_handler(make_reject_handler(ctx_));
    // The short-circuit keeps an existing data link rather than opening a second one.
    return stack_.has_datalink() || stack_.init_datalink_from_environment();
}

// Broadcasts Who-Is for the range, then handles whatever arrives until `timeout` ms pass. I-Ams go
// through onIAm into the cache and the bindings. Each receive waits at most `delay` ms, capped to
// 32 bits.
void Bacnet::discoverDevices(std::int32_t low, std::int32_t high) {
    Timer timer(now_);
    timer.start(static_cast<std::int64_t>(timings_.timeout));
    stack_.send_who_is(low, high);
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    const auto wait = static_cast<unsigned>(std::min<std::uint64_t>(timings_.delay, UINT32_MAX));
    while (!timer.expired()) stack_.receive_and_handle(ctx_.sender_address, buffer, wait);
}

// --- handlers ------------------------------------------------------------------------------

void Bacnet::onIAm(std::span<const std::uint8_t> service, const bacstack::Address& src) {
    bacstack::IAm i_am;
    if (!bacstack::decode_i_am(service, i_am)) return;
    // Each I-Am overwrites the device's cached address and its stack binding with the sender's.
    cache_.update(i_am.device_id, true, i_am.max_apdu, i_am.vendor_id, cache_address(src));
    stack_.add_binding(i_am.device_id, i_am.max_apdu, src);
    // Clearing this ends askAgain's listening loop as soon as the awaited device answers.
    if (awaited_i_am_ == i_am.device_id) awaited_i_am_.reset();
}

void Bacnet::onWriteAck(const bacstack::Address& src, std::uint8_t invoke_id) {
    // A simple ACK from another sender or with another invoke id must not mark the current write
    // as done.
    if (!belongs(ctx_, src, invoke_id)) return;
    ctx_.answer.success = kWriteSuccess;
}

bool Bacnet::onReadPropertyAck(std::span<const std::uint8_t> service, const bacstack::Address& src,
                               const bacstack::ConfirmedAckData& data) {
    if (!belongs(ctx_, src, data.invoke_id)) return false;
    bacstack::ReadPropertyAck ack;
    Answer& answer = ctx_.answer;
    if (!bacstack::decode_read_property_ack(service, ack)) {
        // The device has answered, unreadably; a resend would not change that.
        answer.error = kDecodeError;
        return true;
    }
    // Values of another object or property are not this parameter's, whoever sent them.
    if (!bacstack::acknowledges(ack, reading_)) return false;
    answer.property = ack.property;
    std::span<const std::uint8_t> rest = ack.application_data;
    // `k` numbers the values from 1 for valueToText. `answer.tag` ends up as the last decoded
    // value's tag.
    for (unsigned k = 1; !rest.empty(); ++k) {
        bacstack::Value value;
        const int used = bacstack::decode_known_array_property(rest, value, ack.object.type,
                                                               ack.property, ack.array_index);
        if (used < 0) break;
        answer.values.push_back(valuetext::valueToText({value, ack.property, ack.object.type, k}));
        answer.tag = bacstack::app_tag(value);
        // Stops on a zero count, which would never advance, and when the value used up the data.
        // For example, with 10 octets a first value of 4 leaves 6; a second value of 6 ends the
        // loop.
        if (used == 0 || static_cast<std::size_t>(used) >= rest.size()) break;
        rest = rest.subspan(static_cast<std::size_t>(used));
    }
    return true;
}

// --- transactions ----------------------------------------------------------------------------

WaitTimings Bacnet::waitTimings() const {
    // The layer's timer operations take 16-bit millisecond counts: the low 16 bits of
    // `delay`, while the receive itself waits the full `delay`.
    const auto d16 = static_cast<std::uint16_t>(timings_.delay & 0xFFFF);
    // Keeps an unsigned setting a positive signed count: anything above INT64_MAX / 4 becomes that
    // bound. For example, a delay of 70000 gives 16-bit timers 70000 & 0xFFFF = 4464 ms, while the
    // receive waits 70000 ms.
    const auto clamp = [](std::uint64_t v) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX / 4));
    };
    return WaitTimings{clamp(timings_.timeout), clamp(timings_.timeout_tsm), d16, d16,
                       static_cast<unsigned>(std::min<std::uint64_t>(timings_.delay, UINT32_MAX))};
}

// Turns the transaction's end into the answer. Only a TSM failure is a warning, and only it also
// triggers a rebinding Who-Is. Every other failure is an error and is not retried here.
void Bacnet::runTransaction(std::uint32_t device, const SendRequest& send) {
    switch (wait_transaction(stack_, ctx_, device, waitTimings(), send, now_)) {
        case TransactionEnd::Completed:
            break;
        case TransactionEnd::TsmFailed:
            ctx_.answer.warning = kTimeoutTsm;
            askAgain(device);
            break;
        case TransactionEnd::NotBound:
            ctx_.answer.error = kTimeoutApdu;
            break;
        case TransactionEnd::Refused:
            ctx_.answer.error = kRequestRefused;
            break;
        case TransactionEnd::Stalled:
            ctx_.answer.error = kTransactionStalled;
            break;
    }
}

void Bacnet::askAgain(std::uint32_t device) {
    // A device that stopped answering may have moved, or its binding may have been
    // redirected by an I-Am that was not its own: a Who-Is lets it bind itself again.
    // Once per pass, so a dead device costs one broadcast a pass, not one per parameter.
    if (!asked_this_pass_.insert(device).second) return;
    stack_.send_who_is(static_cast<std::int32_t>(device), static_cast<std::int32_t>(device));
    // Listen for its I-Am for up to the discovery window, so that the next request to it
    // already goes where it answers from; a device that stays silent costs this once a pass.
    Timer timer(now_);
    timer.start(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timings_.timeout, INT64_MAX / 4)));
    // Set before listening, so that onIAm can clear it when the device's I-Am comes in.
    awaited_i_am_ = device;
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    const auto wait = static_cast<unsigned>(std::min<std::uint64_t>(timings_.delay, UINT32_MAX));
    while (awaited_i_am_ && !timer.expired())
        stack_.receive_and_handle(ctx_.sender_address, buffer, wait);
    // Reset after a timeout too, so that a later I-Am is not taken for an awaited one.
    awaited_i_am_.reset();
}

void Bacnet::readProperty(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance,
                          std::uint32_t property) {
    // Stored before sending, so that onReadPropertyAck can reject acknowledgements for another
    // object or property. The whole array is asked for.
    reading_ =
        bacstack::read_property_request(object_type, instance, property, bacstack::kArrayAll);
    runTransaction(device, [&] {
        return stack_.send_read_property(device, object_type, instance, property,
                                         bacstack::kArrayAll);
    });
}

void Bacnet::writeProperty(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance,
                           std::uint32_t property, std::span<const bacstack::Value> values) {
    // Encoded once, before the transaction. The send callback only refers to these octets, so
    // every send it makes carries the same value at kWritePriority.
    const std::vector<std::uint8_t> encoded = bacstack::encode_values(values);
    runTransaction(device, [&] {
        return stack_.send_write_property(device, object_type, instance, property, encoded,
                                          kWritePriority, bacstack::kArrayAll);
    });
}

}  // namespace bacnet
