#include "bacnet/transaction.hpp"

#include <algorithm>
#include <array>

#include "bacstack/limits.hpp"

namespace bacnet {

namespace {

// Clears the transaction's state however the wait ends: a stray PDU handled later (the data
// link's upkeep between transactions, the next transaction's binding wait) finds no target
// and no invoke id to match, and an id still held goes back to the stack.
class RequestGuard {
  public:
    RequestGuard(bacstack::Stack& stack, PendingRequest& request)
        : stack_(stack), request_(request) {
        request_ = PendingRequest{};
    }
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;
    ~RequestGuard() {
        if (request_.invoke_id != 0 && !stack_.invoke_id_free(request_.invoke_id))
            stack_.free_invoke_id(request_.invoke_id);
        request_ = PendingRequest{};
    }

  private:
    bacstack::Stack& stack_;
    PendingRequest& request_;
};

}  // namespace

TransactionEnd wait_transaction(bacstack::Stack& stack, TransactionContext& ctx,
                                std::uint32_t device, const WaitTimings& timings,
                                const SendRequest& send, NowMs now) {
    Timer timer(now);
    timer.start(timings.bind_timeout_ms);
    const RequestGuard guard(stack, ctx.request);
    unsigned max_apdu = 0;
    bacstack::Address binding;
    if (!stack.bind_request(device, max_apdu, binding)) {
        stack.send_who_is(static_cast<std::int32_t>(device), static_cast<std::int32_t>(device));
    }
    stack.apdu_timeout_set(timings.apdu_timeout_ms);
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    // A backstop against a wait that never ends: once the request is out, a send, a resend
    // or a step of the request timer is progress; with none of them for longer than both
    // the binding wait and the wait before stepping (plus one receive), the wait is given up.
    // The specified outcomes all come earlier, so this only ends waits that would not end.
    const std::int64_t stall_limit = std::max(timings.bind_timeout_ms, timings.tsm_step_after_ms) +
                                     static_cast<std::int64_t>(timings.receive_wait_ms);
    Timer progress(now);
    unsigned transmissions = 0;
    std::int64_t last_pass = now();
    for (;;) {
        // The request timer moves only here, by one receive wait a pass. A pass that a
        // packet ended early moves it only by the time that really passed: a busy LAN, or
        // a host flooding us, must not run our requests out of their retries while the
        // device is answering.
        const std::int64_t pass_start = now();
        const std::int64_t passed = std::max<std::int64_t>(pass_start - last_pass, 0);
        last_pass = pass_start;
        const bool stepping = timer.sinceLast(timings.tsm_step_after_ms);
        if (stepping) {
            stack.timer_milliseconds(
                static_cast<std::uint16_t>(std::min<std::int64_t>(passed, timings.tsm_step_ms)));
        }
        PendingRequest& request = ctx.request;
        if (request.invoke_id != 0) {
            // Once the request is out, its answer is the one from the address it went to,
            // whatever the device's binding says meanwhile (a new I-Am, an expired entry).
            if (stack.invoke_id_free(request.invoke_id)) return TransactionEnd::Completed;
            if (stack.invoke_id_failed(request.invoke_id)) return TransactionEnd::TsmFailed;
            const unsigned sent = stack.tsm().transmissions(request.invoke_id);
            if (stepping || sent != transmissions) {
                transmissions = sent;
                progress.start(stall_limit);
            } else if (progress.remaining() <= 0) {
                return TransactionEnd::Stalled;
            }
        } else if (stack.bind_request(device, max_apdu, binding)) {
            request.invoke_id = send();
            if (request.invoke_id != 0) {
                request.target_address = *stack.tsm().destination(request.invoke_id);
                progress.start(stall_limit);
                transmissions = stack.tsm().transmissions(request.invoke_id);
            } else if (timer.remaining() <= 0) {
                // A request the stack keeps refusing would otherwise wait for ever.
                return TransactionEnd::Refused;
            }
        } else if (timer.expired()) {
            return TransactionEnd::NotBound;
        }
        stack.receive_and_handle(ctx.sender_address, buffer, timings.receive_wait_ms);
    }
}

}  // namespace bacnet
