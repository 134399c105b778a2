// ReadPropertyMultiple (clause 15.7): the request built up to a size budget, the decoding
// of its acknowledgement into per-object, per-property results, and what can be known in
// advance about the size of that acknowledgement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bacstack/bytes.hpp"
#include "bacstack/limits.hpp"
#include "bacstack/tag.hpp"

namespace bacstack {

// 20.1.2: an unsegmented confirmed request has 4 header octets (type and flags, max
// segments and max APDU, invoke id, service choice) before its service data.
inline constexpr std::size_t kConfirmedRequestHeader = 4;
// 20.1.5: an unsegmented Complex-ACK has 3 (type and flags, invoke id, service choice).
inline constexpr std::size_t kComplexAckHeader = 3;

// 21 (BACnetPropertyReference): a property, optionally one element of it.
struct PropertyReference {
    std::uint32_t property = 0;
    std::uint32_t array_index = kArrayAll;  // kArrayAll: the whole property
    friend bool operator==(const PropertyReference&, const PropertyReference&) = default;
};

// 15.7.1.1 (ReadAccessSpecification): one object and the properties read from it.
struct ReadAccessSpec {
    ObjectId object;
    std::vector<PropertyReference> properties;
    friend bool operator==(const ReadAccessSpec&, const ReadAccessSpec&) = default;
};

// 15.7.1.3 propertyAccessError: why one property could not be read.
struct PropertyAccessError {
    std::uint32_t error_class = 0;
    std::uint32_t error_code = 0;
    friend bool operator==(const PropertyAccessError&, const PropertyAccessError&) = default;
};

// One element of a ReadAccessResult's listOfResults: either the value or an error.
struct PropertyResult {
    std::uint32_t property = 0;
    std::uint32_t array_index = kArrayAll;
    // Set when the device sent propertyAccessError [5]; application_data is then empty.
    std::optional<PropertyAccessError> error;
    // Without an error: the application data between the opening and closing tag 4,
    // unparsed, as ReadPropertyAck::application_data is; it points into the decoded
    // buffer. May be empty (an empty list).
    std::span<const std::uint8_t> application_data;
};

// 15.7.1.3 (ReadAccessResult): the results for one object, in the order they came.
struct ReadAccessResult {
    ObjectId object;
    std::vector<PropertyResult> results;
};

// --- request -----------------------------------------------------------------------------

// Service-data octets of one property reference, of one read access (object, its
// opening and closing tag 1 and all its references) and of a whole list.
std::size_t encoded_size(const PropertyReference& reference);
std::size_t encoded_size(const ReadAccessSpec& access);
std::size_t encoded_size(std::span<const ReadAccessSpec> accesses);

// Service-data octets a request to a device accepting `device_max_apdu` may take: the
// smaller of that and our own 1476, less the confirmed-request header.
std::size_t read_property_multiple_budget(unsigned device_max_apdu);

// Fills a request up to a budget of service-data octets, one property at a time; a
// property of the same object as the one before joins its read access.
class ReadPropertyMultipleBuilder {
  public:
    explicit ReadPropertyMultipleBuilder(std::size_t budget) : budget_(budget) {}

    // Adds the reference if the request still fits the budget afterwards; false (and
    // nothing changes) when it would not.
    bool add(ObjectId object, PropertyReference reference);
    // Service-data octets of what has been added.
    std::size_t size() const { return size_; }
    std::size_t budget() const { return budget_; }
    bool empty() const { return accesses_.empty(); }
    const std::vector<ReadAccessSpec>& accesses() const { return accesses_; }
    // Hands the read accesses over and starts again, empty, with the same budget.
    std::vector<ReadAccessSpec> take();

  private:
    std::size_t budget_;
    std::size_t size_ = 0;
    std::vector<ReadAccessSpec> accesses_;
};

// The whole APDU. Object types and instances are cut to 10 and 22 bits.
void encode_read_property_multiple(Writer& out, std::uint8_t invoke_id,
                                   std::span<const ReadAccessSpec> accesses);
// Service data of a request (test peers and the fuzzer). Fails, leaving `out` untouched,
// on an empty list, a read access without properties, a wrong or missing tag, or
// octets after the last read access.
bool decode_read_property_multiple(std::span<const std::uint8_t> service,
                                   std::vector<ReadAccessSpec>& out);

// --- acknowledgement ---------------------------------------------------------------------

// The whole APDU of a Complex-ACK (test peers and the fuzzer). A result with an error
// is sent as propertyAccessError, any other with its application data inside tag 4.
void encode_read_property_multiple_ack(Writer& out, std::uint8_t invoke_id,
                                       std::span<const ReadAccessResult> results);
// Service data of a Complex-ACK. Fails, leaving `out` untouched, on an empty list, a
// wrong or missing tag, a length beyond the data, a value whose constructed data is
// unbalanced or nested deeper than kMaxNesting, or octets after the last result. A
// ReadAccessResult without listOfResults (it is optional) gives an empty `results`.
bool decode_read_property_multiple_ack(std::span<const std::uint8_t> service,
                                       std::vector<ReadAccessResult>& out);

// Whether a property identifier is one of all, required and optional, which a read access
// answers with the properties they stand for.
bool stands_for_others(std::uint32_t property);

// Whether an acknowledgement answers this request (15.7.2): one result per
// read access, in order, for the same object (a device-type wildcard 4194303 is
// answered with the device's own instance), and the same properties and array indexes
// in the same order. A read access with the special properties all, required or
// optional is answered with the properties they stand for, any number of them: then
// only the properties named beside them must come back, in their order.
bool acknowledges(std::span<const ReadAccessResult> ack, std::span<const ReadAccessSpec> request);

// --- acknowledgement size ------------------------------------------------------------------
//
// How large a property's value is cannot be known before it has been read; everything
// around the values can. An acknowledgement of `accesses` takes
//     read_property_multiple_ack_overhead(accesses) + the sum of the values' octets
// where a value's octets are its application_data.size() as last seen and an error in
// its place takes at most kMaxAccessErrorBody octets. A caller that has seen every value
// of a batch once can so tell whether the acknowledgement fits the smaller of the
// device's max APDU and ours (kMaxApdu) and split the batch before the device has to
// abort. The special properties all, required and optional stand for properties not
// counted here: for them the figure is a lower bound only.

// Per property: property identifier [2] and array index [3] (as long as in the request)
// and the opening and closing tag 4 around the value.
std::size_t ack_overhead(const PropertyReference& reference);
// Per object: its identifier [0] and the opening and closing tag 1 around its results,
// without the properties.
inline constexpr std::size_t kAckOverheadPerObject = 5 + 2;
// The Complex-ACK header and every object's and property's overhead.
std::size_t read_property_multiple_ack_overhead(std::span<const ReadAccessSpec> accesses);
// Octets of an error result beyond what ack_overhead counts for a value: the class and
// code (application-tagged enumerated, up to 4 content octets each) in tag 5, whose
// opening and closing tags replace those of tag 4.
inline constexpr std::size_t kMaxAccessErrorBody = 2 * (1 + 4);

}  // namespace bacstack
