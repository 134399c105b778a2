// BACnet/SC data link of a node (Annex AB): one I/O thread keeps the TLS WebSocket to the
// hub (primary or failover) and runs the hub connector; the engine thread hands it NPDUs
// and takes the received ones through bounded queues, sleeping on a descriptor that is
// readable while something waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bacstack/datalink.hpp"
#include "bacstack/sc_connector.hpp"
#include "bacstack/sc_identity.hpp"

namespace bacstack {

struct ScLinkConfig {
    std::string primary_uri;                // wss://host[:port][/path]
    std::string failover_uri;               // empty: none
    std::vector<std::string> issuer_files;  // PEM: the CAs a hub's certificate must come from
    std::string certificate_file;           // PEM: our operational certificate (and chain)
    std::string private_key_file;           // PEM: its key
    ScIdentity identity;
    ScTimings timings;
};

// The 6-octet network-layer address of a VMAC.
Address sc_vmac_address(const ScVmac& vmac);

class ScLink final : public Datalink {
  public:
    using Diagnostics = std::function<void(std::string_view)>;

    // Checks the URIs, reads the certificates and key and starts the I/O thread, which
    // connects to the primary hub at once. nullptr with a one-line `error` when anything
    // is unusable. The diagnostics are told on the thread that calls receive() or
    // maintain(), never on the I/O thread.
    static std::unique_ptr<ScLink> open(const ScLinkConfig& config, Diagnostics diagnostics,
                                        std::string& error);
    // Disconnects from the hub (briefly waiting for its answer) and joins the I/O thread.
    ~ScLink() override;
    ScLink(const ScLink&) = delete;
    ScLink& operator=(const ScLink&) = delete;

    // A 6-octet MAC: a unicast to that VMAC; no MAC, DNET 0xFFFF or the broadcast VMAC: a
    // broadcast. -1 with ENOTCONN while no hub is connected, ENOBUFS when the outbound
    // queue is full, EMSGSIZE when longer than the hub takes, EINVAL for another MAC.
    int send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) override;
    std::size_t receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                        Arrival& arrival) override;
    bool last_receive_had_datagram() const override { return last_had_datagram_; }
    Wake wait(std::chrono::milliseconds timeout, int signal_fd) override;
    Address my_address() const override;
    Address broadcast_address() const override;
    // The upkeep is telling what the I/O thread saw (hub changes) on the caller's thread.
    bool has_upkeep() const override { return true; }
    bool upkeep_due() const override;
    void maintain() override;

    bool connected() const;
    // Waits at most `timeout` until a hub is connected or the first round of attempts
    // (primary, then failover) has failed; true when connected.
    bool wait_first_outcome(std::chrono::milliseconds timeout);

    struct Io;  // the I/O thread and what it owns (sc_link.cpp)

  private:
    explicit ScLink(std::unique_ptr<Io> io);
    void flush_diagnostics();

    std::unique_ptr<Io> io_;
    Diagnostics diagnostics_;
    bool last_had_datagram_ = false;
};

}  // namespace bacstack
