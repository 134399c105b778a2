// Which IPv6 address of an interface the BACnet/IPv6 data link speaks from, chosen from the
// kernel's list of addresses (/proc/net/if_inet6): a global or unique-local one when the
// interface has one, else its link-local address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace bacstack {

inline constexpr const char* kIpv6AddressTable = "/proc/thread-self/net/if_inet6";

struct Ipv6InterfaceAddress {
    std::array<std::uint8_t, 16> ip{};
    unsigned ifindex = 0;
    bool link_local = false;
};

// From the text of the address table: the usable address of `iface` (not tentative, not
// failed duplicate detection, not deprecated), a global or unique-local one first and among
// those a stable one before a temporary one, else the link-local one. False with `reason`
// when the interface has none.
bool choose_ipv6_address(std::string_view table, const std::string& iface,
                         Ipv6InterfaceAddress& out, std::string& reason);

// The same from the table file; `reason` also tells when the file cannot be read.
bool interface_ipv6_address(const std::string& iface, Ipv6InterfaceAddress& out,
                            std::string& reason, const std::string& table_path = kIpv6AddressTable);

}  // namespace bacstack
