// Client transaction state machine (clause 5.4.4): invoke ids, the request timer and
// resends. Time moves only when the caller steps it with timer_milliseconds().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "bacstack/address.hpp"

namespace bacstack {

// One slot per invoke id 1..255.
inline constexpr std::size_t kTsmSlots = 255;
inline constexpr std::uint16_t kDefaultApduTimeoutMs = 3000;
inline constexpr std::uint8_t kDefaultApduRetries = 3;

class Tsm {
  public:
    // Sends a stored request again (the data link's send).
    using Resend = std::function<void(const Address& dest, std::span<const std::uint8_t> pdu)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Tsm(
        Resend resend, Clock clock = [] { return std::chrono::steady_clock::now(); });

    void set_apdu_timeout(std::uint16_t ms) { apdu_timeout_ = ms; }
    std::uint16_t apdu_timeout() const { return apdu_timeout_; }
    void set_retries(std::uint8_t retries) { retries_ = retries; }
    std::uint8_t retries() const { return retries_; }
    // The next id handed out; 0 means 1.
    void set_next_invoke_id(std::uint8_t id) { next_id_ = id == 0 ? 1 : id; }

    // Reserves a free invoke id for a request to `dest` (idle until the request is
    // registered); 0 when none is free. An id whose last request to `dest` was given up, or
    // was sent more than once, is not handed out for `dest` again while an answer to that
    // use can still arrive: a late answer must find nothing, not a newer request.
    std::uint8_t next_free_invoke_id(const Address& dest);
    // The request goes into "await confirmation": timer one APDU timeout, retry count 0,
    // a copy of the PDU (NPDU and APDU) kept for resending, and its destination and
    // service choice, which every answer must match.
    void set_confirmed_transaction(std::uint8_t invoke_id, const Address& dest,
                                   std::uint8_t service_choice, std::span<const std::uint8_t> pdu);

    // Counts every awaiting request down by ms (not below 0). A request whose timer reaches
    // 0 is sent again with a fresh timer while retries remain, else it becomes idle and
    // keeps its id (the failure mark). At most one resend or failure per request per call.
    void timer_milliseconds(std::uint16_t ms);
    // The same for the one request of `invoke_id` (each transaction keeps its own clock).
    void step(std::uint8_t invoke_id, std::uint16_t ms);

    // True when no slot holds the id.
    bool invoke_id_free(std::uint8_t invoke_id) const;
    // True when a slot holds the id without awaiting anything (failed, or reserved).
    bool invoke_id_failed(std::uint8_t invoke_id) const;
    // True when the id's request is out and awaiting its answer, and was sent to exactly
    // `src` (the whole address, routed parts included). Only such an answer belongs to
    // the transaction: a reserved id has sent nothing, and a failed one has given up
    // (its waiting loop frees it).
    bool awaits(std::uint8_t invoke_id, const Address& src) const;
    // The same, and the request's service is `service_choice` (an ACK or Error names the
    // service it answers; one of another service is not this request's answer).
    bool awaits(std::uint8_t invoke_id, const Address& src, std::uint8_t service_choice) const;
    // Where the id's request was sent; nullptr when the id holds no request.
    const Address* destination(std::uint8_t invoke_id) const;
    // Gives the id back without an answer (the request was given up or never sent).
    void free_invoke_id(std::uint8_t invoke_id);
    // Gives the id back once the request's answer has been taken.
    void answered(std::uint8_t invoke_id);
    // How long an id stays out of use for the peer of a request given up: as long as the
    // request's last copy could still be answered.
    std::chrono::milliseconds quiet_period() const {
        return std::chrono::milliseconds(std::uint32_t{apdu_timeout_} * (retries_ + 1u));
    }

    // Sends of a request so far, 1 + resends (tests and diagnostics).
    unsigned transmissions(std::uint8_t invoke_id) const;

  private:
    enum class State : std::uint8_t { Free, Idle, AwaitConfirmation };
    struct Slot {
        State state = State::Free;
        // After a use that may still be answered: the peer it went to, and until when.
        Address quiet_peer;
        std::chrono::steady_clock::time_point quiet_until{};
        std::uint16_t timer = 0;
        std::uint8_t retry_count = 0;
        std::uint8_t service_choice = 0;
        Address dest;
        std::vector<std::uint8_t> pdu;
    };
    void step_slot(Slot& s, std::uint16_t ms);
    void release(Slot& s, bool may_be_answered);
    static std::size_t index(std::uint8_t invoke_id) {
        return static_cast<std::size_t>(invoke_id) - 1;
    }

    Resend resend_;
    Clock clock_;
    std::array<Slot, kTsmSlots> slots_{};
    std::uint16_t apdu_timeout_ = kDefaultApduTimeoutMs;
    std::uint8_t retries_ = kDefaultApduRetries;
    std::uint8_t next_id_ = 1;
};

}  // namespace bacstack
