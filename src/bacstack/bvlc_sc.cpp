/*
 * Decodes and encodes BACnet/SC BVLC messages, and formats them for logs. decode_sc_message checks
 * the overall size, reads the function, control octet and 2-octet message id, then the optional
 * VMACs and option lists that the control flags announce. It then checks that header against the
 * per-function FunctionRule from rule_for and hands the remaining octets to read_payload, which
 * fills the ScPayload alternative. encode_sc_message runs the same rules in reverse: options_size
 * and payload_size must accept every part and the total must fit before a single octet is
 * appended, then Writer emits the parts in wire order. The remaining functions map decode statuses
 * to NAK codes, name statuses and functions, clamp negotiated sizes and read Result errors.
 */
#include "bacstack/bvlc_sc.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "bacstack/bytes.hpp"
#include "bacstack/names.hpp"
#include "bacstack/protocol_numbers.hpp"

namespace bacstack {

namespace {

// AB.2.4: ACK is function and result code; a NAK adds marker, class (2) and code (2).
constexpr std::size_t kScResultAckLength = 2;
// 7 = for-function (1) + result code (1) + error header marker (1) + error class (2) + error code
// (2); the details text follows with no length of its own.
constexpr std::size_t kScResultNakHead = 7;
// AB.2.8: hub status, accepts direct, max BVLC (2), max NPDU (2).
constexpr std::size_t kScAdvertisementLength = 6;
// AB.2.10: VMAC, device UUID, max BVLC (2), max NPDU (2).
constexpr std::size_t kScConnectLength = kScVmacLength + kScUuidLength + 4;
// AB.2.16: vendor id (2) and proprietary function (1) before the data.
constexpr std::size_t kScProprietaryHead = 3;
// AB.2.3: an option's data length is a 2-octet field.
constexpr std::size_t kScMaxOptionData = 0xFFFF;
// Clause 18: error classes are defined from 0 (device) to 7 (communication).
constexpr std::uint16_t kMaxDefinedErrorClass = error_class::communication;

// What each function may carry in its header (AB.2.4-AB.2.16) and its payload's shape.
struct FunctionRule {
    // False only from rule_for's fallback; decode then reports UnknownFunction and encode refuses.
    bool known = false;
    // Whether the originating and destination VMACs may appear; connect, disconnect and heartbeat
    // messages must carry neither.
    bool vmacs = false;
    // Data options are allowed only for Encapsulated-NPDU; destination options are allowed for
    // every function.
    bool data_options = false;
    // Must equal ScPayload::index() of what read_payload stores for the function, e.g. 1 for
    // Result's ScResult and 0 for an empty payload; encode_sc_message compares the two.
    std::size_t payload_index = 0;  // alternative of ScPayload
};

// Casts the raw octet to ScFunction, so an octet with no matching case falls through the switch to
// the all-false rule.
FunctionRule rule_for(std::uint8_t function) {
    switch (static_cast<ScFunction>(function)) {
        case ScFunction::Result:
            return {true, true, false, 1};
        case ScFunction::EncapsulatedNpdu:
            return {true, true, true, 2};
        case ScFunction::AddressResolution:
            return {true, true, false, 0};
        case ScFunction::AddressResolutionAck:
            return {true, true, false, 3};
        case ScFunction::Advertisement:
            return {true, true, false, 4};
        case ScFunction::AdvertisementSolicitation:
            return {true, true, false, 0};
        case ScFunction::ConnectRequest:
        case ScFunction::ConnectAccept:
            return {true, false, false, 5};
        case ScFunction::DisconnectRequest:
        case ScFunction::DisconnectAck:
        case ScFunction::HeartbeatRequest:
        case ScFunction::HeartbeatAck:
            return {true, false, false, 0};
        case ScFunction::ProprietaryMessage:
            return {true, true, false, 6};
    }
    return {};
}

// Reads a chain of header options until a marker lacks the more-follows bit. The list is built in
// a local, so `out` keeps its old contents on any failure.
ScDecodeStatus read_options(Reader& in, std::vector<ScOption>& out) {
    std::vector<ScOption> options;
    // Starting with more-follows set makes the loop read at least one option.
    std::uint8_t marker = kScOptionMoreFollows;
    while (marker & kScOptionMoreFollows) {
        // The count is checked before the next marker is read. A list of exactly
        // kScMaxHeaderOptions whose last marker ends the chain is accepted, but one more marker is
        // refused.
        if (options.size() == kScMaxHeaderOptions) return ScDecodeStatus::TooManyOptions;
        if (!in.read_u8(marker)) return ScDecodeStatus::MessageIncomplete;
        ScOption o;
        o.type = marker & kScOptionTypeMask;
        o.must_understand = (marker & kScOptionMustUnderstand) != 0;
        o.has_data = (marker & kScOptionHasData) != 0;
        std::span<const std::uint8_t> data;
        if (o.has_data) {
            std::uint16_t length = 0;
            // The 2-octet length must be followed by that many octets; running out in either place
            // is MessageIncomplete rather than an encoding error.
            if (!in.read_u16(length) || !in.read_span(length, data))
                return ScDecodeStatus::MessageIncomplete;
        }
        // A secure-path option is only a marker; a data length after it makes the header
        // malformed.
        if (o.type == kScOptionSecurePath) {
            if (o.has_data) return ScDecodeStatus::HeaderEncodingError;
        } else if (o.type == kScOptionProprietary) {
            // A proprietary option's data starts with vendor id (2) and type (1); fewer than 3
            // octets, or no data at all, is HeaderEncodingError.
            Reader head(data);
            std::span<const std::uint8_t> rest;
            if (!o.has_data || !head.read_u16(o.vendor_id) || !head.read_u8(o.proprietary_type) ||
                !head.read_span(head.remaining(), rest))
                return ScDecodeStatus::HeaderEncodingError;
            // Only the octets after that 3-octet head are stored; write_options adds the head back
            // when encoding.
            data = rest;
        }
        // Options of any other type keep their data as-is, or empty when the marker has no data
        // flag.
        o.data.assign(data.begin(), data.end());
        options.push_back(std::move(o));
    }
    out = std::move(options);
    return ScDecodeStatus::Ok;
}

// Payload of each shape; `in` holds exactly the payload.
ScDecodeStatus read_payload(ScFunction function, Reader in, ScPayload& out) {
    // Captured before any read, because the reads consume `in` and the empty-payload checks below
    // need the original state.
    const bool empty = in.empty();
    switch (function) {
        case ScFunction::Result: {
            ScResult r;
            std::uint8_t code = 0;
            // No octet at all means the payload is missing (PayloadExpected); a single octet is
            // MessageIncomplete.
            if (!in.read_u8(r.for_function)) return ScDecodeStatus::PayloadExpected;
            if (!in.read_u8(code)) return ScDecodeStatus::MessageIncomplete;
            if (code == kScResultAck) {
                // An ACK is exactly 2 octets; anything after the result code is UnexpectedData.
                if (!in.empty()) return ScDecodeStatus::UnexpectedData;
            } else if (code == kScResultNak) {
                r.nak = true;
                if (!in.read_u8(r.error_header_marker) || !in.read_u16(r.error_class) ||
                    !in.read_u16(r.error_code))
                    return ScDecodeStatus::MessageIncomplete;
                // Everything after the 5 NAK octets is kept as the details text without any check
                // of its content.
                const auto rest = in.rest();
                r.details.assign(rest.begin(), rest.end());
            } else {
                // A result code that is neither ACK nor NAK is ParameterOutOfRange.
                return ScDecodeStatus::ParameterOutOfRange;
            }
            out = std::move(r);
            return ScDecodeStatus::Ok;
        }
        case ScFunction::EncapsulatedNpdu: {
            if (empty) return ScDecodeStatus::PayloadExpected;
            const auto rest = in.rest();
            // Any non-empty payload is taken whole as the NPDU.
            out = ScNpdu{{rest.begin(), rest.end()}};
            return ScDecodeStatus::Ok;
        }
        // Splits on spaces and drops the empty pieces left by leading, trailing or repeated
        // spaces, e.g. "a  b " gives {"a","b"}. An empty payload is accepted and gives an empty
        // list.
        case ScFunction::AddressResolutionAck: {
            ScUris u;
            const auto rest = in.rest();
            const std::string text(rest.begin(), rest.end());
            std::size_t at = 0;
            while (at < text.size()) {
                // find returns npos when no space is left, so min cuts it to the text's end and
                // the last piece runs to there.
                const std::size_t end = std::min(text.find(' ', at), text.size());
                if (end > at) u.uris.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            out = std::move(u);
            return ScDecodeStatus::Ok;
        }
        case ScFunction::Advertisement: {
            if (empty) return ScDecodeStatus::PayloadExpected;
            ScAdvertisement a;
            std::uint8_t status = 0, direct = 0;
            // Length is checked before the field values, so a 5-octet advertisement with a bad
            // status is reported as MessageIncomplete, not out of range.
            if (!in.read_u8(status) || !in.read_u8(direct) || !in.read_u16(a.max_bvlc_length) ||
                !in.read_u16(a.max_npdu_length))
                return ScDecodeStatus::MessageIncomplete;
            if (!in.empty()) return ScDecodeStatus::UnexpectedData;
            // Accepts-direct must be exactly 0 or 1, and the hub status must be no higher than
            // kScMaxHubStatus.
            if (status > kScMaxHubStatus || direct > 1) return ScDecodeStatus::ParameterOutOfRange;
            a.hub_status = static_cast<ScHubStatus>(status);
            a.accepts_direct = direct == 1;
            out = a;
            return ScDecodeStatus::Ok;
        }
        case ScFunction::ConnectRequest:
        case ScFunction::ConnectAccept: {
            if (empty) return ScDecodeStatus::PayloadExpected;
            ScConnect c;
            std::span<const std::uint8_t> vmac, uuid;
            // The payload is VMAC, UUID and two 2-octet sizes, and its total length must match
            // exactly.
            if (!in.read_span(kScVmacLength, vmac) || !in.read_span(kScUuidLength, uuid) ||
                !in.read_u16(c.max_bvlc_length) || !in.read_u16(c.max_npdu_length))
                return ScDecodeStatus::MessageIncomplete;
            if (!in.empty()) return ScDecodeStatus::UnexpectedData;
            // Copied only after every read and the length check have passed, so the fixed arrays
            // are filled from complete spans.
            std::copy(vmac.begin(), vmac.end(), c.vmac.begin());
            std::copy(uuid.begin(), uuid.end(), c.uuid.begin());
            out = c;
            return ScDecodeStatus::Ok;
        }
        case ScFunction::ProprietaryMessage: {
            if (empty) return ScDecodeStatus::PayloadExpected;
            ScProprietary p;
            // Needs at least the 3-octet head; the data after it may be empty.
            if (!in.read_u16(p.vendor_id) || !in.read_u8(p.proprietary_function))
                return ScDecodeStatus::MessageIncomplete;
            const auto rest = in.rest();
            p.data.assign(rest.begin(), rest.end());
            out = std::move(p);
            return ScDecodeStatus::Ok;
        }
        case ScFunction::AddressResolution:
        case ScFunction::AdvertisementSolicitation:
        case ScFunction::DisconnectRequest:
        case ScFunction::DisconnectAck:
        case ScFunction::HeartbeatRequest:
        case ScFunction::HeartbeatAck:
            // These functions carry no payload, so any octet left after the header is
            // UnexpectedData.
            if (!empty) return ScDecodeStatus::UnexpectedData;
            out = std::monostate{};
            return ScDecodeStatus::Ok;
    }
    // decode_sc_message calls this only for functions that rule_for knows, and each of those has a
    // case above.
    return ScDecodeStatus::UnknownFunction;
}

// Octets of an option list on the wire, or nothing when a list cannot be encoded.
std::optional<std::size_t> options_size(const std::vector<ScOption>& options) {
    // Mirrors read_options' rules so that an encoded list decodes to the same options. A type
    // wider than the mask cannot fit in the marker.
    if (options.size() > kScMaxHeaderOptions) return std::nullopt;
    std::size_t total = 0;
    for (const ScOption& o : options) {
        if (o.type > kScOptionTypeMask) return std::nullopt;
        std::size_t data = o.data.size();
        if (o.type == kScOptionSecurePath) {
            // A secure-path option may carry neither the data flag nor data.
            if (o.has_data || data) return std::nullopt;
        } else if (o.type == kScOptionProprietary) {
            // A proprietary option needs the data flag, and its length field also counts the
            // vendor id and type head.
            if (!o.has_data) return std::nullopt;
            data += kScProprietaryOptionHead;
        } else if (!o.has_data && data) {
            return std::nullopt;
        }
        if (data > kScMaxOptionData) return std::nullopt;
        // Each option costs 1 marker octet, plus a 2-octet length and its data when it has data: a
        // secure-path option is 1 octet, one with 10 data octets is 13.
        total += 1 + (o.has_data ? 2 + data : 0);
    }
    return total;
}

// Sets more-follows on every option but the last, because read_options stops at the first marker
// without it.
std::uint8_t option_marker(const ScOption& o, bool last) {
    std::uint8_t marker = o.type & kScOptionTypeMask;
    if (!last) marker |= kScOptionMoreFollows;
    if (o.must_understand) marker |= kScOptionMustUnderstand;
    if (o.has_data) marker |= kScOptionHasData;
    return marker;
}

// Relies on options_size having accepted the list, so the u16 length casts cannot truncate.
void write_options(Writer& w, const std::vector<ScOption>& options) {
    for (std::size_t i = 0; i < options.size(); ++i) {
        const ScOption& o = options[i];
        w.u8(option_marker(o, i + 1 == options.size()));
        if (!o.has_data) continue;
        if (o.type == kScOptionProprietary) {
            // The length counts the vendor id and type too, because read_options reads them from
            // inside the data.
            w.u16(static_cast<std::uint16_t>(o.data.size() + kScProprietaryOptionHead));
            w.u16(o.vendor_id);
            w.u8(o.proprietary_type);
        } else {
            w.u16(static_cast<std::uint16_t>(o.data.size()));
        }
        w.bytes(o.data);
    }
}

// Joins with single spaces and adds nothing before the first or after the last, so splitting in
// read_payload recovers the same list when no URI is empty or contains a space.
std::string joined(const std::vector<std::string>& uris) {
    std::string text;
    for (const std::string& u : uris) {
        if (!text.empty()) text += ' ';
        text += u;
    }
    return text;
}

// Payload octets, or nothing when the payload cannot be put on the wire as it is.
std::optional<std::size_t> payload_size(const ScPayload& payload) {
    // Each size here must equal what the matching Write overload emits; encode_sc_message asserts
    // the two agree.
    struct Size {
        std::optional<std::size_t> operator()(std::monostate) const { return 0; }
        std::optional<std::size_t> operator()(const ScResult& r) const {
            // A NAK is its 7-octet head plus the details text.
            if (r.nak) return kScResultNakHead + r.details.size();
            // An ACK has none of a NAK's fields; one with them would not read back.
            if (r.error_header_marker || r.error_class || r.error_code || !r.details.empty())
                return std::nullopt;
            return kScResultAckLength;
        }
        std::optional<std::size_t> operator()(const ScNpdu& n) const {
            if (n.npdu.empty()) return std::nullopt;  // AB.2.5: decoded as PAYLOAD_EXPECTED
            return n.npdu.size();
        }
        std::optional<std::size_t> operator()(const ScUris& u) const {
            for (const std::string& s : u.uris)  // one URI must read back as one
                if (s.empty() || s.find(' ') != std::string::npos) return std::nullopt;
            // The joined length counts one space between neighbouring URIs, e.g. {"ab","c"} gives
            // 4.
            return joined(u.uris).size();
        }
        std::optional<std::size_t> operator()(const ScAdvertisement& a) const {
            // A hub status above kScMaxHubStatus would be decoded as ParameterOutOfRange.
            if (static_cast<std::uint8_t>(a.hub_status) > kScMaxHubStatus) return std::nullopt;
            return kScAdvertisementLength;
        }
        std::optional<std::size_t> operator()(const ScConnect&) const { return kScConnectLength; }
        std::optional<std::size_t> operator()(const ScProprietary& p) const {
            return kScProprietaryHead + p.data.size();
        }
    };
    return std::visit(Size{}, payload);
}

// Emits each payload shape in the layout that read_payload reads back.
void write_payload(Writer& w, const ScPayload& payload) {
    struct Write {
        Writer& w;
        void operator()(std::monostate) const {}
        void operator()(const ScResult& r) const {
            w.u8(r.for_function);
            w.u8(r.nak ? kScResultNak : kScResultAck);
            if (!r.nak) return;
            w.u8(r.error_header_marker);
            w.u16(r.error_class);
            w.u16(r.error_code);
            // The details go last and have no length field; the decoder takes everything up to the
            // end of the message.
            w.bytes({reinterpret_cast<const std::uint8_t*>(r.details.data()), r.details.size()});
        }
        void operator()(const ScNpdu& n) const { w.bytes(n.npdu); }
        void operator()(const ScUris& u) const {
            const std::string text = joined(u.uris);
            w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        }
        void operator()(const ScAdvertisement& a) const {
            w.u8(static_cast<std::uint8_t>(a.hub_status));
            // Written as 0 or 1, the only values the decoder accepts.
            w.u8(a.accepts_direct ? 1 : 0);
            w.u16(a.max_bvlc_length);
            w.u16(a.max_npdu_length);
        }
        void operator()(const ScConnect& c) const {
            w.bytes(c.vmac);
            w.bytes(c.uuid);
            w.u16(c.max_bvlc_length);
            w.u16(c.max_npdu_length);
        }
        void operator()(const ScProprietary& p) const {
            w.u16(p.vendor_id);
            w.u8(p.proprietary_function);
            w.bytes(p.data);
        }
    };
    std::visit(Write{w}, payload);
}

// Two lowercase hex digits per octet, with `separator` between octets unless it is 0; {0x0a,0xff}
// with ':' gives "0a:ff".
std::string hex_octets(std::span<const std::uint8_t> octets, char separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i && separator) s += separator;
        // The high nibble first, then the low nibble.
        s += kDigits[octets[i] >> 4];
        s += kDigits[octets[i] & 15];
    }
    return s;
}

// Text from the wire for a log line: printable ASCII as is, anything else as \xHH.
std::string quoted(std::string_view text) {
    std::string s = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // The quote and backslash are escaped too (as \x22 and \x5c), so the quoted text ends only
        // at the closing quote.
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
            s += c;
        } else {
            // Room for the four characters of "\xHH" and the terminating null.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            s += buf;
        }
    }
    return s + "\"";
}

}  // namespace

