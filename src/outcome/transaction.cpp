/*
 * Runs one confirmed transaction to its end by alternating table passes with receives. It also
 * builds the Accept test a ReadProperty uses and turns the port's millisecond settings into table
 * timings.
 */
#include "outcome/transaction.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "bacstack/limits.hpp"

namespace outcome {

bacstack::Transaction run_transaction(bacstack::Stack& stack, bacstack::TransactionTable& table,
                                      std::uint32_t device, std::uint8_t service,
                                      bacstack::TransactionTable::Send send,
                                      bacstack::TransactionTable::Accept accept) {
    table.start(device, service, std::move(send), std::move(accept));
    std::vector<bacstack::Transaction> ended;
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    bacstack::Address src;
    // The receive wait is capped at the largest unsigned value.
    const auto wait = static_cast<unsigned>(std::min<std::int64_t>(
        table.timings().receive_wait.count(), std::numeric_limits<unsigned>::max()));
    for (;;) {
        table.advance();
        table.take_ended(ended);
        // The first transaction to end is the one started here, since the table holds no other.
        if (!ended.empty()) return std::move(ended.front());
        stack.receive_and_handle(src, buffer, wait);
    }
}

bacstack::TransactionTable::Accept read_property_accept(
    const bacstack::ReadPropertyRequest& asked) {
    return [asked](std::span<const std::uint8_t> data) {
        bacstack::ReadPropertyAck ack;
        // An acknowledgement that does not decode is taken as the answer too, so the transaction
        // ends and read_answer reports the decode error.
        return !bacstack::decode_read_property_ack(data, ack) || bacstack::acknowledges(ack, asked);
    };
}

bacstack::TransactionTimings transaction_timings(std::uint64_t timeout, std::uint64_t timeout_tsm,
                                                 std::uint64_t delay) {
    const auto clamp = [](std::uint64_t v) {
        return std::chrono::milliseconds(
            static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX / 4)));
    };
    // For example, a delay of 70000 gives 4464 to the request timer and its steps, and 70000 to
    // the receive wait. Timeouts above INT64_MAX/4 are capped there.
    const auto d16 = static_cast<std::uint16_t>(delay & 0xFFFF);
    return bacstack::TransactionTimings{clamp(timeout), clamp(timeout_tsm), d16, d16,
                                        clamp(std::min<std::uint64_t>(delay, UINT32_MAX))};
}

}  // namespace outcome
