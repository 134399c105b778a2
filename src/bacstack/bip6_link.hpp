// BACnet/IPv6 data link (Annex U) over a Transport6: NPDUs to a VMAC go out as
// Original-Unicast-NPDU once the VMAC's address is known (else an Address-Resolution is
// multicast and the NPDU waits a while), broadcasts as Original-Broadcast-NPDU to the group;
// received messages teach the VMAC table, resolution requests for our VMAC are answered, and
// the NPDUs for us are handed up with their sender's VMAC and how they arrived.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bacstack/address.hpp"
#include "bacstack/bip.hpp"
#include "bacstack/bvlc6.hpp"
#include "bacstack/datalink.hpp"
#include "bacstack/transport6.hpp"
#include "bacstack/vmac_table.hpp"

namespace bacstack {

// H.7.1 leaves it to the node whether a unicast to an unresolved VMAC waits or is dropped;
// these bound the waiting (local matters).
struct Bip6PendingLimits {
    // Address-Resolution for one VMAC at most this often, while NPDUs wait for it.
    std::chrono::milliseconds resolution_interval{1000};
    // An NPDU still unsent this long after it was handed to the link is dropped.
    std::chrono::milliseconds pending_lifetime{3000};
    // NPDUs waiting for one VMAC; a further one is refused.
    std::size_t per_vmac = 4;
    // VMACs with NPDUs waiting at once; an NPDU for one more is refused.
    std::size_t vmacs = 32;
};

// What became of an NPDU handed to the link.
enum class Bip6SendStatus : std::uint8_t {
    Sent,           // handed to the transport
    Queued,         // waits for the Address-Resolution-ACK of its destination
    QueueFull,      // refused: too many NPDUs already wait (see Bip6PendingLimits)
    TooLong,        // longer than kMaxBip6Npdu
    NoAddress,      // the address is no VMAC and no broadcast
    TransportError  // the transport refused the datagram (errno says why)
};
const char* to_string(Bip6SendStatus status);

// The network-layer address of a VMAC: a 3-octet MAC, most significant octet first.
Address vmac_address(Vmac vmac);
// The VMAC of a 3-octet MAC; nullopt for any other length.
std::optional<Vmac> address_vmac(const Address& address);

class Bip6Link final : public Datalink {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Diagnostics = std::function<void(std::string_view)>;
    // Told our new VMAC after a collision made us draw one.
    using VmacChanged = std::function<void(Vmac)>;

    // Draws our random VMAC from `random` at once; tells warnings (collisions, NAKs,
    // dropped NPDUs) to `diagnostics`.
    Bip6Link(std::unique_ptr<Transport6> transport, Clock clock, VmacTable::RandomSource random,
             Diagnostics diagnostics, Bip6PendingLimits limits = {});

    Vmac own_vmac() const { return table_.own(); }
    // H.7.2: with a device instance the VMAC is the instance.
    void use_device_instance(std::uint32_t instance) { table_.use_device_instance(instance); }
    // Takes back the random VMAC of an earlier run (see VmacTable::restore).
    bool restore_vmac(Vmac vmac) { return table_.restore(vmac); }
    // Where a new VMAC drawn after a collision is told (to keep it for the next start).
    void on_vmac_changed(VmacChanged changed) { vmac_changed_ = std::move(changed); }

    // A unicast to `destination` (see Bip6SendStatus).
    Bip6SendStatus unicast(Vmac destination, std::span<const std::uint8_t> npdu);
    // An Original-Broadcast-NPDU to the group.
    Bip6SendStatus broadcast(std::span<const std::uint8_t> npdu);
    // As BipLink::send_pdu: octets of the NPDU taken (sent or queued), or -1 with errno
    // (EMSGSIZE too long, ENOBUFS queue full, EINVAL no VMAC). No MAC, or DNET 0xFFFF: a
    // broadcast; a 3-octet MAC: a unicast to that VMAC.
    int send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) override;

    // Waits at most wait_ms for one datagram. Returns the length of the NPDU copied to the
    // start of `pdu`, src's MAC set to the sender's VMAC and how it arrived; 0 when
    // nothing came for the layers above (see accept()).
    std::size_t receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                        Arrival& arrival) override;
    bool last_receive_had_datagram() const override { return last_had_datagram_; }
    // The filter of receive() on one datagram already read. Answers resolution requests,
    // learns the sender, releases NPDUs waiting for it; drops malformed messages, our own
    // looped back, unicasts for another VMAC or that came by multicast, unicasts from a
    // VMAC we know at another address, any other message from such a VMAC while it was
    // heard at its own address within kVmacMoveHold (told at most once a minute),
    // Forwarded-NPDU that came by unicast, and NPDUs longer than `pdu`.
    std::size_t accept(const Received6& meta, std::span<const std::uint8_t> datagram, Address& src,
                       std::span<std::uint8_t> pdu, Arrival& arrival);

    // Drops NPDUs past their lifetime and repeats due Address-Resolutions. Called by every
    // send and receive.
    void maintain() override;
    // The link resolves addresses and drops NPDUs that waited too long: timed work.
    bool has_upkeep() const override { return true; }
    bool upkeep_due() const override;
    // When maintain() next has work; nullopt when nothing waits.
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    // NPDUs waiting for resolution, over all VMACs.
    std::size_t pending() const;

    Wake wait(std::chrono::milliseconds timeout, int signal_fd) override {
        return transport_->wait(timeout, signal_fd);
    }
    Address my_address() const override { return vmac_address(table_.own()); }
    Address broadcast_address() const override;
    VmacTable& table() { return table_; }

  private:
    struct Waiting {
        std::vector<std::uint8_t> npdu;
        std::chrono::steady_clock::time_point queued;
    };

    Bip6SendStatus send(const Bip6Address& to, const Bvlc6Message& message);
    Bip6SendStatus send_unicast(const Bip6Address& to, Vmac destination,
                                std::span<const std::uint8_t> npdu);
    void resolve(Vmac target, std::chrono::steady_clock::time_point now);
    void release(Vmac resolved);
    void answer(const Bvlc6Message& message, const Bip6Address& from);
    void on_collision(const Bip6Address& from);
    void tell_claim(const Bip6Address& from);
    void tell(const std::string& message) const;

    std::unique_ptr<Transport6> transport_;
    Clock clock_;
    Diagnostics diagnostics_;
    VmacChanged vmac_changed_;
    Bip6PendingLimits limits_;
    VmacTable table_;
    std::map<Vmac, std::deque<Waiting>> pending_;
    // When an Address-Resolution last went out for a VMAC; kept one interval, so the rate
    // holds even after the NPDUs that asked for it are gone.
    std::map<Vmac, std::chrono::steady_clock::time_point> asked_;
    std::vector<std::uint8_t> frame_;
    std::array<std::uint8_t, kMaxBvlc6Message + 1> rx_{};
    bool last_had_datagram_ = false;
    // When a message naming a VMAC known elsewhere was last told, and those not told since.
    std::optional<std::chrono::steady_clock::time_point> claim_told_;
    std::uint64_t claims_untold_ = 0;
};

}  // namespace bacstack