// Every check runs on a local message, so `out` changes only on Ok. The order of the checks
// decides which status a bad message gets: size, then function, then reserved control bits, then
// header completeness, then function consistency, then payload.
ScDecodeStatus decode_sc_message(std::span<const std::uint8_t> bytes, ScMessage& out) {
    if (bytes.size() < kScFixedHeader) return ScDecodeStatus::TooShort;
    if (bytes.size() > kScMaxBvlcLength) return ScDecodeStatus::TooLong;
    Reader in(bytes);
    std::uint8_t function = 0, control = 0;
    std::span<const std::uint8_t> id;
    // The fixed part is function, control octet and the 2-octet message id.
    if (!in.read_u8(function) || !in.read_u8(control) || !in.read_span(2, id))
        return ScDecodeStatus::TooShort;
    const FunctionRule rule = rule_for(function);
    if (!rule.known) return ScDecodeStatus::UnknownFunction;
    // Any reserved control bit that is set rejects the message.
    if (control & kScControlReserved) return ScDecodeStatus::ParameterOutOfRange;

    ScMessage m;
    m.function = static_cast<ScFunction>(function);
    std::copy(id.begin(), id.end(), m.message_id.begin());
    // The originating VMAC comes before the destination VMAC on the wire, and each is present only
    // when its control flag is set.
    for (const auto& [flag, field] : {std::pair{kScControlOriginatingVmac, &m.originating},
                                      std::pair{kScControlDestinationVmac, &m.destination}}) {
        if (!(control & flag)) continue;
        std::span<const std::uint8_t> vmac;
        if (!in.read_span(kScVmacLength, vmac)) return ScDecodeStatus::MessageIncomplete;
        // emplace makes the optional present, so the decoded message records the flag by the
        // VMAC's presence alone.
        field->emplace();
        std::copy(vmac.begin(), vmac.end(), field->value().begin());
    }
    // Destination options precede data options on the wire.
    if (control & kScControlDestinationOptions) {
        const ScDecodeStatus s = read_options(in, m.destination_options);
        if (s != ScDecodeStatus::Ok) return s;
    }
    if (control & kScControlDataOptions) {
        const ScDecodeStatus s = read_options(in, m.data_options);
        if (s != ScDecodeStatus::Ok) return s;
    }
    // The header is whole; now whether it fits the function.
    if (!rule.vmacs && (m.originating || m.destination))
        return ScDecodeStatus::InconsistentParameters;
    // These checks run only after the whole header has been read, so a truncated header reports
    // MessageIncomplete in preference to a mismatch.
    if (!rule.data_options && (control & kScControlDataOptions))
        return ScDecodeStatus::InconsistentParameters;
    // read_payload gets its own Reader over exactly the octets left after the header.
    const ScDecodeStatus s = read_payload(m.function, Reader(in.rest()), m.payload);
    if (s != ScDecodeStatus::Ok) return s;
    out = std::move(m);
    return ScDecodeStatus::Ok;
}

