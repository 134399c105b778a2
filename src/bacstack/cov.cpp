/*
 * Encodes SubscribeCOV service data and reads and writes COVNotification service data, all as
 * context-tagged fields in the fixed tag order each request defines. Decoding works on a local
 * CovNotification and a copied Reader, so `out` and the caller's cursor change only once every
 * field, the closing tag of the list and the end of input have checked out. Each
 * BACnetPropertyValue goes through decode_property_value, which keeps the value's
 * application-tagged octets as raw bytes rather than interpreting them. Encoding mirrors the
 * decoder: an array index equal to kArrayAll and an empty priority are simply left out.
 */
#include "bacstack/cov.hpp"

#include <array>

#include "bacstack/protocol_numbers.hpp"
#include "bacstack/write_property.hpp"

namespace bacstack {

namespace {

// Context tags of SubscribeCOV-Request (13.14.1 / 21).
constexpr std::uint8_t kTagSubscriber = 0;
constexpr std::uint8_t kTagMonitored = 1;
constexpr std::uint8_t kTagConfirmed = 2;
constexpr std::uint8_t kTagLifetime = 3;

// Context tags of COVNotification-Request (13.6 / 13.7 / 21).
constexpr std::uint8_t kTagProcess = 0;
constexpr std::uint8_t kTagInitiatingDevice = 1;
constexpr std::uint8_t kTagObject = 2;
constexpr std::uint8_t kTagTimeRemaining = 3;
constexpr std::uint8_t kTagValues = 4;

// Context tags of BACnetPropertyValue (21).
constexpr std::uint8_t kTagProperty = 0;
constexpr std::uint8_t kTagArrayIndex = 1;
constexpr std::uint8_t kTagValue = 2;
constexpr std::uint8_t kTagPriority = 3;

// 20.2.6: a context-tagged BOOLEAN carries its value in one content octet.
constexpr std::uint32_t kBooleanOctets = 1;

// A context-tagged Unsigned the ASN.1 of 21 bounds to 32 bits (Unsigned32, and the
// array index and time remaining we keep in 32 bits).
bool decode_ctx_unsigned32(Reader& r, std::uint8_t tag, std::uint32_t& out) {
    std::uint64_t wide;
    // Parsing on a copy means a missing tag or a value above 32 bits, such as 0x100000000, leaves
    // `r` where it was; only success moves the caller's cursor.
    Reader probe = r;
    if (!decode_ctx_unsigned(probe, tag, wide) || wide > 0xFFFFFFFF) return false;
    r = probe;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

bool decode_property_value(Reader& r, CovValue& out) {
    // Fields come in tag order [0] property, optional [1] array index, [2] value, optional [3]
    // priority; the optional tags are only peeked, so an absent [1] keeps the default kArrayAll.
    Reader probe = r;
    CovValue v;
    if (!decode_ctx_enumerated(probe, kTagProperty, v.property)) return false;
    Tag t;
    if (peek_tag(probe, t) && t.is_context(kTagArrayIndex) &&
        !decode_ctx_unsigned32(probe, kTagArrayIndex, v.array_index))
        return false;
    std::span<const std::uint8_t> value;
    // The value must start with opening tag [2]; take_enclosed then hands back the octets up to
    // the matching closing tag.
    if (!decode_tag(probe, t) || !t.is_opening(kTagValue) ||
        !take_enclosed(probe, kTagValue, value))
        return false;
    if (peek_tag(probe, t) && t.is_context(kTagPriority)) {
        std::uint32_t priority;
        // Priority 0 and anything above kLowestPriority are refused, which keeps the later
        // narrowing to 8 bits lossless.
        if (!decode_ctx_unsigned32(probe, kTagPriority, priority) || priority < 1 ||
            priority > kLowestPriority)
            return false;
        v.priority = static_cast<std::uint8_t>(priority);
    }
    // The value octets are copied only after every field has parsed, so a refused value allocates
    // nothing.
    v.value.assign(value.begin(), value.end());
    r = probe;
    out = std::move(v);
    return true;
}

}  // namespace

void encode_subscribe_cov(Writer& out, const CovSubscription& s) {
    encode_ctx_unsigned(out, kTagSubscriber, s.process_id);
    encode_ctx_object_id(out, kTagMonitored, s.object);
    // Context tag [2] with length one, followed by one content octet holding 1 or 0.
    encode_tag(out, kTagConfirmed, true, kBooleanOctets);
    out.u8(s.confirmed ? 1 : 0);
    encode_ctx_unsigned(out, kTagLifetime, s.lifetime_s);
}

bool decode_cov_notification(std::span<const std::uint8_t> service, CovNotification& out) {
    Reader r(service);
    CovNotification n;
    ObjectId device;
    // The initiating identifier must have the device object type before the object and
    // time-remaining fields are read at all.
    if (!decode_ctx_unsigned32(r, kTagProcess, n.process_id) ||
        !decode_ctx_object_id(r, kTagInitiatingDevice, device) ||
        device.type != object_type::device || !decode_ctx_object_id(r, kTagObject, n.object) ||
        !decode_ctx_unsigned32(r, kTagTimeRemaining, n.time_remaining_s))
        return false;
    n.device = device.instance;
    Tag t;
    if (!decode_tag(r, t) || !t.is_opening(kTagValues)) return false;
    while (true) {
        // The tag is only peeked, so the closing [4] stays in the input for decode_tag below;
        // running out of input before it is a failure. An empty list is accepted.
        if (!peek_tag(r, t)) return false;
        if (t.is_closing(kTagValues)) break;
        // The count is checked before parsing, so a 65th value fails without being read or stored.
        if (n.values.size() == kMaxCovValues) return false;
        CovValue v;
        if (!decode_property_value(r, v)) return false;
        n.values.push_back(std::move(v));
    }
    // This consumes the closing [4] seen by the peek; r.empty() then turns away any octets after
    // the list.
    if (!decode_tag(r, t) || !r.empty()) return false;
    out = std::move(n);
    return true;
}

void encode_cov_notification(Writer& out, const CovNotification& n) {
    encode_ctx_unsigned(out, kTagProcess, n.process_id);
    encode_ctx_object_id(out, kTagInitiatingDevice, ObjectId{object_type::device, n.device});
    encode_ctx_object_id(out, kTagObject, n.object);
    encode_ctx_unsigned(out, kTagTimeRemaining, n.time_remaining_s);
    encode_opening_tag(out, kTagValues);
    for (const CovValue& v : n.values) {
        encode_ctx_enumerated(out, kTagProperty, v.property);
        // kArrayAll leaves out tag [1], which is exactly the default the decoder restores.
        if (v.array_index != kArrayAll) encode_ctx_unsigned(out, kTagArrayIndex, v.array_index);
        encode_opening_tag(out, kTagValue);
        out.bytes(v.value);
        encode_closing_tag(out, kTagValue);
        // Priority is written only when one is set.
        if (v.priority) encode_ctx_unsigned(out, kTagPriority, *v.priority);
    }
    encode_closing_tag(out, kTagValues);
}

}  // namespace bacstack
