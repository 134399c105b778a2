/*
 * Converts BACnet/IPv6 BVLC messages between datagram octets and the Bvlc6Message variant, one
 * alternative per function. decode_bvlc6 checks the type, function and length header, decode_body
 * reads that function's fields through a Reader, and any octets left after them are refused.
 * encode_bvlc6 first computes the size with bvlc6_size so the header's length is known before the
 * body is written, then writes the fields in the same order decode_body reads them. Function codes
 * without a known layout decode to Bvlc6Unknown with their raw payload, and the address helpers
 * convert between text and Bip6Address.
 */
#include "bacstack/bvlc6.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>

#include "bacstack/bytes.hpp"

namespace bacstack {

namespace {

// Merges lambdas into one visitor, so std::visit calls the lambda whose parameter matches the
// alternative held.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// The deduction guide lets Overloaded{...} be written with lambdas and no template arguments.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Reads one unsigned of kVmacSize octets and narrows it; fails when fewer octets remain.
bool read_vmac(Reader& r, Vmac& out) {
    std::uint64_t v;
    if (!r.read_uint(kVmacSize, v)) return false;
    out = static_cast<Vmac>(v);
    return true;
}

// 16 IP octets then a 2-octet port; out is written only after both reads succeed.
bool read_bip6(Reader& r, Bip6Address& out) {
    std::span<const std::uint8_t> ip;
    std::uint16_t port;
    if (!r.read_span(16, ip) || !r.read_u16(port)) return false;
    std::copy(ip.begin(), ip.end(), out.ip.begin());
    out.port = port;
    return true;
}

// Asserts v is at most kMaxVmac before writing it in kVmacSize octets.
void write_vmac(Writer& w, Vmac v) {
    assert(v <= kMaxVmac);
    w.uint(v, kVmacSize);
}

// Same layout read_bip6 expects: the 16 IP octets, then the port.
void write_bip6(Writer& w, const Bip6Address& a) {
    w.bytes(a.ip);
    w.u16(a.port);
}

// Codes up to DeleteForeignDeviceTableEntry, plus DistributeBroadcastToNetwork; only the assert in
// encode_bvlc6 calls it, so with asserts compiled out it is unused and [[maybe_unused]] keeps the
// build quiet.
[[maybe_unused]] bool is_known_function(std::uint8_t f) {
    return f <= static_cast<std::uint8_t>(Bvlc6Function::DeleteForeignDeviceTableEntry) ||
           f == static_cast<std::uint8_t>(Bvlc6Function::DistributeBroadcastToNetwork);
}

// The fields after the header, per function; Truncated when they run out.
Bvlc6Status decode_body(std::uint8_t function, Reader& r, Bvlc6Message& out) {
    // Takes every remaining octet as the NPDU and moves the reader past them, so the empty() check
    // in decode_bvlc6 passes for NPDU-carrying functions.
    auto npdu = [&r] {
        const auto rest = r.rest();
        r.skip(rest.size());
        return std::vector<std::uint8_t>(rest.begin(), rest.end());
    };
    constexpr auto kTruncated = Bvlc6Status::Truncated;
    // Each case reads its fixed fields in order and returns Truncated when one runs out; only
    // NPDU-carrying functions and Bvlc6Unknown take the rest, so octets after a fixed layout are
    // left for decode_bvlc6 to refuse.
    switch (static_cast<Bvlc6Function>(function)) {
        case Bvlc6Function::Result: {
            Bvlc6Result m;
            if (!read_vmac(r, m.source) || !r.read_u16(m.result_code)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::OriginalUnicastNpdu: {
            Bvlc6OriginalUnicastNpdu m;
            if (!read_vmac(r, m.source) || !read_vmac(r, m.destination)) return kTruncated;
            m.npdu = npdu();
            out = std::move(m);
            break;
        }
        case Bvlc6Function::OriginalBroadcastNpdu: {
            Bvlc6OriginalBroadcastNpdu m;
            if (!read_vmac(r, m.source)) return kTruncated;
            m.npdu = npdu();
            out = std::move(m);
            break;
        }
        case Bvlc6Function::AddressResolution: {
            Bvlc6AddressResolution m;
            if (!read_vmac(r, m.source) || !read_vmac(r, m.target)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::ForwardedAddressResolution: {
            Bvlc6ForwardedAddressResolution m;
            // Carries the original source's address too, so the target can answer that node
            // directly.
            if (!read_vmac(r, m.original_source) || !read_vmac(r, m.target) ||
                !read_bip6(r, m.original_source_address))
                return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::AddressResolutionAck: {
            Bvlc6AddressResolutionAck m;
            if (!read_vmac(r, m.source) || !read_vmac(r, m.destination)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::VirtualAddressResolution: {
            Bvlc6VirtualAddressResolution m;
            if (!read_vmac(r, m.source)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::VirtualAddressResolutionAck: {
            Bvlc6VirtualAddressResolutionAck m;
            if (!read_vmac(r, m.source) || !read_vmac(r, m.destination)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::ForwardedNpdu: {
            Bvlc6ForwardedNpdu m;
            if (!read_vmac(r, m.original_source) || !read_bip6(r, m.original_source_address))
                return kTruncated;
            m.npdu = npdu();
            out = std::move(m);
            break;
        }
        case Bvlc6Function::RegisterForeignDevice: {
            Bvlc6RegisterForeignDevice m;
            if (!read_vmac(r, m.source) || !r.read_u16(m.time_to_live_s)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::DeleteForeignDeviceTableEntry: {
            Bvlc6DeleteForeignDeviceTableEntry m;
            if (!read_vmac(r, m.source) || !read_bip6(r, m.entry)) return kTruncated;
            out = m;
            break;
        }
        case Bvlc6Function::DistributeBroadcastToNetwork: {
            Bvlc6DistributeBroadcastToNetwork m;
            if (!read_vmac(r, m.original_source)) return kTruncated;
            m.npdu = npdu();
            out = std::move(m);
            break;
        }
        // Any other code keeps its function value and all remaining octets as Bvlc6Unknown, so
        // decoding still succeeds.
        default: {
            Bvlc6Unknown m;
            m.function = function;
            m.payload = npdu();
            out = std::move(m);
            break;
        }
    }
    return Bvlc6Status::Ok;
}

}  // namespace

// Formats as [ip]:port; if inet_ntop fails the IP part is empty, giving []:port.
std::string to_string(const Bip6Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, address.ip.data(), text, sizeof text)) text[0] = '\0';
    return "[" + std::string(text) + "]:" + std::to_string(address.port);
}

// inet_pton returns 1 only on success; any spelling of one address yields the same 16 octets, so
// ff05::bac0 and FF05:0:0:0:0:0:0:BAC0 compare equal afterwards.
std::optional<Bip6Address> bip6_address(const std::string& ipv6, std::uint16_t port) {
    Bip6Address a;
    if (inet_pton(AF_INET6, ipv6.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.port = port;
    return a;
}

const char* to_string(Bvlc6Status status) {
    switch (status) {
        case Bvlc6Status::Ok:
            return "ok";
        case Bvlc6Status::Short:
            return "shorter than the BVLC header";
        case Bvlc6Status::NotBip6:
            return "not BACnet/IPv6";
        case Bvlc6Status::LengthMismatch:
            return "BVLC length differs from the datagram";
        case Bvlc6Status::TooLong:
            return "longer than the largest BVLC message";
        case Bvlc6Status::Truncated:
            return "truncated";
        case Bvlc6Status::ExtraOctets:
            return "octets after the last field";
    }
    return "?";
}

// Maps each alternative back to its function code; Bvlc6Unknown returns the code it was decoded
// with, so encoding it again writes that code.
std::uint8_t bvlc6_function(const Bvlc6Message& message) {
    auto code = [](Bvlc6Function f) { return static_cast<std::uint8_t>(f); };
    return std::visit(
        Overloaded{
            [&](const Bvlc6Result&) { return code(Bvlc6Function::Result); },
            [&](const Bvlc6OriginalUnicastNpdu&) {
                return code(Bvlc6Function::OriginalUnicastNpdu);
            },
            [&](const Bvlc6OriginalBroadcastNpdu&) {
                return code(Bvlc6Function::OriginalBroadcastNpdu);
            },
            [&](const Bvlc6AddressResolution&) { return code(Bvlc6Function::AddressResolution); },
            [&](const Bvlc6ForwardedAddressResolution&) {
                return code(Bvlc6Function::ForwardedAddressResolution);
            },
            [&](const Bvlc6AddressResolutionAck&) {
                return code(Bvlc6Function::AddressResolutionAck);
            },
            [&](const Bvlc6VirtualAddressResolution&) {
                return code(Bvlc6Function::VirtualAddressResolution);
            },
            [&](const Bvlc6VirtualAddressResolutionAck&) {
                return code(Bvlc6Function::VirtualAddressResolutionAck);
            },
            [&](const Bvlc6ForwardedNpdu&) { return code(Bvlc6Function::ForwardedNpdu); },
            [&](const Bvlc6RegisterForeignDevice&) {
                return code(Bvlc6Function::RegisterForeignDevice);
            },
            [&](const Bvlc6DeleteForeignDeviceTableEntry&) {
                return code(Bvlc6Function::DeleteForeignDeviceTableEntry);
            },
            [&](const Bvlc6DistributeBroadcastToNetwork&) {
                return code(Bvlc6Function::DistributeBroadcastToNetwork);
            },
            [](const Bvlc6Unknown& m) { return m.function; },
        },
        message);
}

// out is assigned only when the result is Ok, so a failing decode leaves it unchanged.
Bvlc6Status decode_bvlc6(std::span<const std::uint8_t> datagram, Bvlc6Message& out) {
    Reader r(datagram);
    std::uint8_t type, function;
    std::uint16_t length;
    // Fewer octets than the type, function and length fields take is Short.
    if (!r.read_u8(type) || !r.read_u8(function) || !r.read_u16(length)) return Bvlc6Status::Short;
    if (type != kBvlcTypeBip6) return Bvlc6Status::NotBip6;
    // U.2: the length covers the whole message; a datagram that says otherwise was cut
    // short or carries something we cannot account for.
    if (length != datagram.size()) return Bvlc6Status::LengthMismatch;
    // Length is checked first: an oversize datagram whose length field matches is TooLong, while
    // one whose field differs is LengthMismatch.
    if (datagram.size() > kMaxBvlc6Message) return Bvlc6Status::TooLong;
    Bvlc6Message decoded;
    const Bvlc6Status status = decode_body(function, r, decoded);
    if (status != Bvlc6Status::Ok) return status;
    // Octets after a fixed layout are refused as ExtraOctets rather than ignored.
    if (!r.empty()) return Bvlc6Status::ExtraOctets;
    out = std::move(decoded);
    return Bvlc6Status::Ok;
}

// Header plus fixed fields plus any NPDU or payload; an Address-Resolution, for example, is h plus
// 6 octets for its two 3-octet VMACs.
std::size_t bvlc6_size(const Bvlc6Message& message) {
    constexpr std::size_t h = kBvlc6Header, v = kVmacSize, a = kBip6AddressSize;
    return std::visit(
        Overloaded{
            [&](const Bvlc6Result&) { return h + v + 2; },
            [&](const Bvlc6OriginalUnicastNpdu& m) { return h + 2 * v + m.npdu.size(); },
            [&](const Bvlc6OriginalBroadcastNpdu& m) { return h + v + m.npdu.size(); },
            [&](const Bvlc6AddressResolution&) { return h + 2 * v; },
            [&](const Bvlc6ForwardedAddressResolution&) { return h + 2 * v + a; },
            [&](const Bvlc6AddressResolutionAck&) { return h + 2 * v; },
            [&](const Bvlc6VirtualAddressResolution&) { return h + v; },
            [&](const Bvlc6VirtualAddressResolutionAck&) { return h + 2 * v; },
            [&](const Bvlc6ForwardedNpdu& m) { return h + v + a + m.npdu.size(); },
            [&](const Bvlc6RegisterForeignDevice&) { return h + v + 2; },
            [&](const Bvlc6DeleteForeignDeviceTableEntry&) { return h + v + a; },
            [&](const Bvlc6DistributeBroadcastToNetwork& m) { return h + v + m.npdu.size(); },
            [&](const Bvlc6Unknown& m) { return h + m.payload.size(); },
        },
        message);
}

// Appends to `out` rather than replacing it; when the size exceeds kMaxBvlc6Message it returns
// false before writing anything.
bool encode_bvlc6(const Bvlc6Message& message, std::vector<std::uint8_t>& out) {
    const std::size_t size = bvlc6_size(message);
    if (size > kMaxBvlc6Message) return false;
    const std::uint8_t function = bvlc6_function(message);
    // A Bvlc6Unknown must not carry a known function code, since its raw payload would not follow
    // that function's layout.
    assert(!std::holds_alternative<Bvlc6Unknown>(message) || !is_known_function(function));
    out.reserve(out.size() + size);
    Writer w(out);
    w.u8(kBvlcTypeBip6);
    w.u8(function);
    // The length field is the full message size, header included, as decode_bvlc6 compares it with
    // the datagram size.
    w.u16(static_cast<std::uint16_t>(size));
    // Fields go out in the order decode_body reads them; changing one side needs the same change
    // on the other and in bvlc6_size.
    std::visit(Overloaded{
                   [&](const Bvlc6Result& m) {
                       write_vmac(w, m.source);
                       w.u16(m.result_code);
                   },
                   [&](const Bvlc6OriginalUnicastNpdu& m) {
                       write_vmac(w, m.source);
                       write_vmac(w, m.destination);
                       w.bytes(m.npdu);
                   },
                   [&](const Bvlc6OriginalBroadcastNpdu& m) {
                       write_vmac(w, m.source);
                       w.bytes(m.npdu);
                   },
                   [&](const Bvlc6AddressResolution& m) {
                       write_vmac(w, m.source);
                       write_vmac(w, m.target);
                   },
                   [&](const Bvlc6ForwardedAddressResolution& m) {
                       write_vmac(w, m.original_source);
                       write_vmac(w, m.target);
                       write_bip6(w, m.original_source_address);
                   },
                   [&](const Bvlc6AddressResolutionAck& m) {
                       write_vmac(w, m.source);
                       write_vmac(w, m.destination);
                   },
                   [&](const Bvlc6VirtualAddressResolution& m) { write_vmac(w, m.source); },
                   [&](const Bvlc6VirtualAddressResolutionAck& m) {
                       write_vmac(w, m.source);
                       write_vmac(w, m.destination);
                   },
                   [&](const Bvlc6ForwardedNpdu& m) {
                       write_vmac(w, m.original_source);
                       write_bip6(w, m.original_source_address);
                       w.bytes(m.npdu);
                   },
                   [&](const Bvlc6RegisterForeignDevice& m) {
                       write_vmac(w, m.source);
                       w.u16(m.time_to_live_s);
                   },
                   [&](const Bvlc6DeleteForeignDeviceTableEntry& m) {
                       write_vmac(w, m.source);
                       write_bip6(w, m.entry);
                   },
                   [&](const Bvlc6DistributeBroadcastToNetwork& m) {
                       write_vmac(w, m.original_source);
                       w.bytes(m.npdu);
                   },
                   [&](const Bvlc6Unknown& m) { w.bytes(m.payload); },
               },
               message);
    // Always true once the size check has passed.
    return true;
}

}  // namespace bacstack
