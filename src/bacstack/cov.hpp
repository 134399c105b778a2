// Change of value (clause 13.1): the SubscribeCOV request we send and the COV
// notifications (confirmed and unconfirmed) a device sends back to its subscribers.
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

// Not a limit of the standard but ours: the objects of 13.1 (Table 13-1) report two to a
// handful of properties, so a notification with more values than this is not one we
// asked for, and its length must not decide how much we allocate.
inline constexpr std::size_t kMaxCovValues = 64;

// SubscribeCOV-Request (13.14.1 / 21).
struct CovSubscription {
    std::uint32_t process_id = 0;  // subscriberProcessIdentifier (Unsigned32)
    ObjectId object;               // monitoredObjectIdentifier
    bool confirmed = false;        // confirmed notifications wanted (13.14.1.1.3)
    std::uint32_t lifetime_s = 0;  // 13.14.1.1.4: 0 is "indefinite"
};

// Service data only (the caller writes the confirmed-request header). Both optional
// parameters are always sent: without them the request would cancel the subscription
// (13.14.1.1). The type is cut to 10 bits and the instance to 22, as on the wire.
void encode_subscribe_cov(Writer& out, const CovSubscription& s);

// One BACnetPropertyValue of a notification's listOfValues.
struct CovValue {
    std::uint32_t property = 0;
    std::uint32_t array_index = kArrayAll;  // absent in the PDU: kArrayAll
    // The application-tagged data between opening and closing tag [2], as it came.
    std::vector<std::uint8_t> value;
    std::optional<std::uint8_t> priority;
};

// COVNotification-Request (13.6 / 13.7): the same service data confirmed or not.
struct CovNotification {
    std::uint32_t process_id = 0;
    std::uint32_t device = 0;  // initiatingDeviceIdentifier's instance
    ObjectId object;
    std::uint32_t time_remaining_s = 0;
    std::vector<CovValue> values;
};

// Fails, leaving `out` untouched, on a wrong or missing tag, a truncated or overlong
// field, an initiating identifier that is not a device (type 8), a value whose
// constructed data does not pair up or nests deeper than kMaxNesting, a priority outside
// 1..16, more than kMaxCovValues values, or octets after the list.
bool decode_cov_notification(std::span<const std::uint8_t> service, CovNotification& out);
// Service data of a notification (test peers and the fuzzer): array index and priority
// only when set, each value's octets as they are.
void encode_cov_notification(Writer& out, const CovNotification& n);

}  // namespace bacstack