// Appends one message to `out`, or returns false with `out` unchanged. The control octet is
// derived from which VMACs and option lists are present, so it is never stored in the message. For
// example, an Encapsulated-NPDU with both VMACs and a 10-octet NPDU totals kScFixedHeader +
// 2·kScVmacLength + 10.
bool encode_sc_message(const ScMessage& m, std::vector<std::uint8_t>& out) {
    const FunctionRule rule = rule_for(static_cast<std::uint8_t>(m.function));
    // The payload alternative must be the shape this function carries.
    if (!rule.known || m.payload.index() != rule.payload_index) return false;
    if (!rule.vmacs && (m.originating || m.destination)) return false;
    if (!rule.data_options && !m.data_options.empty()) return false;
    const auto dest_options = options_size(m.destination_options);
    const auto data_options = options_size(m.data_options);
    const auto payload = payload_size(m.payload);
    if (!dest_options || !data_options || !payload) return false;
    const std::size_t total = kScFixedHeader + (m.originating ? kScVmacLength : 0) +
                              (m.destination ? kScVmacLength : 0) + *dest_options + *data_options +
                              *payload;
    // The same limit the decoder enforces.
    if (total > kScMaxBvlcLength) return false;

    std::uint8_t control = 0;
    if (m.originating) control |= kScControlOriginatingVmac;
    if (m.destination) control |= kScControlDestinationVmac;
    // An empty list sets no flag and writes nothing, so it decodes back as empty.
    if (!m.destination_options.empty()) control |= kScControlDestinationOptions;
    if (!m.data_options.empty()) control |= kScControlDataOptions;
    // The message is appended, so its size is measured from the previous end of `out`.
    const std::size_t start = out.size();
    out.reserve(start + total);
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(m.function));
    w.u8(control);
    w.bytes(m.message_id);
    if (m.originating) w.bytes(*m.originating);
    if (m.destination) w.bytes(*m.destination);
    write_options(w, m.destination_options);
    write_options(w, m.data_options);
    write_payload(w, m.payload);
    // Checks that the Size and Write visitors agree on every part.
    assert(out.size() - start == total);
    return true;
}

