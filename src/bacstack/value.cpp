/*
 * Maps values to their application tag numbers, and gives the zero primitive for a tag and the
 * date octet for a year. kValueTags is indexed by ValueData's variant index: the first 13 entries
 * equal their index, the constructed types take application_tag constants, and UnknownForm's entry
 * is a placeholder because it carries its own tag. The static_asserts pin the variant positions
 * that the table and zero_primitive rely on, so reordering ValueData or PrimitiveValue fails to
 * compile.
 */
#include "bacstack/value.hpp"

#include <array>

namespace bacstack {

namespace {

// Tag of each ValueData alternative, by variant index.
constexpr std::array<std::uint8_t, std::variant_size_v<ValueData>> kValueTags = {
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    12,
    application_tag::bacnet_date_range,
    application_tag::bacnet_date_time,
    application_tag::bacnet_time_stamp,
    application_tag::bacnet_device_object_property_reference,
    application_tag::bacnet_destination,
    application_tag::bacnet_calendar_entry,
    application_tag::bacnet_weekly_schedule,
    application_tag::bacnet_special_event,
    application_tag::bacnet_scale,
    0};  // UnknownForm: its own tag

static_assert(std::variant_size_v<PrimitiveValue> == 13);
static_assert(std::is_same_v<std::variant_alternative_t<12, ValueData>, ObjectId>);
static_assert(std::is_same_v<std::variant_alternative_t<21, ValueData>, Scale>);
static_assert(std::is_same_v<std::variant_alternative_t<22, ValueData>, UnknownForm>);

}  // namespace

std::uint8_t app_tag(const Value& value) {
    // Checked first because the table's last entry is only a placeholder 0.
    if (const auto* unknown = std::get_if<UnknownForm>(&value.data)) return unknown->tag;
    return kValueTags[value.data.index()];
}

std::uint8_t app_tag(const PrimitiveValue& value) {
    // PrimitiveValue lists its alternatives in tag order, so the variant index is the tag: a float
    // is index 4, tag 4.
    return static_cast<std::uint8_t>(value.index());
}

// Tags above 12 return false and leave out untouched.
bool zero_primitive(std::uint32_t tag, PrimitiveValue& out) {
    switch (tag) {
        case 0:
            out = Null{};
            return true;
        case 1:
            out = false;
            return true;
        case 2:
            out = std::uint64_t{0};
            return true;
        case 3:
            out = std::int32_t{0};
            return true;
        case 4:
            out = 0.0f;
            return true;
        case 5:
            out = 0.0;
            return true;
        case 6:
            out = OctetString{};
            return true;
        case 7:
            out = CharacterString{};
            return true;
        case 8:
            out = BitString{};
            return true;
        case 9:
            out = Enumerated{};
            return true;
        case 10:
            out = Date{};
            return true;
        case 11:
            out = Time{};
            return true;
        case 12:
            out = ObjectId{};
            return true;
        default:
            return false;
    }
}

std::uint8_t year_octet(std::uint16_t year) {
    // 1900..2155 are tried first: 2024 gives 124.
    if (year >= kYearBase && year <= kYearBase + 255)
        return static_cast<std::uint8_t>(year - kYearBase);
    // Years 0..255 are taken as already offset: 124 gives 124. Anything else, such as 1899 or
    // 2200, becomes kUnspecified.
    if (year <= 255) return static_cast<std::uint8_t>(year);
    return kUnspecified;
}

}  // namespace bacstack
