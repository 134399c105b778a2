/*
 * Turns the end of a BACnet transaction into an Answer's texts. ending_answer sets the error or
 * warning from how the transaction ended, and read_answer and write_answer start from it. They add
 * what a ComplexAck or SimpleAck carries, with decode_values rendering each value of a property.
 */
#include "outcome/outcome_text.hpp"

#include <fmt/format.h>

#include <cstring>

#include "bacstack/names.hpp"
#include "bacstack/value_codec.hpp"
#include "valuetext/value_text.hpp"

namespace outcome {

namespace {

// One format serves an Error of the whole request and an Error of a single property result.
std::string error_text(std::uint32_t error_class, std::uint32_t error_code) {
    return fmt::format("[ошибка][{0}:{1}]", bacstack::error_class_name(error_class),
                       bacstack::error_code_name(error_code));
}

}  // namespace

Answer ending_answer(const bacstack::Transaction& t) {
    namespace ending = bacstack::ending;
    Answer a;
    const bacstack::Outcome& o = t.outcome;
    // Each ending without a device answer sets one text, and a time-out of the state machine is
    // only a warning.
    if (std::holds_alternative<ending::TimedOut>(o)) a.warning = kTimeoutTsm;
    if (std::holds_alternative<ending::NotBound>(o)) a.error = kTimeoutApdu;
    if (std::holds_alternative<ending::Refused>(o)) a.error = kRequestRefused;
    if (std::holds_alternative<ending::Stalled>(o)) a.error = kTransactionStalled;
    // A request of the device itself while ours was out: its Reject's fate is the outcome,
    // unless the device's own Error, Reject or Abort came after it.
    if (t.peer_request) {
        a.error = *t.peer_request == 0
                      ? std::string("[нераспознанная служба][отправлено отклонение]")
                      : std::string("[нераспознанная служба][ошибка отправки отклонения:") +
                            std::strerror(*t.peer_request) + "]";
    }
    if (const auto* e = std::get_if<ending::Error>(&o)) {
        a.error = error_text(e->error_class, e->error_code);
    } else if (const auto* r = std::get_if<ending::Reject>(&o)) {
        a.error = fmt::format("[отклонение][{0}:{1}]", bacstack::reject_reason_name(r->reason),
                              static_cast<unsigned>(r->reason));
    } else if (const auto* ab = std::get_if<ending::Abort>(&o)) {
        a.error = fmt::format("[прерывание][{0}:{1}]", bacstack::abort_reason_name(ab->reason),
                              static_cast<unsigned>(ab->reason));
        // The reason is also kept as a number, so a caller can act on it without parsing the text.
        a.abort_reason = ab->reason;
    }
    return a;
}

void decode_values(std::span<const std::uint8_t> rest, std::uint32_t object_type,
                   std::uint32_t property, std::uint32_t array_index, Answer& answer) {
    // k numbers the values from 1. The loop stops on a decode failure, on a decode that used no
    // octets (rest would never shrink), or once the data is used up. tag ends as the tag of the
    // last value decoded.
    for (unsigned k = 1; !rest.empty(); ++k) {
        bacstack::Value value;
        const int used =
            bacstack::decode_known_array_property(rest, value, object_type, property, array_index);
        if (used < 0) break;
        answer.values.push_back(valuetext::valueToText({value, property, object_type, k}));
        answer.tag = bacstack::app_tag(value);
        if (used == 0 || static_cast<std::size_t>(used) >= rest.size()) break;
        rest = rest.subspan(static_cast<std::size_t>(used));
    }
}

Answer read_answer(const bacstack::Transaction& t, const bacstack::ReadPropertyRequest&) {
    Answer a = ending_answer(t);
    const auto* complex = std::get_if<bacstack::ending::ComplexAck>(&t.outcome);
    if (complex == nullptr) return a;
    bacstack::ReadPropertyAck ack;
    if (!bacstack::decode_read_property_ack(complex->data, ack)) {
        // The device has answered, unreadably; a resend would not change that.
        if (a.error.empty()) a.error = kDecodeError;
        return a;
    }
    a.property = ack.property;
    decode_values(ack.application_data, ack.object.type, ack.property, ack.array_index, a);
    return a;
}

Answer write_answer(const bacstack::Transaction& t) {
    Answer a = ending_answer(t);
    if (std::holds_alternative<bacstack::ending::SimpleAck>(t.outcome)) a.success = kWriteSuccess;
    return a;
}

Answer result_answer(std::uint32_t object_type, const bacstack::PropertyResult& result) {
    Answer a;
    // A property error leaves property at kNoProperty and values empty.
    if (result.error) {
        a.error = error_text(result.error->error_class, result.error->error_code);
        return a;
    }
    a.property = result.property;
    decode_values(result.application_data, object_type, result.property, result.array_index, a);
    return a;
}

}  // namespace outcome
