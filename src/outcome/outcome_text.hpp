// What a transaction's end says about one parameter: the texts of the answer (error,
// warning, success, values) as a pure function of the transaction and what was asked. The
// gateway's poll and write and the collector's reads all take their texts from here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/transactions.hpp"
#include "outcome/answer.hpp"

namespace outcome {

// Texts of the transaction outcomes that are not a device's own answer.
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

// The texts of a ReadProperty of `asked`: its values (each rendered as a value text), or
// what ended it instead.
Answer read_answer(const bacstack::Transaction& t, const bacstack::ReadPropertyRequest& asked);
// The texts of a WriteProperty.
Answer write_answer(const bacstack::Transaction& t);
// The texts of one property of a ReadPropertyMultiple acknowledgement, as a ReadProperty
// of it would have given them: its values, or its error.
Answer result_answer(std::uint32_t object_type, const bacstack::PropertyResult& result);
// The texts that every transaction that ended without a usable acknowledgement gives each
// parameter it was for (a time-out, an Error, Reject or Abort of the whole request, ...).
Answer ending_answer(const bacstack::Transaction& t);

// The value texts of application data as a ReadProperty-ACK of (object type, property,
// array index) carries it; false when not one value could be decoded.
void decode_values(std::span<const std::uint8_t> data, std::uint32_t object_type,
                   std::uint32_t property, std::uint32_t array_index, Answer& answer);

}  // namespace outcome
