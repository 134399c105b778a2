// BACnet/IPv6 virtual link control (Annex U.2): the B/IPv6 address, the VMAC and one
// value type per BVLC function, with a decoder that checks every length and an encoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bacstack/limits.hpp"

namespace bacstack {

// U.2: BVLC type of BACnet/IPv6 and the 4-octet header (type, function, length).
inline constexpr std::uint8_t kBvlcTypeBip6 = 0x82;
inline constexpr std::size_t kBvlc6Header = 4;
// U.1: the default UDP port, 0xBAC0.
inline constexpr std::uint16_t kBip6DefaultPort = 47808;
// U.2: a B/IPv6 address is the IPv6 address (16 octets) followed by the port (2).
inline constexpr std::size_t kBip6AddressSize = 18;
// H.7.2 / U.2: a VMAC is 3 octets on the wire.
inline constexpr std::size_t kVmacSize = 3;
inline constexpr std::uint32_t kMaxVmac = 0xFFFFFF;
// U.2.9: the longest header, Forwarded-NPDU: BVLC header, VMAC, B/IPv6 address.
inline constexpr std::size_t kBvlc6ForwardedNpduHeader =
    kBvlc6Header + kVmacSize + kBip6AddressSize;
// Annex U / 6.2: the largest NPDU, an unsegmented 1476-octet APDU with the longest NPCI.
inline constexpr std::size_t kMaxBip6Npdu = kMaxApdu + kMaxNpci;
// The largest BVLC message we accept or build: the longest header with the largest NPDU.
inline constexpr std::size_t kMaxBvlc6Message = kBvlc6ForwardedNpduHeader + kMaxBip6Npdu;

// U.2: the functions. 0x0B (Secure-BVLL, U.2.12) was withdrawn and decodes as unknown.
enum class Bvlc6Function : std::uint8_t {
    Result = 0x00,                         // U.2.1
    OriginalUnicastNpdu = 0x01,            // U.2.2
    OriginalBroadcastNpdu = 0x02,          // U.2.3
    AddressResolution = 0x03,              // U.2.4
    ForwardedAddressResolution = 0x04,     // U.2.5
    AddressResolutionAck = 0x05,           // U.2.6
    VirtualAddressResolution = 0x06,       // U.2.7
    VirtualAddressResolutionAck = 0x07,    // U.2.8
    ForwardedNpdu = 0x08,                  // U.2.9
    RegisterForeignDevice = 0x09,          // U.2.10
    DeleteForeignDeviceTableEntry = 0x0A,  // U.2.11
    DistributeBroadcastToNetwork = 0x0C,   // U.2.13
};

// U.2.1.1: BVLC-Result codes.
inline constexpr std::uint16_t kBvlc6ResultSuccess = 0x0000;
inline constexpr std::uint16_t kBvlc6AddressResolutionNak = 0x0030;
inline constexpr std::uint16_t kBvlc6VirtualAddressResolutionNak = 0x0060;
inline constexpr std::uint16_t kBvlc6RegisterForeignDeviceNak = 0x0090;
inline constexpr std::uint16_t kBvlc6DeleteForeignDeviceTableEntryNak = 0x00A0;
inline constexpr std::uint16_t kBvlc6DistributeBroadcastToNetworkNak = 0x00C0;

// A 24-bit virtual MAC (H.7.2): the network layer's SADR/DADR of length 3.
using Vmac = std::uint32_t;

// An IPv6 address and UDP port: how B/IPv6 nodes are reached.
struct Bip6Address {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = kBip6DefaultPort;
    auto operator<=>(const Bip6Address&) const = default;
};
// "[fe80::1]:47808", the address in its RFC 5952 form.
std::string to_string(const Bip6Address& address);
// The address from IPv6 text (no brackets) and a port; nullopt when the text is no address.
std::optional<Bip6Address> bip6_address(const std::string& ipv6, std::uint16_t port);

struct Bvlc6Result {
    Vmac source = 0;
    std::uint16_t result_code = kBvlc6ResultSuccess;
    bool operator==(const Bvlc6Result&) const = default;
};
struct Bvlc6OriginalUnicastNpdu {
    Vmac source = 0;
    Vmac destination = 0;
    std::vector<std::uint8_t> npdu;
    bool operator==(const Bvlc6OriginalUnicastNpdu&) const = default;
};
struct Bvlc6OriginalBroadcastNpdu {
    Vmac source = 0;
    std::vector<std::uint8_t> npdu;
    bool operator==(const Bvlc6OriginalBroadcastNpdu&) const = default;
};
struct Bvlc6AddressResolution {
    Vmac source = 0;
    Vmac target = 0;
    bool operator==(const Bvlc6AddressResolution&) const = default;
};
struct Bvlc6ForwardedAddressResolution {
    Vmac original_source = 0;
    Vmac target = 0;
    Bip6Address original_source_address;
    bool operator==(const Bvlc6ForwardedAddressResolution&) const = default;
};
struct Bvlc6AddressResolutionAck {
    Vmac source = 0;
    Vmac destination = 0;
    bool operator==(const Bvlc6AddressResolutionAck&) const = default;
};
struct Bvlc6VirtualAddressResolution {
    Vmac source = 0;
    bool operator==(const Bvlc6VirtualAddressResolution&) const = default;
};
struct Bvlc6VirtualAddressResolutionAck {
    Vmac source = 0;
    Vmac destination = 0;
    bool operator==(const Bvlc6VirtualAddressResolutionAck&) const = default;
};
struct Bvlc6ForwardedNpdu {
    Vmac original_source = 0;
    Bip6Address original_source_address;
    std::vector<std::uint8_t> npdu;
    bool operator==(const Bvlc6ForwardedNpdu&) const = default;
};
struct Bvlc6RegisterForeignDevice {
    Vmac source = 0;
    std::uint16_t time_to_live_s = 0;
    bool operator==(const Bvlc6RegisterForeignDevice&) const = default;
};
struct Bvlc6DeleteForeignDeviceTableEntry {
    Vmac source = 0;
    Bip6Address entry;
    bool operator==(const Bvlc6DeleteForeignDeviceTableEntry&) const = default;
};
struct Bvlc6DistributeBroadcastToNetwork {
    Vmac original_source = 0;
    std::vector<std::uint8_t> npdu;
    bool operator==(const Bvlc6DistributeBroadcastToNetwork&) const = default;
};
// A well-framed message of a function we do not know (0x0B, 0x0D..0xFF): kept whole so
// the caller can ignore it; it is not malformed.
struct Bvlc6Unknown {
    std::uint8_t function = 0x0B;
    std::vector<std::uint8_t> payload;  // the octets after the header
    bool operator==(const Bvlc6Unknown&) const = default;
};

using Bvlc6Message =
    std::variant<Bvlc6Result, Bvlc6OriginalUnicastNpdu, Bvlc6OriginalBroadcastNpdu,
                 Bvlc6AddressResolution, Bvlc6ForwardedAddressResolution, Bvlc6AddressResolutionAck,
                 Bvlc6VirtualAddressResolution, Bvlc6VirtualAddressResolutionAck,
                 Bvlc6ForwardedNpdu, Bvlc6RegisterForeignDevice, Bvlc6DeleteForeignDeviceTableEntry,
                 Bvlc6DistributeBroadcastToNetwork, Bvlc6Unknown>;

enum class Bvlc6Status : std::uint8_t {
    Ok,
    Short,           // fewer octets than the BVLC header
    NotBip6,         // the first octet is not 0x82
    LengthMismatch,  // the length field differs from the datagram's size
    TooLong,         // longer than kMaxBvlc6Message
    Truncated,       // ends inside the function's fixed fields
    ExtraOctets,     // a fixed-size function followed by more octets
};
const char* to_string(Bvlc6Status status);

// The function octet of a message (for Bvlc6Unknown, the octet it arrived with).
std::uint8_t bvlc6_function(const Bvlc6Message& message);

// Decodes one datagram. On anything but Ok, `out` is left as it was.
Bvlc6Status decode_bvlc6(std::span<const std::uint8_t> datagram, Bvlc6Message& out);

// Octets the encoding of `message` takes, header included.
std::size_t bvlc6_size(const Bvlc6Message& message);
// Appends the encoding to `out`. False, and `out` unchanged, when it would be longer than
// kMaxBvlc6Message. A VMAC wider than 24 bits, or a Bvlc6Unknown carrying a known
// function, is the caller's mistake (asserted).
bool encode_bvlc6(const Bvlc6Message& message, std::vector<std::uint8_t>& out);

}  // namespace bacstack
