// Data-link settings from the environment (BACNET_DATALINK, BACNET_IFACE, BACNET_IP_PORT,
// BACNET_IP_BROADCAST_BIND_ADDR, BACNET_APDU_TIMEOUT, BACNET_APDU_RETRIES,
// BACNET_INVOKE_ID, BACNET_BBMD_ADDRESS, BACNET_BBMD_PORT, BACNET_BBMD_TIMETOLIVE), read
// the way the field tools read them: C numbers in any base. A value that is not a whole
// number, does not fit its setting, or is not a dotted address is refused, never cut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bacstack {

// Annex J.1: the BACnet/IP UDP port, 0xBAC0.
inline constexpr std::uint16_t kDefaultBipPort = 47808;
// Time to live asked for in Register-Foreign-Device when BACNET_BBMD_TIMETOLIVE is unset.
inline constexpr std::uint16_t kDefaultBbmdTimeToLive = 60;

// Which data link BACNET_DATALINK names.
enum class DatalinkKind : std::uint8_t {
    Bip,   // "bip" or unset: BACnet/IP (Annex J)
    Bip6,  // "bip6": BACnet/IPv6 (Annex U)
    Sc,    // "bsc": BACnet Secure Connect, as a node of a hub (Annex AB)
};

struct LinkSettings {
    DatalinkKind kind = DatalinkKind::Bip;
    std::string iface;  // empty: the interface of the default route
    std::uint16_t port = kDefaultBipPort;
    std::optional<std::uint32_t> broadcast_bind;  // host order; unset: the subnet broadcast
    std::uint16_t apdu_timeout = 3000;
    std::uint8_t apdu_retries = 3;
    std::uint8_t first_invoke_id = 1;
    // Foreign-device registration: the BBMD's host name or dotted address; empty: none
    // (the link then behaves as a plain node).
    std::string bbmd_address;
    std::uint16_t bbmd_port = kDefaultBipPort;
    std::uint16_t bbmd_time_to_live = kDefaultBbmdTimeToLive;  // seconds
};

using Getenv = std::function<const char*(const char*)>;

// A numeric variable read as the others are: unset or empty leaves `out` as it is; otherwise
// the whole text must be one C integer (decimal, 0x hexadecimal, leading-0 octal) within
// [min, max], else false with a message naming the variable, its value and why.
bool read_number_variable(const Getenv& getenv, const char* name, long min, long max, long& out,
                          std::string& error);

// False with a message when BACNET_DATALINK names anything but "bip", "bip6" or "bsc" (the
// secure-connect variables are read by the link that uses them), or when a value is
// refused (the message names the variable, its value and the reason); `out` is then untouched.
bool read_link_environment(const Getenv& getenv, LinkSettings& out, std::string& error);

}  // namespace bacstack
