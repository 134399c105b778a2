// BACnet/IP data link (BVLL, Annex J) over a Transport: wraps outgoing NPDUs in
// Original-Unicast/Broadcast-NPDU and unwraps the NPDUs that are for us. Optionally a
// foreign device (J.5.2): registered with a BBMD, broadcasting through it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bacstack/address.hpp"
#include "bacstack/bytes.hpp"
#include "bacstack/datalink.hpp"
#include "bacstack/limits.hpp"
#include "bacstack/transport.hpp"

namespace bacstack {

// Annex J.2: BVLC type for BACnet/IP and the functions the link understands.
inline constexpr std::uint8_t kBvlcTypeBip = 0x81;
enum class BvlcFunction : std::uint8_t {
    Result = 0x00,                        // J.2.1, 2-octet result code
    ForwardedNpdu = 0x04,                 // J.2.5, 6-octet original source, NPDU
    RegisterForeignDevice = 0x05,         // J.2.6, 2-octet time to live in seconds
    DistributeBroadcastToNetwork = 0x09,  // J.2.10, NPDU
    OriginalUnicastNpdu = 0x0A,
    OriginalBroadcastNpdu = 0x0B,
};

// J.2.1.1: BVLC-Result codes.
inline constexpr std::uint16_t kBvlcResultSuccess = 0x0000;
inline constexpr std::uint16_t kBvlcResultRegisterForeignDeviceNak = 0x0030;
inline constexpr std::uint16_t kBvlcResultDistributeBroadcastNak = 0x0060;

// Foreign-device timing. The BBMD keeps an entry for its time to live plus 30 s of grace
// (J.5.2); we renew at half the time to live, resend an unanswered registration every
// few seconds, and try a refusing BBMD again after a longer pause.
struct ForeignDeviceTiming {
    std::chrono::milliseconds retry{5000};
    std::chrono::milliseconds after_nak{30000};
    std::chrono::milliseconds min_renewal{1000};
};

class BipLink final : public Datalink {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Diagnostics = std::function<void(std::string_view)>;

    BipLink(std::unique_ptr<Transport> transport, Endpoint own, Endpoint broadcast);

    // Makes the link a foreign device of `bbmd`: Register-Foreign-Device goes out now and
    // again whenever maintain() finds it due; broadcasts go to the BBMD as
    // Distribute-Broadcast-To-Network; the BBMD's BVLC-Results are taken here. The
    // registration's course (registered, no answer, refused) is told to `diagnostics`.
    void register_foreign_device(Endpoint bbmd, std::uint16_t time_to_live_s, Clock clock,
                                 Diagnostics diagnostics, ForeignDeviceTiming timing = {});
    bool is_foreign_device() const override { return foreign_.has_value(); }
    bool has_upkeep() const override { return foreign_.has_value(); }
    // Registered: the last registration was acknowledged (and not refused since).
    bool registered() const;
    // Sends Register-Foreign-Device when due (first registration, renewal, retry). Called
    // by every send and receive; a no-op for a plain node.
    void maintain() override;

    // Octets of the NPDU handed to the network, or -1 with errno (EMSGSIZE when it cannot
    // fit a frame). A destination without a 6-octet MAC, or with DNET 0xFFFF, goes out as
    // Original-Broadcast-NPDU to the subnet broadcast address and our own port; from a
    // foreign device, as Distribute-Broadcast-To-Network to its BBMD instead.
    int send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) override;

    // Waits at most wait_ms for one datagram. Returns the length of the NPDU copied to the
    // start of `pdu`, fills src's MAC (net/len/adr cleared) and how it arrived, or 0 when
    // nothing usable came: no datagram, not BVLC, our own packet, a unicast on the
    // broadcast socket, a confirmed request by broadcast, a Forwarded-NPDU we do not trust
    // (a foreign device takes them only from its BBMD, a plain node only by broadcast on
    // its subnet), or an NPDU longer than `pdu`.
    std::size_t receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                        Arrival& arrival) override;

    // The transport's wait (see Transport::wait).
    Wake wait(std::chrono::milliseconds timeout, int signal_fd) override {
        return transport_->wait(timeout, signal_fd);
    }

    // True when the last receive() got a datagram at all (used or not).
    bool last_receive_had_datagram() const override { return last_had_datagram_; }

    // The filter of receive() on one datagram already read; what the fuzzer drives. A
    // foreign device also takes its BBMD's BVLC-Results here (never passed up).
    std::size_t accept(const Received& meta, std::span<const std::uint8_t> datagram, Address& src,
                       std::span<std::uint8_t> pdu, Arrival& arrival);
    // A foreign device whose registration wants attention now (due, or a Result awaited).
    bool upkeep_due() const override;

    Address my_address() const override { return Address::ipv4(own_.ip, own_.port); }
    // The global broadcast: subnet broadcast MAC with DNET 0xFFFF.
    Address broadcast_address() const override;
    const Endpoint& own() const { return own_; }
    Transport& transport() { return *transport_; }

  private:
    struct ForeignDevice {
        Endpoint bbmd;
        std::uint16_t time_to_live_s = 0;
        Clock clock;
        Diagnostics diagnostics;
        ForeignDeviceTiming timing;
        enum class State { Unregistered, Registered, Refused } state = State::Unregistered;
        bool awaiting = false;      // a registration was sent and not answered yet
        bool silence_told = false;  // "no answer" already said for this outage
        std::chrono::steady_clock::time_point due{};      // next Register-Foreign-Device
        std::chrono::steady_clock::time_point sent_at{};  // of the one awaiting its Result
        struct Told {
            std::chrono::steady_clock::time_point at{};
            unsigned repeats = 0;
        };
        std::map<std::uint16_t, Told> told;  // by BVLC-Result code
    };
    void handle_result(const Endpoint& from, Reader body);
    void tell(const std::string& message) const;
    // As tell(), but a message of the same kind at most once a minute; the repeats in
    // between are counted and the count is told with the next one.
    void tell_limited(std::uint16_t kind, const std::string& message);
    std::string bbmd_text() const;

    std::unique_ptr<Transport> transport_;
    Endpoint own_;
    Endpoint broadcast_;
    std::vector<std::uint8_t> frame_;
    std::array<std::uint8_t, 2048> rx_{};
    std::optional<ForeignDevice> foreign_;
    bool last_had_datagram_ = false;
};

}  // namespace bacstack
