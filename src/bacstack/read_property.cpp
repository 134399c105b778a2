/*
 * Builds, encodes and decodes ReadProperty requests and acknowledgements. read_property_request
 * cuts the object identifier to wire width and encode_read_property writes the request.
 * decode_read_property_ack parses an answer, acknowledges checks it against the request that went
 * out, and the shared decode_reference reads the object, property and optional array index that
 * both PDUs start with.
 */
#include "bacstack/read_property.hpp"

#include "bacstack/apdu.hpp"
#include "bacstack/limits.hpp"
#include "bacstack/protocol_numbers.hpp"

namespace bacstack {

// Masks keep the type to 10 bits and the instance to 22, so an instance of 0xFFFFFFFF becomes
// 4194303, the value acknowledges treats as the device wildcard.
ReadPropertyRequest read_property_request(std::uint32_t object_type, std::uint32_t instance,
                                          std::uint32_t property, std::uint32_t array_index) {
    return ReadPropertyRequest{
        ObjectId{static_cast<std::uint16_t>(object_type & kMaxObjectType), instance & kMaxInstance},
        property, array_index};
}

bool acknowledges(const ReadPropertyAck& ack, const ReadPropertyRequest& request) {
    // 15.5.1.1.1: device instance 4194303 asks "whoever you are"; the device answers with
    // its own instance.
    const bool wildcard =
        request.object.type == object_type::device && request.object.instance == kMaxInstance;
    // With the wildcard any device instance is taken; the array index must match too, kArrayAll
    // included.
    return ack.object.type == request.object.type &&
           (wildcard || ack.object.instance == request.object.instance) &&
           ack.property == request.property && ack.array_index == request.array_index;
}

namespace {

// Context tags of the ReadProperty request and ACK (15.5.1.1, 15.5.1.3).
constexpr std::uint8_t kTagObject = 0;
constexpr std::uint8_t kTagProperty = 1;
constexpr std::uint8_t kTagArrayIndex = 2;
constexpr std::uint8_t kTagValue = 3;
// Closing tag 3 as one octet: 0011 1 111.
constexpr std::uint8_t kClosingTag3 = 0x3F;

bool decode_reference(Reader& r, ObjectId& object, std::uint32_t& property,
                      std::uint32_t& array_index) {
    std::uint32_t prop;
    if (!decode_ctx_object_id(r, kTagObject, object) ||
        !decode_ctx_enumerated(r, kTagProperty, prop))
        return false;
    property = prop;
    // An absent array index means the whole property.
    array_index = kArrayAll;
    Tag t;
    if (peek_tag(r, t) && t.is_context(kTagArrayIndex)) {
        std::uint64_t index;
        // The index is decoded as 64 bits and refused above 32 bits rather than cut.
        if (!decode_ctx_unsigned(r, kTagArrayIndex, index) || index > 0xFFFFFFFF) return false;
        array_index = static_cast<std::uint32_t>(index);
    }
    return true;
}

}  // namespace

void encode_read_property(Writer& out, std::uint8_t invoke_id, const ReadPropertyRequest& request) {
    encode_confirmed_request_header(out, invoke_id, service::kReadProperty);
    encode_ctx_object_id(out, kTagObject, request.object);
    encode_ctx_enumerated(out, kTagProperty, request.property);
    // kArrayAll is left off the wire; decode_reference restores it when the tag is missing.
    if (request.array_index != kArrayAll)
        encode_ctx_unsigned(out, kTagArrayIndex, request.array_index);
}

bool decode_read_property(std::span<const std::uint8_t> service, ReadPropertyRequest& out) {
    Reader r(service);
    ReadPropertyRequest req;
    // Anything left after the reference makes the request invalid.
    if (!decode_reference(r, req.object, req.property, req.array_index) || !r.empty()) return false;
    out = req;
    return true;
}

bool decode_read_property_ack(std::span<const std::uint8_t> service, ReadPropertyAck& out) {
    Reader r(service);
    ReadPropertyAck ack;
    if (!decode_reference(r, ack.object, ack.property, ack.array_index)) return false;
    Tag t;
    if (!decode_tag(r, t) || !t.is_opening(kTagValue)) return false;
    const std::span<const std::uint8_t> rest = r.rest();
    // Only the last octet is checked for closing tag 3; everything between it and the opening tag
    // becomes application_data unparsed, and that span points into `service`, which must outlive
    // the ack.
    if (rest.empty() || rest.back() != kClosingTag3) return false;
    ack.application_data = rest.first(rest.size() - 1);
    out = ack;
    return true;
}

}  // namespace bacstack
