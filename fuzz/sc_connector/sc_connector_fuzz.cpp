// The hub connector fed whatever a hub could send: the input is a series of messages, each
// a 2-octet length (big-endian) and that many octets, the first going to a connector that
// awaits its Connect-Accept. Whatever it does, everything it sends must decode, it answers
// no response, and it hands up no NPDU longer than what came in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bacstack/sc_connector.hpp"

using namespace bacstack;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_response(ScFunction f) {
    return f == ScFunction::Result || f == ScFunction::AddressResolutionAck ||
           f == ScFunction::ConnectAccept || f == ScFunction::DisconnectAck ||
           f == ScFunction::HeartbeatAck;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScConnector connector("wss://127.0.0.1:4443", "wss://127.0.0.1:4444", {0x02, 1, 2, 3, 4, 5}, {},
                          ScTimings{}, nullptr, [] { return std::uint64_t{42}; });
    ScConnector::Clock t{std::chrono::seconds(100)};
    connector.start(t);
    connector.websocket_open(t);
    (void)connector.take_commands();
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length =
            std::min<std::size_t>(size - at - 2, data[at] << 8 | data[at + 1]);
        const std::vector<std::uint8_t> message(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        connector.received(t, message);
        t += std::chrono::seconds(1);
        connector.tick(t);
        for (const ScCommand& c : connector.take_commands()) {
            const auto* send = std::get_if<ScSend>(&c);
            if (!send) continue;
            ScMessage sent;
            check(decode_sc_message(send->octets, sent) == ScDecodeStatus::Ok);
            check(!sent.originating);  // the hub's peer never names itself
            if (is_response(sent.function) && sent.function != ScFunction::Result) {
                // An ACK answers a request of the same id that came in.
                check(message.size() >= 4 && sent.message_id[0] == message[2] &&
                      sent.message_id[1] == message[3]);
            }
        }
        for (const ScInbound& in : connector.take_inbound()) check(in.npdu.size() <= length);
        if (connector.state() == ScConnector::State::Idle) {
            connector.tick(t + std::chrono::hours(1));
            connector.websocket_open(t);
            (void)connector.take_commands();
        }
    }
    return 0;
}
