// What a transaction's end says about one parameter: the texts of the answer (error,
// warning, success, values) as a pure function of the transaction and what was asked. The
// gateway's poll and write and the collector's reads all take their texts from here.
#pragma once

#include <cstdint>
#include <span>

#include "bacnet/answer.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/transactions.hpp"

namespace bacnet {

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

}  // namespace bacnet
