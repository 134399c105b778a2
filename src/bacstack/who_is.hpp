// Who-Is and I-Am (clauses 16.10 and 16.9): device discovery and the binding it yields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bacstack/bytes.hpp"
#include "bacstack/protocol_numbers.hpp"

namespace bacstack {

// Older name of segmentation::no_segmentation, still used by the engine's tests.
inline constexpr std::uint32_t kSegmentationNone = segmentation::no_segmentation;

struct WhoIsRange {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};

struct IAm {
    std::uint32_t device_id = 0;
    unsigned max_apdu = 0;
    std::uint32_t segmentation = 0;
    std::uint16_t vendor_id = 0;
};

// The whole unconfirmed APDU. A range is encoded when both limits lie in 0..4194303,
// as the callers pass -1 for "every device".
void encode_who_is(Writer& out, std::int32_t low, std::int32_t high);
// Service data only. nullopt range = every device. Fails on a lone or malformed limit.
bool decode_who_is(std::span<const std::uint8_t> service, std::optional<WhoIsRange>& range);

void encode_i_am(Writer& out, const IAm& i_am);
// Service data only: device object id, max APDU, segmentation, vendor id. Fails when an
// element is missing or out of range (not a device, max APDU or vendor id over 16 bits,
// unknown segmentation); `out` is then untouched.
bool decode_i_am(std::span<const std::uint8_t> service, IAm& out);

}  // namespace bacstack
