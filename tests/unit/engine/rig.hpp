// A client stack over the in-memory network with scripted peer devices (1234 unless a test
// adds others) and a hand-driven clock: a receive that finds nothing moves the clock by the
// wait it was given, as a real link would have slept, so timeouts and retries need no sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bacstack/apdu.hpp"
#include "bacstack/cov.hpp"
#include "bacstack/memory_transport.hpp"
#include "bacstack/npdu.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/value_codec.hpp"
#include "bacstack/who_is.hpp"
#include "bacstack/write_property.hpp"

namespace rig {

inline constexpr bacstack::Endpoint kOwn{0x0A4E000A, 47808};
inline constexpr bacstack::Endpoint kBroadcast{0x0A4E00FF, 47808};
inline constexpr bacstack::Endpoint kDevice{0x0A4E000B, 47808};
inline constexpr std::uint32_t kDeviceId = 1234;

// The clock of the waits under test; NowMs is a plain function pointer, hence a global.
inline std::int64_t now_ms = 0;
inline std::int64_t clock() { return now_ms; }

// A wait that never ends would hang the test run; this many receives means it did not.
inline constexpr int kReceiveLimit = 100000;

// What the client put on the wire, decoded far enough to tell requests apart.
struct Sent {
    enum Kind {
        WhoIs,
        ReadProperty,
        ReadPropertyMultiple,
        WriteProperty,
        SubscribeCov,
        SimpleAck,
        Other
    } kind = Other;
    std::int64_t at = 0;  // hand clock when it was sent
    bacstack::Endpoint to;
    std::optional<bacstack::WhoIsRange> range;       // Who-Is
    std::uint8_t invoke_id = 0;                      // ReadProperty
    bacstack::ReadPropertyRequest request;           // ReadProperty
    std::vector<bacstack::ReadAccessSpec> accesses;  // ReadPropertyMultiple
    bacstack::ObjectId written;                      // WriteProperty: its object
    std::vector<std::uint8_t> value;                 // WriteProperty: its value
    std::uint8_t priority = 0;                       // WriteProperty: 0 when none
    std::uint64_t process_id = 0;                    // SubscribeCov
    bacstack::ObjectId monitored;                    // SubscribeCov
    bool confirmed = false;                          // SubscribeCov
    std::uint64_t lifetime = 0;                      // SubscribeCov
    std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& apdu) {
    // Sized up front: growing a 6-octet vector by insert trips a false -Warray-bounds in g++ 12.
    std::vector<std::uint8_t> f(6 + apdu.size());
    const std::uint8_t header[] = {0x81,
                                   0x0a,
                                   static_cast<std::uint8_t>(f.size() >> 8),
                                   static_cast<std::uint8_t>(f.size() & 0xFF),
                                   0x01,
                                   0x00};
    // Element by element: g++ 12 takes a copy into the fresh vector for a possible null.
    for (std::size_t i = 0; i < std::size(header); ++i) f[i] = header[i];
    std::copy(apdu.begin(), apdu.end(), f.begin() + 6);
    return f;
}

// I-Am of device `id`, max APDU 1476, no segmentation.
inline std::vector<std::uint8_t> i_am_frame(std::uint32_t id) {
    std::vector<std::uint8_t> apdu;
    bacstack::Writer w(apdu);
    bacstack::encode_i_am(w, bacstack::IAm{id, 1476, bacstack::segmentation::no_segmentation, 0});
    return frame(apdu);
}

// A device's own confirmed request to the gateway: ReadProperty of our object-name, invoke
// id 5.
inline std::vector<std::uint8_t> peer_request_frame() {
    return frame({0x00, 0x05, 0x05, 0x0c, 0x0c, 0x02, 0x3f, 0xff, 0xff, 0x19, 0x4d});
}

// ReadProperty-ACK APDU answering `request` with `values`.
inline std::vector<std::uint8_t> ack_apdu(std::uint8_t invoke_id,
                                          const bacstack::ReadPropertyRequest& request,
                                          const std::vector<bacstack::Value>& values) {
    std::vector<std::uint8_t> apdu = {0x30, invoke_id, bacstack::service::kReadProperty};
    bacstack::Writer w(apdu);
    bacstack::encode_ctx_object_id(w, 0, request.object);
    bacstack::encode_ctx_enumerated(w, 1, request.property);
    if (request.array_index != bacstack::kArrayAll)
        bacstack::encode_ctx_unsigned(w, 2, request.array_index);
    bacstack::encode_opening_tag(w, 3);
    for (const bacstack::Value& v : values) bacstack::encode_value(w, v);
    bacstack::encode_closing_tag(w, 3);
    return apdu;
}

// Error APDU for a ReadProperty: class property (2), code unknown-property (32).
inline std::vector<std::uint8_t> unknown_property_apdu(std::uint8_t invoke_id) {
    return {0x50, invoke_id, bacstack::service::kReadProperty, 0x91, 0x02, 0x91, 0x20};
}

class ClockedNet final : public bacstack::Transport {
  public:
    long send_to(const bacstack::Endpoint& to, std::span<const std::uint8_t> datagram) override {
        return mem.send_to(to, datagram);
    }
    bacstack::Received receive(std::span<std::uint8_t> buffer, unsigned wait_ms) override {
        if (++receives > kReceiveLimit) throw std::runtime_error("the wait did not end");
        if (before_receive) before_receive();
        const bacstack::Received r = mem.receive(buffer, wait_ms);
        if (r.size == 0) now_ms += wait_ms;
        return r;
    }
    bacstack::Wake wait(std::chrono::milliseconds timeout, int signal_fd) override {
        if (++receives > kReceiveLimit) throw std::runtime_error("the wait did not end");
        ++waits;
        if (before_receive) before_receive();
        const bacstack::Wake w = mem.wait(timeout, signal_fd);
        if (w == bacstack::Wake::Timeout) now_ms += timeout.count();
        return w;
    }

