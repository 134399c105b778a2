// The receive path from datagram to handlers (BVLC -> NPDU -> APDU -> services) over the
// in-memory link, with a request in flight so answers meet a live transaction. Decoders
// that have an encoder are round-tripped. First input octet: bit 0 = arrived on the
// broadcast socket, bit 1 = sent from our own address, bits 2-7 = TSM step in 100 ms.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "bacstack/cov.hpp"
#include "bacstack/memory_transport.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/who_is.hpp"
#include "bacstack/write_property.hpp"

using namespace bacstack;

namespace {

// The two endpoints differ only in the address's last octet; bit 1 of the first input octet picks
// which one the datagram seems to come from.
const Endpoint kOwn{0x0A4E000A, 47808};
const Endpoint kPeer{0x0A4E000B, 47808};

// Traps instead of using assert, so checks stay active in builds with NDEBUG defined.
#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// Decodes the NPDU header, writes it back from the decoded fields, and decodes that again; both
// decodings must agree on addresses and control fields.
void round_trip_npdu(std::span<const std::uint8_t> pdu) {
    Reader r(pdu);
    Address dest, src;
    NpduData data;
    if (!decode_npdu(r, dest, src, data)) return;
    std::vector<std::uint8_t> again;
    Writer w(again);
    // A source without SADR is not encodable; SNET is only written with one.
    encode_npdu(w, &dest, &src, data);
    Reader r2(again);
    Address dest2, src2;
    NpduData data2;
    CHECK(decode_npdu(r2, dest2, src2, data2));
    // The encoder writes only the header, not the APDU after it, so the second decode must consume
    // exactly what was written.
    CHECK(r2.empty());
    CHECK(dest2.net == dest.net && dest2.len == dest.len && dest2 == dest);
    CHECK(src2.net == src.net && src2 == src);
    CHECK(data2.network_layer_message == data.network_layer_message &&
          data2.message_type == data.message_type);
    CHECK(data2.data_expecting_reply == data.data_expecting_reply &&
          data2.priority == data.priority);
    // A hop count is carried only when there is a destination network, so only then must it
    // survive the trip.
    if (dest.net != 0) CHECK(data2.hop_count == data.hop_count);
}

void round_trip_i_am(std::span<const std::uint8_t> service) {
    IAm a;
    if (!decode_i_am(service, a)) return;
    std::vector<std::uint8_t> again;
    Writer w(again);
    encode_i_am(w, a);
    IAm b;
    // Skips the two octets encode_i_am writes before the service data, since the decoder takes
    // only the service data.
    CHECK(decode_i_am(std::span<const std::uint8_t>(again).subspan(2), b));
    CHECK(a.device_id == b.device_id && a.max_apdu == b.max_apdu &&
          a.segmentation == b.segmentation && a.vendor_id == b.vendor_id);
}

// Only ReadProperty and WriteProperty have an encoder to check against; any other service choice
// returns without checks.
void round_trip_request(std::uint8_t choice, std::span<const std::uint8_t> service) {
    if (choice == service::kReadProperty) {
        ReadPropertyRequest a;
        if (!decode_read_property(service, a)) return;
        std::vector<std::uint8_t> again;
        Writer w(again);
        encode_read_property(w, 1, a);
        ReadPropertyRequest b;
        // Skips the four-octet confirmed request header that the encoder writes ahead of the
        // service data, with invoke id 1.
        CHECK(decode_read_property(std::span<const std::uint8_t>(again).subspan(4), b));
        CHECK(a.object == b.object && a.property == b.property && a.array_index == b.array_index);
    } else if (choice == service::kWriteProperty) {
        WritePropertyRequest a;
        if (!decode_write_property(service, a)) return;
        std::vector<std::uint8_t> again;
        Writer w(again);
        encode_write_property(w, 1, a);
        WritePropertyRequest b;
        CHECK(decode_write_property(std::span<const std::uint8_t>(again).subspan(4), b));
        CHECK(a.object == b.object && a.property == b.property && a.array_index == b.array_index &&
              a.priority == b.priority && a.value.size() == b.value.size() &&
              std::memcmp(a.value.data(), b.value.data(), a.value.size()) == 0);
    }
}

// The stack hands over a notification already decoded: encoding it must give octets that
// decode to the same notification.
void round_trip_cov_notification(const CovNotification& a) {
    std::vector<std::uint8_t> again;
    Writer w(again);
    encode_cov_notification(w, a);
    CovNotification b;
    CHECK(decode_cov_notification(again, b));
    CHECK(a.process_id == b.process_id && a.device == b.device && a.object == b.object &&
          a.time_remaining_s == b.time_remaining_s && a.values.size() == b.values.size());
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        CHECK(a.values[i].property == b.values[i].property &&
              a.values[i].array_index == b.values[i].array_index &&
              a.values[i].value == b.values[i].value &&
              a.values[i].priority == b.values[i].priority);
    }
}

