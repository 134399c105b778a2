// Service handlers shared by the gateway and the data collector: Error, Abort, Reject and
// unrecognized-service, each working on the transaction context it is made for.
#pragma once

#include <cstdint>

#include "bacnet/answer.hpp"
#include "bacstack/stack.hpp"

namespace bacnet {

// The two halves of the test whether a PDU belongs to the transaction in flight.
inline bool from_target(const TransactionContext& ctx, const bacstack::Address& src) {
    return src == ctx.request.target_address;
}
inline bool same_invoke(const TransactionContext& ctx, std::uint8_t invoke_id) {
    return invoke_id == ctx.request.invoke_id;
}
// An answer (ACK, Error, Reject, Abort) belongs to the transaction in flight only when it
// comes from the target device AND carries the pending invoke id: a late answer to an
// earlier request of the same device, or another host's PDU that happens to carry our
// id, must not pass for this one's. Nothing belongs before a request is out (id 0).
inline bool belongs(const TransactionContext& ctx, const bacstack::Address& src,
                    std::uint8_t invoke_id) {
    return ctx.request.invoke_id != 0 && from_target(ctx, src) && same_invoke(ctx, invoke_id);
}

// error = "[ошибка][<class>:<code>]" when it belongs to the transaction.
bacstack::ApduDispatcher::ErrorHandler make_error_handler(TransactionContext& ctx);
// error = "[прерывание][<reason name>:<reason>]" when it belongs to the transaction.
bacstack::ApduDispatcher::AbortHandler make_abort_handler(TransactionContext& ctx);
// error = "[отклонение][<reason name>:<reason>]" when it belongs to the transaction.
bacstack::ApduDispatcher::RejectHandler make_reject_handler(TransactionContext& ctx);
// While a request is out: answers a confirmed request from the target (at the address the
// request went to) with a Reject unrecognized-service and notes it in error; one from
// another host with the pending invoke id gets its Reject without touching the outcome;
// any other request gets no answer.
bacstack::ApduDispatcher::ConfirmedHandler make_unrecognized_service_handler(
    TransactionContext& ctx, bacstack::Stack& stack);

}  // namespace bacnet