    bacstack::MemoryTransport mem;
    std::function<void()> before_receive;
    int receives = 0;  // receive() and wait() calls
    int waits = 0;
};

struct Rig {
    // The hand clock drives the stack too (bindings, invoke ids kept out of use).
    bacstack::Stack stack{
        [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms)); }};
    ClockedNet* net = nullptr;
    std::vector<Sent> sent;
    std::vector<std::string> diagnostics;
    // The peers: the devices listed here answer a Who-Is that covers them with an I-Am
    // from their endpoint; a ReadProperty gets the APDU answer_read returns for it
    // (nothing when empty), from the endpoint it was sent to.
    std::vector<std::pair<std::uint32_t, bacstack::Endpoint>> answer_who_is;
    std::function<std::vector<std::uint8_t>(const Sent&)> answer_read;
    // The same for ReadPropertyMultiple and WriteProperty.
    std::function<std::vector<std::uint8_t>(const Sent&)> answer_rpm;
    std::function<std::vector<std::uint8_t>(const Sent&)> answer_write;
    std::function<std::vector<std::uint8_t>(const Sent&)> answer_subscribe;

    Rig() {
        now_ms = 0;
        auto t = std::make_unique<ClockedNet>();
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, kBroadcast);
        stack.set_diagnostics([this](std::string_view m) { diagnostics.emplace_back(m); });
        net->mem.on_send = [this](const bacstack::MemoryTransport::Datagram& d) { on_send(d); };
        stack.set_unconfirmed_handler(
            bacstack::service::kIAm,
            [this](std::span<const std::uint8_t> service, const bacstack::Address& src) {
                bacstack::IAm i_am;
                if (bacstack::decode_i_am(service, i_am)) {
                    stack.add_binding(i_am.device_id, i_am.max_apdu, src);
                }
            });
    }
    void bind(unsigned max_apdu = 1476) {
        stack.add_binding(kDeviceId, max_apdu, bacstack::Address::ipv4(kDevice.ip, kDevice.port));
    }
    std::size_t count(Sent::Kind kind) const {
        std::size_t n = 0;
        for (const Sent& s : sent) n += s.kind == kind;
        return n;
    }
    std::vector<std::int64_t> times(Sent::Kind kind) const {
        std::vector<std::int64_t> t;
        for (const Sent& s : sent) {
            if (s.kind == kind) t.push_back(s.at);
        }
        return t;
    }

  private:
    void on_send(const bacstack::MemoryTransport::Datagram& d) {
        Sent s;
        s.at = now_ms;
        s.to = d.peer;
        s.bytes = d.bytes;
        decode(d.bytes, s);
        sent.push_back(s);
        if (s.kind == Sent::WhoIs) {
            for (const auto& [id, endpoint] : answer_who_is) {
                if (!s.range || (s.range->low <= id && id <= s.range->high))
                    net->mem.queue(endpoint, i_am_frame(id));
            }
        } else {
            const auto& answer = s.kind == Sent::ReadProperty           ? answer_read
                                 : s.kind == Sent::ReadPropertyMultiple ? answer_rpm
                                 : s.kind == Sent::WriteProperty        ? answer_write
                                 : s.kind == Sent::SubscribeCov         ? answer_subscribe
                                                                        : answer_none_;
            if (!answer) return;
            const auto apdu = answer(s);
            if (!apdu.empty()) net->mem.queue(s.to, frame(apdu));
        }
    }
    static void decode(const std::vector<std::uint8_t>& bytes, Sent& s) {
        if (bytes.size() < 4) return;
        bacstack::Reader r(std::span<const std::uint8_t>(bytes).subspan(4));
        bacstack::Address dest, src;
        bacstack::NpduData npdu;
        std::uint8_t first = 0, second = 0;
        if (!bacstack::decode_npdu(r, dest, src, npdu) || !r.read_u8(first) || !r.read_u8(second))
            return;
        if (first == 0x10 && second == bacstack::service::kWhoIs) {
            if (bacstack::decode_who_is(r.rest(), s.range)) s.kind = Sent::WhoIs;
            return;
        }
        if (first == 0x20) {
            s.kind = Sent::SimpleAck;
            s.invoke_id = second;
            return;
        }
        std::uint8_t service = 0;
        if ((first >> 4) != 0 || !r.read_u8(s.invoke_id) || !r.read_u8(service)) return;
        bacstack::WritePropertyRequest write;
        if (service == bacstack::service::kReadProperty &&
            bacstack::decode_read_property(r.rest(), s.request)) {
            s.kind = Sent::ReadProperty;
        } else if (service == bacstack::service::kReadPropertyMultiple &&
                   bacstack::decode_read_property_multiple(r.rest(), s.accesses)) {
            s.kind = Sent::ReadPropertyMultiple;
        } else if (service == bacstack::service::kWriteProperty &&
                   bacstack::decode_write_property(r.rest(), write)) {
            s.kind = Sent::WriteProperty;
            s.written = write.object;
            s.value.assign(write.value.begin(), write.value.end());
            s.priority = write.priority;
        } else if (service == bacstack::service::kSubscribeCov) {
            std::uint64_t flag = 0;  // a context BOOLEAN is one octet, 0 or 1
            if (bacstack::decode_ctx_unsigned(r, 0, s.process_id) &&
                bacstack::decode_ctx_object_id(r, 1, s.monitored) &&
                bacstack::decode_ctx_unsigned(r, 2, flag) &&
                bacstack::decode_ctx_unsigned(r, 3, s.lifetime)) {
                s.confirmed = flag != 0;
                s.kind = Sent::SubscribeCov;
            }
        }
    }
    std::function<std::vector<std::uint8_t>(const Sent&)> answer_none_;
};

}  // namespace rig
