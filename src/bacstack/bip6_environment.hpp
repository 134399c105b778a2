// The variables only the BACnet/IPv6 data link reads: its UDP port (BACNET_BIP6_PORT) and
// the scope of its multicast group (BACNET_BIP6_BROADCAST, FF05::BAC0 or FF02::BAC0).
#pragma once

#include <cstdint>
#include <string>

#include "bacstack/bvlc6.hpp"
#include "bacstack/environment.hpp"
#include "bacstack/udp6_transport.hpp"

namespace bacstack {

struct Bip6Settings {
    std::uint16_t port = kBip6DefaultPort;
    Bip6Scope scope = Bip6Scope::Site;
};

// False with a one-line message naming the variable, its value and why it is refused; `out`
// is then untouched. The group must be FF05::BAC0 (site) or FF02::BAC0 (link-local), in any
// spelling of those addresses.
bool read_bip6_environment(const Getenv& getenv, Bip6Settings& out, std::string& error);

}  // namespace bacstack