// Maps a decode status to the error code of a NAK. Ok and TooShort give 0; TooLong shares
// unexpected_data, and TooManyOptions shares header_encoding_error.
std::uint16_t sc_nak_error_code(ScDecodeStatus status) {
    switch (status) {
        case ScDecodeStatus::Ok:
        case ScDecodeStatus::TooShort:
            return 0;
        case ScDecodeStatus::TooLong:
        case ScDecodeStatus::UnexpectedData:
            return error_code::unexpected_data;
        case ScDecodeStatus::MessageIncomplete:
            return error_code::message_incomplete;
        case ScDecodeStatus::UnknownFunction:
            return error_code::bvlc_function_unknown;
        case ScDecodeStatus::HeaderEncodingError:
        case ScDecodeStatus::TooManyOptions:
            return error_code::header_encoding_error;
        case ScDecodeStatus::PayloadExpected:
            return error_code::payload_expected;
        case ScDecodeStatus::ParameterOutOfRange:
            return error_code::parameter_out_of_range;
        case ScDecodeStatus::InconsistentParameters:
            return error_code::inconsistent_parameters;
    }
    return 0;
}

// Short lowercase names for log lines; "?" for any value outside the enum.
std::string_view sc_decode_status_name(ScDecodeStatus status) {
    switch (status) {
        case ScDecodeStatus::Ok:
            return "ok";
        case ScDecodeStatus::TooShort:
            return "too short";
        case ScDecodeStatus::TooLong:
            return "too long";
        case ScDecodeStatus::MessageIncomplete:
            return "message incomplete";
        case ScDecodeStatus::UnknownFunction:
            return "unknown function";
        case ScDecodeStatus::HeaderEncodingError:
            return "header encoding error";
        case ScDecodeStatus::TooManyOptions:
            return "too many header options";
        case ScDecodeStatus::PayloadExpected:
            return "payload expected";
        case ScDecodeStatus::ParameterOutOfRange:
            return "parameter out of range";
        case ScDecodeStatus::InconsistentParameters:
            return "inconsistent parameters";
        case ScDecodeStatus::UnexpectedData:
            return "unexpected data";
    }
    return "?";
}

