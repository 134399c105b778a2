#include "bacstack/transactions.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "bacstack/apdu.hpp"
#include "bacstack/npdu.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/reject.hpp"
#include "bacstack/stack.hpp"

namespace bacstack {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

struct TransactionTable::Entry {
    Transaction t;
    Send send;
    Accept accept;
    TimePoint started;    // the binding wait runs from here
    TimePoint last_look;  // the last pass that found the device unbound
    TimePoint last_pass;
    TimePoint progress_deadline;
    unsigned transmissions = 0;
    bool answered = false;  // an answer handler has filled the outcome
};

bool answered(const Outcome& o) {
    return std::holds_alternative<ending::SimpleAck>(o) ||
           std::holds_alternative<ending::ComplexAck>(o) ||
           std::holds_alternative<ending::Error>(o) ||
           std::holds_alternative<ending::UnreadableError>(o) ||
           std::holds_alternative<ending::Reject>(o) || std::holds_alternative<ending::Abort>(o);
}

const char* outcome_name(const Outcome& o) {
    static constexpr const char* kNames[] = {
        "open",  "simple-ack", "complex-ack", "error",   "unreadable-error", "reject",
        "abort", "timed-out",  "not-bound",   "refused", "stalled"};
    static_assert(std::size(kNames) == std::variant_size_v<Outcome>);
    return kNames[o.index()];
}

namespace {

constexpr std::uint8_t kServices[] = {service::kReadProperty, service::kReadPropertyMultiple,
                                      service::kWriteProperty, service::kSubscribeCov};

}  // namespace

TransactionTable::TransactionTable(Stack& stack, const TransactionTimings& timings, Clock clock)
    : stack_(stack), timings_(timings), clock_(std::move(clock)) {
    for (const std::uint8_t s : kServices) {
        stack_.set_confirmed_ack_handler(
            s, [this](std::span<const std::uint8_t> service, const Address&,
                      const ConfirmedAckData& d) { return on_complex_ack(service, d.invoke_id); });
        stack_.set_confirmed_simple_ack_handler(
            s, [this](const Address&, std::uint8_t id) { on_answer(id, ending::SimpleAck{}); });
        stack_.set_error_handler(
            s, [this](const Address&, std::uint8_t id, std::uint32_t cls, std::uint32_t code) {
                on_answer(id, ending::Error{cls, code});
            });
    }
    stack_.set_reject_handler([this](const Address&, std::uint8_t id, std::uint8_t reason) {
        on_answer(id, ending::Reject{reason});
    });
    stack_.set_abort_handler(
        [this](const Address&, std::uint8_t id, std::uint8_t reason, bool server) {
            on_answer(id, ending::Abort{reason, server});
        });
    stack_.set_unrecognized_service_handler(
        [this](std::span<const std::uint8_t>, const Address& src, const ConfirmedServiceData& d) {
            on_request(src, d.invoke_id);
        });
}

TransactionTable::~TransactionTable() {
    // The stack may outlive the table: it must not call into it afterwards.
    for (const std::uint8_t s : kServices) {
        stack_.set_confirmed_ack_handler(s, {});
        stack_.set_confirmed_simple_ack_handler(s, {});
        stack_.set_error_handler(s, {});
    }
    stack_.set_reject_handler({});
    stack_.set_abort_handler({});
    stack_.set_unrecognized_service_handler({});
    for (Entry& e : entries_) {
        if (e.t.invoke_id != 0 && !stack_.invoke_id_free(e.t.invoke_id))
            stack_.free_invoke_id(e.t.invoke_id);
    }
}

bool TransactionTable::empty() const { return entries_.empty() && ended_.empty(); }

std::size_t TransactionTable::open() const { return entries_.size(); }

bool TransactionTable::busy(std::uint32_t device) const {
    const auto is = [device](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Entry>) {
            return x.t.device == device;
        } else {
            return x.device == device;
        }
    };
    return std::any_of(entries_.begin(), entries_.end(), is) ||
           std::any_of(ended_.begin(), ended_.end(), is);
}

std::uint64_t TransactionTable::start(std::uint32_t device, std::uint8_t service, Send send,
                                      Accept accept) {
    Entry e;
    e.t.ticket = next_ticket_++;
    e.t.device = device;
    e.t.service = service;
    e.send = std::move(send);
    e.accept = std::move(accept);
    e.started = e.last_look = e.last_pass = clock_();
    unsigned max_apdu = 0;
    Address binding;
    if (!stack_.bind_request(device, max_apdu, binding))
        stack_.send_who_is(static_cast<std::int32_t>(device), static_cast<std::int32_t>(device));
    stack_.apdu_timeout_set(timings_.apdu_timeout_ms);
    entries_.push_back(std::move(e));
    return entries_.back().t.ticket;
}

TransactionTable::Entry* TransactionTable::sent_to(std::uint8_t invoke_id) {
    for (Entry& e : entries_) {
        if (e.t.invoke_id == invoke_id && !e.answered) return &e;
    }
    return nullptr;
}

void TransactionTable::on_answer(std::uint8_t invoke_id, Outcome outcome) {
    // The state machine has matched sender, invoke id and service before this runs.
    Entry* e = sent_to(invoke_id);
    if (e == nullptr) return;
    e->t.outcome = std::move(outcome);
    e->answered = true;
}

bool TransactionTable::on_complex_ack(std::span<const std::uint8_t> service,
                                      std::uint8_t invoke_id) {
    Entry* e = sent_to(invoke_id);
    if (e == nullptr) return true;
    // Values of another object or property are not this request's, whoever sent them.
    if (e->accept && !e->accept(service)) return false;
    e->t.outcome = ending::ComplexAck{std::vector<std::uint8_t>(service.begin(), service.end())};
    e->answered = true;
    return true;
}

