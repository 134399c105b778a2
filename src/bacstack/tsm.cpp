/*
 * Keeps one slot per invoke id 1..255. A slot is reserved by next_free_invoke_id (Free to Idle),
 * armed by set_confirmed_transaction (AwaitConfirmation), and counted down only by step or
 * timer_milliseconds. Those calls resend the stored PDU through resend_ and mark failure by
 * leaving the slot Idle. free_invoke_id and answered return the slot to Free, and may keep its id
 * quiet for the old destination until a late answer can no longer arrive.
 */
#include "bacstack/tsm.hpp"

namespace bacstack {

Tsm::Tsm(Resend resend, Clock clock) : resend_(std::move(resend)), clock_(std::move(clock)) {}

std::uint8_t Tsm::next_free_invoke_id(const Address& dest) {
    const auto now = clock_();
    // The scan runs round-robin from next_id_ and tries each slot at most once. For example, 255
    // is handed out and the cursor wraps to 1, never 0. The result is 0 when every slot is taken
    // or quiet for dest.
    for (std::size_t tries = 0; tries < kTsmSlots; ++tries) {
        const std::uint8_t id = next_id_;
        next_id_ = next_id_ == 255 ? 1 : static_cast<std::uint8_t>(next_id_ + 1);
        Slot& s = slots_[index(id)];
        // A slot quiet for another peer is still handed out; only the same dest is kept waiting
        // until quiet_until.
        if (s.state == State::Free && !(now < s.quiet_until && s.quiet_peer == dest)) {
            s.state = State::Idle;
            s.retry_count = 0;
            s.timer = 0;
            return id;
        }
    }
    return 0;
}

void Tsm::set_confirmed_transaction(std::uint8_t invoke_id, const Address& dest,
                                    std::uint8_t service_choice,
                                    std::span<const std::uint8_t> pdu) {
    if (invoke_id == 0) return;
    Slot& s = slots_[index(invoke_id)];
    s.state = State::AwaitConfirmation;
    s.timer = apdu_timeout_;
    s.retry_count = 0;
    s.service_choice = service_choice;
    s.dest = dest;
    s.pdu.assign(pdu.begin(), pdu.end());
}

void Tsm::step_slot(Slot& s, std::uint16_t ms) {
    if (s.state != State::AwaitConfirmation) return;
    // The subtraction saturates: a timer at 100 stepped by 250 becomes 0 instead of wrapping
    // around.
    s.timer = s.timer > ms ? static_cast<std::uint16_t>(s.timer - ms) : 0;
    if (s.timer != 0) return;
    // With retries_ 3, the request goes out four times in all. The fourth expiry leaves the slot
    // Idle, which invoke_id_failed reports.
    if (s.retry_count < retries_) {
        s.timer = apdu_timeout_;
        ++s.retry_count;
        if (resend_) resend_(s.dest, s.pdu);
    } else {
        s.state = State::Idle;  // failed: the id stays taken until freed
    }
}

void Tsm::timer_milliseconds(std::uint16_t ms) {
    for (Slot& s : slots_) step_slot(s, ms);
}

void Tsm::step(std::uint8_t invoke_id, std::uint16_t ms) {
    if (invoke_id != 0) step_slot(slots_[index(invoke_id)], ms);
}

bool Tsm::invoke_id_free(std::uint8_t invoke_id) const {
    // Id 0 counts as free, so "never sent" and "released" read the same to callers.
    return invoke_id == 0 || slots_[index(invoke_id)].state == State::Free;
}

bool Tsm::invoke_id_failed(std::uint8_t invoke_id) const {
    return invoke_id != 0 && slots_[index(invoke_id)].state == State::Idle;
}

bool Tsm::awaits(std::uint8_t invoke_id, const Address& src) const {
    if (invoke_id == 0) return false;
    const Slot& s = slots_[index(invoke_id)];
    return s.state == State::AwaitConfirmation && s.dest == src;
}

bool Tsm::awaits(std::uint8_t invoke_id, const Address& src, std::uint8_t service_choice) const {
    return awaits(invoke_id, src) && slots_[index(invoke_id)].service_choice == service_choice;
}

const Address* Tsm::destination(std::uint8_t invoke_id) const {
    if (invoke_id == 0) return nullptr;
    const Slot& s = slots_[index(invoke_id)];
    return s.state == State::Free ? nullptr : &s.dest;
}

void Tsm::release(Slot& s, bool may_be_answered) {
    if (may_be_answered) {
        s.quiet_peer = s.dest;
        // With the defaults, the id stays quiet for 3000 ms × 4 = 12000 ms.
        s.quiet_until = clock_() + quiet_period();
    }
    s.state = State::Free;
    s.timer = 0;
    s.retry_count = 0;
    s.pdu.clear();
}

void Tsm::free_invoke_id(std::uint8_t invoke_id) {
    if (invoke_id == 0) return;
    Slot& s = slots_[index(invoke_id)];
    // A request that went out and is given up may still be answered.
    release(s, s.state != State::Free && !s.pdu.empty());
}

void Tsm::answered(std::uint8_t invoke_id) {
    if (invoke_id == 0) return;
    Slot& s = slots_[index(invoke_id)];
    // One answer per copy sent: a resent request may be answered once more.
    release(s, s.state != State::Free && s.retry_count > 0);
}

unsigned Tsm::transmissions(std::uint8_t invoke_id) const {
    if (invoke_id == 0) return 0;
    const Slot& s = slots_[index(invoke_id)];
    return s.state == State::Free ? 0 : 1u + s.retry_count;
}

}  // namespace bacstack