// The function names as written in the standard's text; "?" for any other value.
std::string_view sc_function_name(ScFunction function) {
    switch (function) {
        case ScFunction::Result:
            return "BVLC-Result";
        case ScFunction::EncapsulatedNpdu:
            return "Encapsulated-NPDU";
        case ScFunction::AddressResolution:
            return "Address-Resolution";
        case ScFunction::AddressResolutionAck:
            return "Address-Resolution-ACK";
        case ScFunction::Advertisement:
            return "Advertisement";
        case ScFunction::AdvertisementSolicitation:
            return "Advertisement-Solicitation";
        case ScFunction::ConnectRequest:
            return "Connect-Request";
        case ScFunction::ConnectAccept:
            return "Connect-Accept";
        case ScFunction::DisconnectRequest:
            return "Disconnect-Request";
        case ScFunction::DisconnectAck:
            return "Disconnect-ACK";
        case ScFunction::HeartbeatRequest:
            return "Heartbeat-Request";
        case ScFunction::HeartbeatAck:
            return "Heartbeat-ACK";
        case ScFunction::ProprietaryMessage:
            return "Proprietary-Message";
    }
    return "?";
}

// Returns the marker octet, as it would be on the wire, of the first destination option with
// must-understand set. Every such option counts here whatever its type, and data options are not
// examined.
std::optional<std::uint8_t> sc_option_not_understood(const ScMessage& m) {
    const auto& options = m.destination_options;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].must_understand) return option_marker(options[i], i + 1 == options.size());
    }
    return std::nullopt;
}

