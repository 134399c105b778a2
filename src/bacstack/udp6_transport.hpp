// BACnet/IPv6 over a real UDP socket: bound to the link's port on one interface, a member of
// the group FF05::BAC0 (FF02::BAC0 for link-local scope). It sees unicasts to our own
// address and multicasts to the group, tells them apart by the datagram's destination, and
// drops what we sent ourselves when it loops back.
#pragma once

#include <memory>
#include <string>

#include "bacstack/socket_calls.hpp"
#include "bacstack/transport6.hpp"
#include "support/unique_fd.hpp"

namespace bacstack {

// Annex U.4: the multicast scopes of the group FF0X::BAC0.
enum class Bip6Scope : std::uint8_t {
    LinkLocal = 0x2,
    Site = 0x5,
};
// FF0X::BAC0 for the scope, at `port`.
Bip6Address bip6_group(Bip6Scope scope, std::uint16_t port);

class Udp6Transport final : public Transport6 {
  public:
    struct Options {
        std::string iface;  // the interface (joins the group there, SO_BINDTODEVICE best effort)
        Bip6Address own;    // our address and port: the source of everything sent
        Bip6Scope scope = Bip6Scope::Site;
        int hop_limit = 1;       // of multicasts; raise it to cross routers
        bool join_group = true;  // false: unicast only (no multicast broadcasts received)
    };
    // nullptr and `error` ("join ff05::bac0 on eth0: No such device") on failure.
    static std::unique_ptr<Udp6Transport> open(const Options& options, SocketCalls& calls,
                                               std::string& error);

    long send_to(const Bip6Address& to, std::span<const std::uint8_t> datagram) override;
    Received6 receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override;
    Wake wait(std::chrono::milliseconds timeout, int signal_fd) override;
    Bip6Address group() const override { return group_; }
    Bip6Address own() const override { return own_; }

  private:
    Udp6Transport(SocketCalls& calls, support::UniqueFd socket, const Options& options,
                  unsigned ifindex)
        : calls_(calls),
          socket_(std::move(socket)),
          own_(options.own),
          group_(bip6_group(options.scope, options.own.port)),
          ifindex_(ifindex) {}

    SocketCalls& calls_;
    support::UniqueFd socket_;
    Bip6Address own_;
    Bip6Address group_;
    unsigned ifindex_ = 0;
};

}  // namespace bacstack
