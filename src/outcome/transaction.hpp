// One confirmed BACnet transaction run to its end on its own: the table opens it (a
// directed Who-Is when the device is unbound), and passes of the table alternate with
// receives until it has ended. The collector's reads and the tests use it; the gateway's
// engine runs many transactions on the same table at once.
#pragma once

#include <cstdint>

#include "bacstack/read_property.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/transactions.hpp"

namespace outcome {

// Runs the transaction; the table must have no other transaction open.
bacstack::Transaction run_transaction(bacstack::Stack& stack, bacstack::TransactionTable& table,
                                      std::uint32_t device, std::uint8_t service,
                                      bacstack::TransactionTable::Send send,
                                      bacstack::TransactionTable::Accept accept = {});

// What a ReadProperty of `asked` takes as its answer: an acknowledgement for the object,
// property and index asked for, or one that cannot be read (it ends the transaction; a
// resend would not change it). Values of another object or property are not its answer,
// whoever sent them.
bacstack::TransactionTable::Accept read_property_accept(const bacstack::ReadPropertyRequest& asked);

// The timings of a table from the port's settings in milliseconds: the request timer and
// its steps take the low 16 bits of `delay`, while a receive waits the whole of it.
bacstack::TransactionTimings transaction_timings(std::uint64_t timeout, std::uint64_t timeout_tsm,
                                                 std::uint64_t delay);

}  // namespace outcome