// One Stack that owns an in-memory transport; net is a non-owning pointer kept so inputs can be
// queued and sent PDUs cleared after ownership has moved into the stack.
struct Harness {
    Stack stack;
    MemoryTransport* net;
    std::array<std::uint8_t, kReceiveBuffer> rx{};

    Harness() {
        auto t = std::make_unique<MemoryTransport>();
        // Taken before the move, as t is empty once attach_datalink has it.
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, Endpoint{0x0A4E00FF, 47808});
        stack.set_diagnostics([](std::string_view) {});
        stack.set_unconfirmed_handler(service::kWhoIs, stack.who_is_handler());
        stack.set_unconfirmed_handler(service::kIAm, [this](auto service, const Address& src) {
            round_trip_i_am(service);
            IAm i_am;
            // A decodable I-Am binds its device to the sender, as a real client would learn it.
            if (decode_i_am(service, i_am)) stack.add_binding(i_am.device_id, i_am.max_apdu, src);
        });
        stack.set_confirmed_ack_handler(
            service::kReadProperty, [](auto service, const Address&, auto&) {
                ReadPropertyAck ack;
                // An acknowledgement that does not decode is still taken as handled; only a
                // decoded one is checked.
                if (!decode_read_property_ack(service, ack)) return true;
                // The decoded value must be a view into the received service octets, never past
                // their end.
                CHECK(ack.application_data.data() >= service.data() &&
                      ack.application_data.data() + ack.application_data.size() <=
                          service.data() + service.size());
                return true;
            });
        stack.set_unrecognized_service_handler([this](auto service, const Address& src, auto& d) {
            round_trip_request(d.service_choice, service);
            // What the engine does: answer with a Reject.
            std::vector<std::uint8_t> out;
            Writer w(out);
            const Address me = stack.my_address();
            encode_npdu(w, &src, &me, npdu_data_for_apdu(false));
            // These three octets after the NPDU header form the Reject, echoing the request's
            // invoke id.
            w.u8(0x60);
            w.u8(d.invoke_id);
            w.u8(9);
            (void)stack.send_pdu(src, out);
        });
        // What a subscriber does: a confirmed notification it takes gets its Simple-ACK.
        stack.set_cov_notification_handler([this](const CovNotification& n, const Address& src,
                                                  Arrival arrival,
                                                  std::optional<std::uint8_t> invoke_id) {
            round_trip_cov_notification(n);
            // Only a confirmed notification, one with an invoke id, that arrived unicast gets a
            // Simple-ACK; broadcast or unconfirmed ones get none.
            if (invoke_id && arrival == Arrival::Unicast)
                (void)stack.send_simple_ack(src, *invoke_id, service::kConfirmedCovNotification);
        });
        // Error, Reject and Abort answers are accepted and ignored, so answers to the pending
        // request reach a handler and end there.
        stack.set_error_handler(service::kReadProperty, [](auto&, auto, auto, auto) {});
        stack.set_reject_handler([](auto&, auto, auto) {});
        stack.set_abort_handler([](auto&, auto, auto, auto) {});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and reused for every input, so per-input state is reset below rather than by a
    // fresh stack.
    static Harness h;
    // At least the flags octet is needed; an empty input does nothing.
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    // Exact-size copy so an overread past the datagram is seen.
    std::vector<std::uint8_t> datagram(data + 1, data + size);

    // Clears what the previous input caused to be sent, so transport output never accumulates
    // across inputs.
    h.net->sent.clear();
    h.stack.add_binding(1234, 1476, Address::ipv4(kPeer.ip, kPeer.port));
    // A ReadProperty to device 1234 puts a live transaction in flight, so a fuzzed answer can
    // match its invoke id; 0 means no id was given.
    const std::uint8_t id = h.stack.send_read_property(1234, 2, 1, 85, kArrayAll);

    // Bit 0 of the flags marks arrival on the broadcast socket and bit 1 a source equal to our own
    // address.
    h.net->queue((flags & 2) ? kOwn : kPeer, datagram, (flags & 1) != 0);
    Address src;
    Arrival arrival;
    // Returns the PDU's length in rx after the BVLC layer; zero means nothing is passed on.
    const std::size_t n = h.stack.receive(src, h.rx, 0, arrival);
    if (n > 0) {
        std::vector<std::uint8_t> pdu(h.rx.begin(), h.rx.begin() + static_cast<std::ptrdiff_t>(n));
        round_trip_npdu(pdu);
        h.stack.npdu_handler(src, pdu, arrival);
    }
    // Bits 2-7 give the step in units of 100 ms: flags 0x0D gives 3, so 300 ms; the largest, 63,
    // gives 6300 ms.
    h.stack.timer_milliseconds(static_cast<std::uint16_t>((flags >> 2) * 100));
    // A request still pending after the step is freed, so its transaction does not carry into the
    // next input.
    if (id != 0 && !h.stack.invoke_id_free(id)) h.stack.free_invoke_id(id);
    return 0;
}