void TransactionTable::on_request(const Address& src, std::uint8_t invoke_id) {
    // Only while a request is out: before it nothing here belongs to anyone, and another
    // client's first request (many start at 0) has nothing to do with us.
    const auto out = [](const Entry& e) { return e.t.invoke_id != 0 && !e.answered; };
    if (std::none_of(entries_.begin(), entries_.end(), out)) return;
    // The device being asked, at the address its request went to, makes this that
    // transaction's outcome. Another host that merely uses one of our pending invoke ids
    // gets its Reject too, but no outcome changes: anyone could send requests with every
    // invoke id and overwrite what a write really did.
    Entry* from_device = nullptr;
    bool same_id = false;
    for (Entry& e : entries_) {
        if (!out(e)) continue;
        if (e.t.target == src) from_device = &e;
        if (e.t.invoke_id == invoke_id) same_id = true;
    }
    if (from_device == nullptr && !same_id) return;
    std::vector<std::uint8_t> pdu;
    Writer w(pdu);
    const Address own = stack_.my_address();
    encode_npdu(w, &src, &own, npdu_data_for_apdu(false));
    encode_reject(w, invoke_id, reject_reason::unrecognized_service);
    const bool sent = stack_.send_pdu(src, pdu) > 0;
    if (from_device != nullptr) from_device->t.peer_request = sent ? 0 : errno;
}

void TransactionTable::finish(Entry& e) {
    // However it ends, an id still held goes back: a stray answer handled later finds
    // nothing to match.
    if (e.t.invoke_id != 0 && !stack_.invoke_id_free(e.t.invoke_id))
        stack_.free_invoke_id(e.t.invoke_id);
    ended_.push_back(std::move(e.t));
}

void TransactionTable::advance() {
    // A backstop against a wait that never ends: once the request is out, a send, a resend
    // or a step of the request timer is progress; with none of them for longer than both
    // the binding wait and the wait before stepping (plus one receive), the wait is given up.
    const milliseconds stall_limit =
        std::max(timings_.bind_timeout, timings_.tsm_step_after) + timings_.receive_wait;
    // Two rounds: the requests that are out first, then the ones still to be sent. An
    // answer's id went back to the stack when it came; its transaction must end (and let go
    // of the id) before another request of the same round could be handed that very id.
    for (const bool sending : {false, true}) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            const bool unsent = !e.answered && e.t.invoke_id == 0;
            if (unsent != sending) {
                if (kept != i) entries_[kept] = std::move(e);
                ++kept;
                continue;
            }
            if (step(e, stall_limit)) {
                finish(e);
            } else {
                if (kept != i) entries_[kept] = std::move(e);
                ++kept;
            }
        }
        entries_.resize(kept);
    }
}

bool TransactionTable::step(Entry& e, milliseconds stall_limit) {
    Outcome& end = e.t.outcome;
    // The request timer moves only here, by at most one receive wait a pass. A pass that
    // a packet ended early moves it only by the time that really passed: a busy LAN, or
    // a host flooding us, must not run the request out of its retries while the device
    // is answering.
    const TimePoint now = clock_();
    const auto passed = std::max<std::int64_t>(
        std::chrono::duration_cast<milliseconds>(now - e.last_pass).count(), 0);
    e.last_pass = now;
    const bool stepping = now - e.last_look >= timings_.tsm_step_after;
    if (e.answered) return true;
    if (e.t.invoke_id != 0) {
        if (stepping) {
            stack_.tsm().step(e.t.invoke_id, static_cast<std::uint16_t>(std::min<std::int64_t>(
                                                 passed, timings_.tsm_step_ms)));
        }
        // Once the request is out, its answer is the one from the address it went to,
        // whatever the device's binding says meanwhile (a new I-Am, an expired entry).
        if (stack_.invoke_id_free(e.t.invoke_id)) {
            // Ended without an outcome this table could read (an unreadable Error).
            end = ending::UnreadableError{};
        } else if (stack_.invoke_id_failed(e.t.invoke_id)) {
            end = ending::TimedOut{};
        } else {
            const unsigned sent = stack_.tsm().transmissions(e.t.invoke_id);
            if (stepping || sent != e.transmissions) {
                e.transmissions = sent;
                e.progress_deadline = now + stall_limit;
            } else if (now >= e.progress_deadline) {
                end = ending::Stalled{};
            }
        }
    } else {
        unsigned max_apdu = 0;
        Address binding;
        if (stack_.bind_request(e.t.device, max_apdu, binding)) {
            e.t.invoke_id = e.send();
            if (e.t.invoke_id != 0) {
                e.t.target = *stack_.tsm().destination(e.t.invoke_id);
                e.progress_deadline = now + stall_limit;
                e.transmissions = stack_.tsm().transmissions(e.t.invoke_id);
            } else if (now - e.started >= timings_.bind_timeout) {
                // A request the stack keeps refusing would otherwise wait for ever.
                end = ending::Refused{};
            }
        } else {
            e.last_look = now;
            if (now - e.started >= timings_.bind_timeout) end = ending::NotBound{};
        }
    }
    return !std::holds_alternative<std::monostate>(end);
}

void TransactionTable::take_ended(std::vector<Transaction>& out) {
    for (Transaction& t : ended_) out.push_back(std::move(t));
    ended_.clear();
}

}  // namespace bacstack
