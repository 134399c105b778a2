// BVLC-SC messages of a BACnet Secure Connect node (Annex AB): the header with its VMACs
// and header options, and the payload of every function, to and from wire octets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bacstack {

// AB.2.1: BVLC-SC functions.
enum class ScFunction : std::uint8_t {
    Result = 0x00,                     // AB.2.4
    EncapsulatedNpdu = 0x01,           // AB.2.5
    AddressResolution = 0x02,          // AB.2.6
    AddressResolutionAck = 0x03,       // AB.2.7
    Advertisement = 0x04,              // AB.2.8
    AdvertisementSolicitation = 0x05,  // AB.2.9
    ConnectRequest = 0x06,             // AB.2.10
    ConnectAccept = 0x07,              // AB.2.11
    DisconnectRequest = 0x08,          // AB.2.12
    DisconnectAck = 0x09,              // AB.2.13
    HeartbeatRequest = 0x0A,           // AB.2.14
    HeartbeatAck = 0x0B,               // AB.2.15
    ProprietaryMessage = 0x0C,         // AB.2.16
};

// AB.2.1: function, control flags and message id come first in every message.
inline constexpr std::size_t kScFixedHeader = 4;
// AB.2.2: control flags; bits 7..4 are reserved and zero.
inline constexpr std::uint8_t kScControlOriginatingVmac = 0x08;
inline constexpr std::uint8_t kScControlDestinationVmac = 0x04;
inline constexpr std::uint8_t kScControlDestinationOptions = 0x02;
inline constexpr std::uint8_t kScControlDataOptions = 0x01;
inline constexpr std::uint8_t kScControlReserved = 0xF0;

// AB.1.5: a VMAC is 6 octets, all ones being the Local Broadcast VMAC; a device UUID is 16.
inline constexpr std::size_t kScVmacLength = 6;
inline constexpr std::size_t kScUuidLength = 16;
using ScVmac = std::array<std::uint8_t, kScVmacLength>;
using ScUuid = std::array<std::uint8_t, kScUuidLength>;
inline constexpr ScVmac kScBroadcastVmac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// AB.2.3: header option marker.
inline constexpr std::uint8_t kScOptionMoreFollows = 0x80;
inline constexpr std::uint8_t kScOptionMustUnderstand = 0x40;
inline constexpr std::uint8_t kScOptionHasData = 0x20;
inline constexpr std::uint8_t kScOptionTypeMask = 0x1F;
// AB.2.3: option types this codec gives a shape to; others stay opaque.
inline constexpr std::uint8_t kScOptionSecurePath = 1;
inline constexpr std::uint8_t kScOptionProprietary = 31;
// AB.2.3: a proprietary option's data starts with vendor id (2) and type (1).
inline constexpr std::size_t kScProprietaryOptionHead = 3;

// Options taken per list (destination, data) before a message is refused: a bound on the
// work and memory one message can cost, well above what any option defined needs.
inline constexpr std::size_t kScMaxHeaderOptions = 32;
// AB.2.10: the largest message a peer can announce to accept (a 2-octet field); nothing
// longer is decoded or encoded.
inline constexpr std::size_t kScMaxBvlcLength = 0xFFFF;
// Annex AB: the smallest max BVLC length and max NPDU length a node must accept; a peer's
// figures are never taken below these.
inline constexpr std::uint16_t kScMinMaxBvlcLength = 1600;
inline constexpr std::uint16_t kScMinMaxNpduLength = 1497;

// AB.2.4: BVLC-Result codes.
inline constexpr std::uint8_t kScResultAck = 0x00;
inline constexpr std::uint8_t kScResultNak = 0x01;
// AB.2.8: Advertisement hub connection status and direct-connection support.
enum class ScHubStatus : std::uint8_t { None = 0, Primary = 1, Failover = 2 };
inline constexpr std::uint8_t kScMaxHubStatus = 2;

// One header option. Secure Path carries no data; a proprietary option carries vendor id,
// type and data; any other type keeps its flag and data as they came.
struct ScOption {
    std::uint8_t type = 0;  // 5 bits
    bool must_understand = false;
    bool has_data = false;              // always true for proprietary, false for Secure Path
    std::uint16_t vendor_id = 0;        // proprietary only
    std::uint8_t proprietary_type = 0;  // proprietary only
    std::vector<std::uint8_t> data;     // after vendor id and type for proprietary
    bool operator==(const ScOption&) const = default;
};

// AB.2.4: ACK, or NAK with the marker of the option at fault (0 for none), error class and
// code (taken as numbers, whatever their order on the wire) and UTF-8 details.
struct ScResult {
    std::uint8_t for_function = 0;  // raw: a NAK may answer a function we do not know
    bool nak = false;
    std::uint8_t error_header_marker = 0;
    std::uint16_t error_class = 0;
    std::uint16_t error_code = 0;
    std::string details;
    bool operator==(const ScResult&) const = default;
};