// Raises the peer's value to the minimum, then caps it at ours. With a minimum of 600 and ours at
// 1600, a peer's 300 becomes 600 and its 4000 becomes 1600.
ScSizes clamp_peer_sizes(const ScConnect& peer, ScSizes ours) {
    const auto clamp = [](std::uint16_t theirs, std::uint16_t minimum, std::uint16_t mine) {
        return std::min(std::max(theirs, minimum), mine);
    };
    return {clamp(peer.max_bvlc_length, kScMinMaxBvlcLength, ours.max_bvlc_length),
            clamp(peer.max_npdu_length, kScMinMaxNpduLength, ours.max_npdu_length)};
}

// When the class is above 7 but its byte-swapped value is within 0..7, both class and code are
// returned swapped: class 0x0700 becomes 0x0007. Otherwise both are returned as they are.
ScError sc_result_error(const ScResult& r) {
    const auto swapped = [](std::uint16_t v) {
        return static_cast<std::uint16_t>((v >> 8) | (v << 8));
    };
    if (r.error_class > kMaxDefinedErrorClass && swapped(r.error_class) <= kMaxDefinedErrorClass)
        return {swapped(r.error_class), swapped(r.error_code)};
    return {r.error_class, r.error_code};
}

// One log line: the function name, the message id, any VMACs and options, then a summary of the
// payload.
std::string describe(const ScMessage& m) {
    std::string s(sc_function_name(m.function));
    // The 2-octet id as four hex digits with no separator.
    s += " id " + hex_octets(m.message_id, 0);
    if (m.originating) s += " from " + hex_octets(*m.originating, ':');
    if (m.destination) s += " to " + hex_octets(*m.destination, ':');
    const auto options = [&](const char* what, const std::vector<ScOption>& list) {
        if (list.empty()) return;
        s += std::string(" ") + what + " [";
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ScOption& o = list[i];
            if (i) s += ", ";
            // Proprietary options show vendor/type; other unnamed types show their number.
            s += o.type == kScOptionSecurePath    ? std::string("secure-path")
                 : o.type == kScOptionProprietary ? "proprietary " + std::to_string(o.vendor_id) +
                                                        "/" + std::to_string(o.proprietary_type)
                                                  : "type " + std::to_string(o.type);
            if (o.must_understand) s += " must-understand";
            if (o.has_data) s += " " + std::to_string(o.data.size()) + " octets";
        }
        s += "]";
    };
    options("dest-options", m.destination_options);
    options("data-options", m.data_options);

    struct Payload {
        std::string& s;
        void operator()(std::monostate) const {}
        void operator()(const ScResult& r) const {
            s += " for " + std::to_string(r.for_function);
            // Only values not above ProprietaryMessage's are looked up; sc_function_name gives "?"
            // for any gap within that range.
            if (r.for_function <= static_cast<std::uint8_t>(ScFunction::ProprietaryMessage))
                s += std::string(" (") +
                     std::string(sc_function_name(static_cast<ScFunction>(r.for_function))) + ")";
            if (!r.nak) {
                s += " ACK";
                return;
            }
            const ScError e = sc_result_error(r);
            // Shows the names of the possibly swapped class and code, then the raw values as
            // received in parentheses.
            s += " NAK " + std::string(error_class_name(e.error_class)) + "/" +
                 std::string(error_code_name(e.error_code)) + " (" + std::to_string(r.error_class) +
                 "/" + std::to_string(r.error_code) + ")";
            // The marker is shown only when it is nonzero.
            if (r.error_header_marker) s += " marker " + hex_octets({&r.error_header_marker, 1}, 0);
            if (!r.details.empty()) s += " " + quoted(r.details);
        }
        void operator()(const ScNpdu& n) const {
            s += " npdu " + std::to_string(n.npdu.size()) + " octets";
        }
        void operator()(const ScUris& u) const { s += " uris " + quoted(joined(u.uris)); }
        void operator()(const ScAdvertisement& a) const {
            static constexpr const char* kStatus[] = {"no hub", "primary hub", "failover hub"};
            // The modulo keeps the table index in range for any stored hub status.
            s += std::string(" ") + kStatus[static_cast<std::uint8_t>(a.hub_status) % 3];
            s += a.accepts_direct ? ", accepts direct" : ", no direct";
            s += " max-bvlc " + std::to_string(a.max_bvlc_length) + " max-npdu " +
                 std::to_string(a.max_npdu_length);
        }
        void operator()(const ScConnect& c) const {
            s += " vmac " + hex_octets(c.vmac, ':') + " uuid " + hex_octets(c.uuid, 0) +
                 " max-bvlc " + std::to_string(c.max_bvlc_length) + " max-npdu " +
                 std::to_string(c.max_npdu_length);
        }
        void operator()(const ScProprietary& p) const {
            s += " vendor " + std::to_string(p.vendor_id) + " function " +
                 std::to_string(p.proprietary_function) + " " + std::to_string(p.data.size()) +
                 " octets";
        }
    };
    std::visit(Payload{s}, m.payload);
    return s;
}

}  // namespace bacstack
