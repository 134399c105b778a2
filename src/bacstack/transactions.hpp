// The client's transactions in flight, each a value in one table: the device it is for,
// its service, where its request went and under which invoke id, and how it ended. Answers
// reach a transaction only through the transaction state machine's match on (sender,
// invoke id, service) and are kept as typed outcomes; nothing is shared between two
// transactions, so any number of them (one per device) can be out at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "bacstack/address.hpp"

namespace bacstack {

class Stack;

// How a transaction ended: one of the device's answers, or why there was none. Each kind
// carries what it has and nothing else.
namespace ending {
struct SimpleAck {};  // the service was carried out
struct ComplexAck {
    std::vector<std::uint8_t> data;  // the acknowledgement's service data
};
struct Error {
    std::uint32_t error_class = 0;
    std::uint32_t error_code = 0;
};
struct UnreadableError {};  // an Error whose class and code could not be read still ends it
struct Reject {
    std::uint8_t reason = 0;
};
struct Abort {
    std::uint8_t reason = 0;
    bool server = false;
};
struct TimedOut {};  // no answer after the retries
struct NotBound {};  // the device got no binding within the binding wait
struct Refused {};   // bound, but the layer would not send the request within the binding wait
struct Stalled {};   // sent, but nothing moved (no resend, no step) for longer than every wait
}  // namespace ending

// std::monostate while the transaction runs.
using Outcome = std::variant<std::monostate, ending::SimpleAck, ending::ComplexAck, ending::Error,
                             ending::UnreadableError, ending::Reject, ending::Abort,
                             ending::TimedOut, ending::NotBound, ending::Refused, ending::Stalled>;

// Whether the device answered (an acknowledgement, an Error, a Reject or an Abort).
bool answered(const Outcome& o);
// The kind's name: "open", "simple-ack", "complex-ack", "error", "unreadable-error", "reject",
// "abort", "timed-out", "not-bound", "refused", "stalled" (tests and diagnostics).
const char* outcome_name(const Outcome& o);

// The pacing of every transaction (the port's timing settings).
struct TransactionTimings {
    std::chrono::milliseconds bind_timeout{0};    // how long a device may stay unbound
    std::chrono::milliseconds tsm_step_after{0};  // before the request timer is stepped
    std::uint16_t tsm_step_ms = 0;                // the most one pass gives the request timer
    std::uint16_t apdu_timeout_ms = 0;            // the request timer of every request
    std::chrono::milliseconds receive_wait{0};    // the longest wait for one packet
};

// One transaction as its owner sees it.
struct Transaction {
    std::uint64_t ticket = 0;  // the table's handle, never reused
    std::uint32_t device = 0;
    std::uint8_t service = 0;
    Address target;              // where the request went (empty until it did)
    std::uint8_t invoke_id = 0;  // 0: nothing sent (yet)
    Outcome outcome;
    // The device sent us a confirmed request while this one was out; it got a Reject
    // (unrecognized service): 0 when that went out, else the send's errno.
    std::optional<int> peer_request;
};

class TransactionTable {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Sends the request to the bound device: the invoke id, or 0 when nothing was sent.
    using Send = std::function<std::uint8_t()>;
    // Whether a Complex-ACK (its service data) answers the request; one that does not
    // leaves the transaction waiting. Empty: every ACK of the service does.
    using Accept = std::function<bool(std::span<const std::uint8_t>)>;

    // Registers the table's answer handlers (ReadProperty, ReadPropertyMultiple,
    // WriteProperty, SubscribeCOV; Error, Reject, Abort; confirmed requests to us) on `stack`.
    TransactionTable(
        Stack& stack, const TransactionTimings& timings,
        Clock clock = [] { return std::chrono::steady_clock::now(); });
    ~TransactionTable();
    TransactionTable(const TransactionTable&) = delete;
    TransactionTable& operator=(const TransactionTable&) = delete;

    const TransactionTimings& timings() const { return timings_; }
    // For the transactions started from now on.
    void set_timings(const TransactionTimings& timings) { timings_ = timings; }

    // Opens a transaction: a directed Who-Is goes out at once when the device is unbound;
    // the request is sent by a later advance() once it is bound. Its ticket.
    std::uint64_t start(std::uint32_t device, std::uint8_t service, Send send, Accept accept = {});
    // One pass over the open transactions: each steps its request timer, sends its request
    // once bound, or ends. The caller receives between passes (Stack::receive_and_handle).
    void advance();
    // Moves the transactions that have ended, in the order they ended, to `out` (appended).
    void take_ended(std::vector<Transaction>& out);

    std::size_t open() const;
    bool empty() const;
    // Whether a transaction for `device` is open or waits to be taken.
    bool busy(std::uint32_t device) const;

  private:
    struct Entry;
    Entry* sent_to(std::uint8_t invoke_id);
    void finish(Entry& e);
    // One look at a transaction; true when it has ended (its outcome says how).
    bool step(Entry& e, std::chrono::milliseconds stall_limit);
    void on_answer(std::uint8_t invoke_id, Outcome outcome);
    bool on_complex_ack(std::span<const std::uint8_t> service, std::uint8_t invoke_id);
    void on_request(const Address& src, std::uint8_t invoke_id);

    Stack& stack_;
    TransactionTimings timings_;
    Clock clock_;
    std::uint64_t next_ticket_ = 1;
    std::vector<Entry> entries_;
    std::vector<Transaction> ended_;
};

}  // namespace bacstack