struct ScNpdu {  // AB.2.5
    std::vector<std::uint8_t> npdu;
    bool operator==(const ScNpdu&) const = default;
};

struct ScUris {  // AB.2.7: space separated on the wire
    std::vector<std::string> uris;
    bool operator==(const ScUris&) const = default;
};

struct ScAdvertisement {  // AB.2.8
    ScHubStatus hub_status = ScHubStatus::None;
    bool accepts_direct = false;
    std::uint16_t max_bvlc_length = 0;
    std::uint16_t max_npdu_length = 0;
    bool operator==(const ScAdvertisement&) const = default;
};

struct ScConnect {  // AB.2.10 / AB.2.11, as read from the wire
    ScVmac vmac{};
    ScUuid uuid{};
    std::uint16_t max_bvlc_length = 0;
    std::uint16_t max_npdu_length = 0;
    bool operator==(const ScConnect&) const = default;
};

struct ScProprietary {  // AB.2.16
    std::uint16_t vendor_id = 0;
    std::uint8_t proprietary_function = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const ScProprietary&) const = default;
};

// Address-Resolution, Advertisement-Solicitation, Disconnect-Request/ACK and
// Heartbeat-Request/ACK have no payload (std::monostate).
using ScPayload = std::variant<std::monostate, ScResult, ScNpdu, ScUris, ScAdvertisement, ScConnect,
                               ScProprietary>;

struct ScMessage {
    ScFunction function = ScFunction::HeartbeatRequest;
    std::array<std::uint8_t, 2> message_id{};  // opaque: echoed and compared as octets
    std::optional<ScVmac> originating;
    std::optional<ScVmac> destination;
    std::vector<ScOption> destination_options;
    std::vector<ScOption> data_options;  // Encapsulated-NPDU only
    ScPayload payload;
    bool operator==(const ScMessage&) const = default;
};

// Why a message was refused; each maps to the NAK error code of AB.3.
enum class ScDecodeStatus : std::uint8_t {
    Ok,
    TooShort,                // under the 4 fixed octets: answered by silence
    TooLong,                 // over kScMaxBvlcLength
    MessageIncomplete,       // a field runs past the end
    UnknownFunction,         //
    HeaderEncodingError,     // malformed option
    TooManyOptions,          // over kScMaxHeaderOptions in one list
    PayloadExpected,         // a required payload is missing altogether
    ParameterOutOfRange,     // reserved flag set, value outside its range
    InconsistentParameters,  // VMAC or data options on a function that has none
    UnexpectedData,          // octets after a fixed-size payload
};

// Reads one whole message. On failure `out` is untouched.
ScDecodeStatus decode_sc_message(std::span<const std::uint8_t> in, ScMessage& out);

// Appends the message to `out` in standard (big-endian) order. False, with `out`
// untouched, when the message cannot be put on the wire: a payload that does not belong
// to its function, VMACs or data options where the function has none, an option that
// does not fit its type or its 2-octet length, too many options, or over kScMaxBvlcLength.
bool encode_sc_message(const ScMessage& message, std::vector<std::uint8_t>& out);

// The NAK error code (error class COMMUNICATION) for a refused message; 0 for Ok/TooShort.
std::uint16_t sc_nak_error_code(ScDecodeStatus status);
std::string_view sc_decode_status_name(ScDecodeStatus status);
std::string_view sc_function_name(ScFunction function);

// AB.2.3: the marker of the first destination option flagged Must Understand, as it was
// on the wire, which this node understands none of; the caller NAKs a unicast message
// with HEADER_NOT_UNDERSTOOD and that marker, and drops a broadcast one.
std::optional<std::uint8_t> sc_option_not_understood(const ScMessage& message);

// Max BVLC and NPDU lengths to use towards a peer: the peer's figures from its
// Connect-Request/Accept raised to the minimums every node accepts, then never above
// ours. A figure sent byte-swapped (1500 as 0xDC05) thus cannot raise ours.
struct ScSizes {
    std::uint16_t max_bvlc_length = 0;
    std::uint16_t max_npdu_length = 0;
    bool operator==(const ScSizes&) const = default;
};
ScSizes clamp_peer_sizes(const ScConnect& peer, ScSizes ours);

// A NAK's class and code as meant: when the class is no defined class but its octets
// swapped are, both were sent little-endian (07 00 97 00 means 7/151) and are swapped.
struct ScError {
    std::uint16_t error_class = 0;
    std::uint16_t error_code = 0;
    bool operator==(const ScError&) const = default;
};
ScError sc_result_error(const ScResult& result);

// One line for logs.
std::string describe(const ScMessage& message);

}  // namespace bacstack
