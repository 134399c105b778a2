/*
 * Encodes, decodes and sizes ReadPropertyMultiple requests and their Complex-ACKs. A caller builds
 * a request with ReadPropertyMultipleBuilder under the budget read_property_multiple_budget
 * derives from the device's max APDU, takes the specs and writes them with
 * encode_read_property_multiple. The answer goes through decode_read_property_multiple_ack and
 * acknowledges, which matches it to those specs in order. The encoded_size and ack-overhead
 * functions share the octet counts at the top, so the builder's count follows the encoder, and
 * object identifiers pass through on_the_wire when added, encoded and compared.
 */
#include "bacstack/read_property_multiple.hpp"

#include <algorithm>
#include <array>

#include "bacstack/apdu.hpp"
#include "bacstack/protocol_numbers.hpp"

namespace bacstack {

namespace {

// Context tags of the request (15.7.1.1) and of the acknowledgement (15.7.1.3).
constexpr std::uint8_t kTagSpecObject = 0;
constexpr std::uint8_t kTagSpecProperties = 1;
constexpr std::uint8_t kTagRefProperty = 0;
constexpr std::uint8_t kTagRefArrayIndex = 1;
constexpr std::uint8_t kTagResultObject = 0;
constexpr std::uint8_t kTagResultList = 1;
constexpr std::uint8_t kTagResultProperty = 2;
constexpr std::uint8_t kTagResultArrayIndex = 3;
constexpr std::uint8_t kTagPropertyValue = 4;
constexpr std::uint8_t kTagPropertyAccessError = 5;

// 20.2.1: a context tag numbered below 15 whose content is at most 4 octets is one octet;
// an opening and a closing tag are one octet each; an object identifier has 4 octets.
constexpr std::size_t kTagOctet = 1;
constexpr std::size_t kObjectIdOctets = kTagOctet + 4;
constexpr std::size_t kOpeningClosing = 2;

// Masks type to 10 bits and instance to 22 as the encoder does; using it in add and acknowledges
// too keeps comparisons on the values that actually go out.
ObjectId on_the_wire(ObjectId id) {
    return ObjectId{static_cast<std::uint16_t>(id.type & kMaxObjectType),
                    id.instance & kMaxInstance};
}

// Property identifier under `property_tag`, then the optional array index under `index_tag`.
bool decode_reference(Reader& r, std::uint8_t property_tag, std::uint8_t index_tag,
                      std::uint32_t& property, std::uint32_t& array_index) {
    // Decodes from a copy and moves r only on success, so a failed reference leaves the reader
    // where it was.
    Reader probe = r;
    std::uint32_t prop;
    if (!decode_ctx_enumerated(probe, property_tag, prop)) return false;
    std::uint32_t index = kArrayAll;
    Tag t;
    if (peek_tag(probe, t) && t.is_context(index_tag)) {
        std::uint64_t wide;
        if (!decode_ctx_unsigned(probe, index_tag, wide) || wide > 0xFFFFFFFF) return false;
        index = static_cast<std::uint32_t>(wide);
    }
    r = probe;
    property = prop;
    array_index = index;
    return true;
}

void encode_reference(Writer& out, std::uint8_t property_tag, std::uint8_t index_tag,
                      std::uint32_t property, std::uint32_t array_index) {
    encode_ctx_enumerated(out, property_tag, property);
    if (array_index != kArrayAll) encode_ctx_unsigned(out, index_tag, array_index);
}

// Called after opening tag 5 is read: error class and error code as application-tagged
// enumerations, then closing tag 5; the reader moves only when all three decode.
bool decode_access_error(Reader& r, PropertyAccessError& out) {
    Reader probe = r;
    PropertyAccessError e;
    Tag t;
    if (!decode_app_enumerated(probe, e.error_class) ||
        !decode_app_enumerated(probe, e.error_code) || !decode_tag(probe, t) ||
        !t.is_closing(kTagPropertyAccessError))
        return false;
    r = probe;
    out = e;
    return true;
}

bool decode_property_result(Reader& r, PropertyResult& out) {
    PropertyResult result;
    Tag t;
    if (!decode_reference(r, kTagResultProperty, kTagResultArrayIndex, result.property,
                          result.array_index) ||
        !decode_tag(r, t))
        return false;
    // Opening tag 4 carries the value, whose enclosed octets take_enclosed hands back; opening tag
    // 5 carries an error; any other tag fails the whole result.
    if (t.is_opening(kTagPropertyValue)) {
        if (!take_enclosed(r, kTagPropertyValue, result.application_data)) return false;
    } else if (t.is_opening(kTagPropertyAccessError)) {
        PropertyAccessError e;
        if (!decode_access_error(r, e)) return false;
        result.error = e;
    } else {
        return false;
    }
    out = result;
    return true;
}

bool decode_access_result(Reader& r, ReadAccessResult& out) {
    ReadAccessResult result;
    if (!decode_ctx_object_id(r, kTagResultObject, result.object)) return false;
    Tag t;
    // listOfResults is optional; without it the object simply has no results.
    if (!peek_tag(r, t) || !t.is_opening(kTagResultList)) {
        out = std::move(result);
        return true;
    }
    (void)decode_tag(r, t);
    // Results are read until closing tag 1; running out of input before it fails the object, and
    // an empty list gives no results just as an absent one does.
    while (true) {
        if (!peek_tag(r, t)) return false;
        if (t.is_closing(kTagResultList)) {
            (void)decode_tag(r, t);
            break;
        }
        PropertyResult property;
        if (!decode_property_result(r, property)) return false;
        result.results.push_back(property);
    }
    out = std::move(result);
    return true;
}

bool decode_access_spec(Reader& r, ReadAccessSpec& out) {
    ReadAccessSpec access;
    Tag t;
    if (!decode_ctx_object_id(r, kTagSpecObject, access.object) || !decode_tag(r, t) ||
        !t.is_opening(kTagSpecProperties))
        return false;
    while (true) {
        if (!peek_tag(r, t)) return false;
        if (t.is_closing(kTagSpecProperties)) {
            (void)decode_tag(r, t);
            break;
        }
        PropertyReference ref;
        if (!decode_reference(r, kTagRefProperty, kTagRefArrayIndex, ref.property, ref.array_index))
            return false;
        access.properties.push_back(ref);
    }
    // A spec naming no property is refused.
    if (access.properties.empty()) return false;
    out = std::move(access);
    return true;
}

}  // namespace

// --- request -----------------------------------------------------------------------------

std::size_t encoded_size(const PropertyReference& reference) {
    // One tag octet plus the property's content octets, and the same again for an index other than
    // kArrayAll, which encode_reference leaves off.
    std::size_t n = kTagOctet + unsigned_octets(reference.property);
    if (reference.array_index != kArrayAll) n += kTagOctet + unsigned_octets(reference.array_index);
    return n;
}

std::size_t encoded_size(const ReadAccessSpec& access) {
    // Object identifier (5 octets) plus opening and closing tag 1 (2): a spec with two references
    // of 2 octets each takes 5 + 2 + 4 = 11.
    std::size_t n = kObjectIdOctets + kOpeningClosing;
    for (const PropertyReference& ref : access.properties) n += encoded_size(ref);
    return n;
}

std::size_t encoded_size(std::span<const ReadAccessSpec> accesses) {
    std::size_t n = 0;
    for (const ReadAccessSpec& access : accesses) n += encoded_size(access);
    return n;
}

std::size_t read_property_multiple_budget(unsigned device_max_apdu) {
    // The device's max APDU is capped at 1476 and the confirmed-request header is taken off; a
    // limit no larger than the header gives a budget of 0, and add then refuses every reference.
    const std::size_t limit = std::min<std::size_t>(device_max_apdu, kMaxApdu);
    return limit > kConfirmedRequestHeader ? limit - kConfirmedRequestHeader : 0;
}

bool ReadPropertyMultipleBuilder::add(ObjectId object, PropertyReference reference) {
    object = on_the_wire(object);
    // A reference joins the last spec only when its masked object is the same; an object met again
    // after another one opens a new spec and pays its 7 octets again.
    const bool joins = !accesses_.empty() && accesses_.back().object == object;
    const std::size_t added =
        encoded_size(reference) + (joins ? 0 : kObjectIdOctets + kOpeningClosing);
    // Over budget: false with nothing changed, so the builder holds only what fits.
    if (size_ + added > budget_) return false;
    if (!joins) accesses_.push_back(ReadAccessSpec{object, {}});
    accesses_.back().properties.push_back(reference);
    size_ += added;
    return true;
}

std::vector<ReadAccessSpec> ReadPropertyMultipleBuilder::take() {
    std::vector<ReadAccessSpec> out;
    // Swapping leaves the builder empty with its size at 0 and the budget unchanged, ready for the
    // next request.
    out.swap(accesses_);
    size_ = 0;
    return out;
}

void encode_read_property_multiple(Writer& out, std::uint8_t invoke_id,
                                   std::span<const ReadAccessSpec> accesses) {
    // Each object is masked again here, so specs made without the builder still go out at wire
    // width.
    encode_confirmed_request_header(out, invoke_id, service::kReadPropertyMultiple);
    for (const ReadAccessSpec& access : accesses) {
        encode_ctx_object_id(out, kTagSpecObject, on_the_wire(access.object));
        encode_opening_tag(out, kTagSpecProperties);
        for (const PropertyReference& ref : access.properties)
            encode_reference(out, kTagRefProperty, kTagRefArrayIndex, ref.property,
                             ref.array_index);
        encode_closing_tag(out, kTagSpecProperties);
    }
}

bool decode_read_property_multiple(std::span<const std::uint8_t> service,
                                   std::vector<ReadAccessSpec>& out) {
    Reader r(service);
    std::vector<ReadAccessSpec> accesses;
    // Specs follow one another to the end of the service data; one that fails to decode fails the
    // whole request, and `out` is set only on success.
    while (!r.empty()) {
        ReadAccessSpec access;
        if (!decode_access_spec(r, access)) return false;
        accesses.push_back(std::move(access));
    }
    if (accesses.empty()) return false;
    out = std::move(accesses);
    return true;
}

// --- acknowledgement ---------------------------------------------------------------------

void encode_read_property_multiple_ack(Writer& out, std::uint8_t invoke_id,
                                       std::span<const ReadAccessResult> results) {
    // Three header octets: the PDU type in the high nibble, the invoke id, then the service
    // choice.
    out.u8(static_cast<std::uint8_t>(PduType::ComplexAck) << 4);
    out.u8(invoke_id);
    out.u8(service::kReadPropertyMultiple);
    for (const ReadAccessResult& result : results) {
        encode_ctx_object_id(out, kTagResultObject, on_the_wire(result.object));
        encode_opening_tag(out, kTagResultList);
        for (const PropertyResult& p : result.results) {
            encode_reference(out, kTagResultProperty, kTagResultArrayIndex, p.property,
                             p.array_index);
            // A result carries either its error under tag 5 or its value under tag 4, never both;
            // the value octets are copied as they are.
            if (p.error) {
                encode_opening_tag(out, kTagPropertyAccessError);
                encode_app_enumerated(out, p.error->error_class);
                encode_app_enumerated(out, p.error->error_code);
                encode_closing_tag(out, kTagPropertyAccessError);
            } else {
                encode_opening_tag(out, kTagPropertyValue);
                out.bytes(p.application_data);
                encode_closing_tag(out, kTagPropertyValue);
            }
        }
        encode_closing_tag(out, kTagResultList);
    }
}

bool decode_read_property_multiple_ack(std::span<const std::uint8_t> service,
                                       std::vector<ReadAccessResult>& out) {
    Reader r(service);
    std::vector<ReadAccessResult> results;
    while (!r.empty()) {
        ReadAccessResult result;
        if (!decode_access_result(r, result)) return false;
        results.push_back(std::move(result));
    }
    // An ack holding no object at all is refused, and `out` is set only on success.
    if (results.empty()) return false;
    out = std::move(results);
    return true;
}

// True for all, optional and required, whose answers list other properties in place of the one
// asked for.
bool stands_for_others(std::uint32_t property) {
    // 21 (BACnetPropertyIdentifier): the properties that stand for others when read.
    return property == property::all || property == property::optional ||
           property == property::required;
}

bool acknowledges(std::span<const ReadAccessResult> ack, std::span<const ReadAccessSpec> request) {
    // Results must come in the same number and order as the specs; the ack is not searched for a
    // matching object.
    if (ack.size() != request.size()) return false;
    for (std::size_t i = 0; i < ack.size(); ++i) {
        const ObjectId asked = on_the_wire(request[i].object);
        // 15.7.1.1 / 12.11: device instance 4194303 names the device that receives the request.
        const bool wildcard = asked.type == object_type::device && asked.instance == kMaxInstance;
        // A wildcard device request accepts any instance in the answer, but the type must still
        // match.
        if (ack[i].object.type != asked.type ||
            (!wildcard && ack[i].object.instance != asked.instance))
            return false;
        const auto& props = request[i].properties;
        const auto& got = ack[i].results;
        const auto answers = [](const PropertyReference& p, const PropertyResult& g) {
            return p.property == g.property && p.array_index == g.array_index;
        };
        if (std::none_of(props.begin(), props.end(), [](const PropertyReference& p) {
                return stands_for_others(p.property);
            })) {
            // Without special properties the results must answer the references one for one in
            // order: (P, Q) is answered only by (P, Q).
            if (!std::equal(props.begin(), props.end(), got.begin(), got.end(), answers))
                return false;
            continue;
        }
        // The special ones expand in place into any number of results (optional ones
        // perhaps into none); the properties named beside them keep their order.
        auto next = got.begin();
        // Each named reference must be found after the result matched for the one before it and
        // uses up that result: for a request (P, all, Q), results (P, R, S, Q) pass, while (Q, P)
        // fail because Q is not found after P.
        for (const PropertyReference& p : props) {
            if (stands_for_others(p.property)) continue;
            next = std::find_if(next, got.end(),
                                [&](const PropertyResult& g) { return answers(p, g); });
            if (next == got.end()) return false;
            ++next;
        }
    }
    return true;
}

// --- acknowledgement size ------------------------------------------------------------------

static_assert(kAckOverheadPerObject == kObjectIdOctets + kOpeningClosing);

// Property and index under tags 2 and 3, plus the opening and closing tag 4 or 5 around the value
// or error; the value's own octets are not counted.
std::size_t ack_overhead(const PropertyReference& reference) {
    // Tags 2 and 3 are as long as tags 0 and 1 of the request.
    return encoded_size(reference) + kOpeningClosing;
}

// Complex-ACK header plus, per object, its identifier and list tags (7 octets, as the
// static_assert ties them) and each reference's overhead; the values themselves are left out.
std::size_t read_property_multiple_ack_overhead(std::span<const ReadAccessSpec> accesses) {
    std::size_t n = kComplexAckHeader;
    for (const ReadAccessSpec& access : accesses) {
        n += kAckOverheadPerObject;
        for (const PropertyReference& ref : access.properties) n += ack_overhead(ref);
    }
    return n;
}

}  // namespace bacstack
