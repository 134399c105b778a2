// The name tables as generated from data/bacnet, with the fallbacks and oddities of the
// reference library that the published texts depend on.
#include "bacstack/names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "bacstack/name_tables.hpp"
#include "bacstack/protocol_numbers.hpp"

namespace bacstack {
namespace {

// Short aliases for the two fallback texts, so the expected column stays readable.
constexpr std::string_view R = kReservedName;
constexpr std::string_view V = kProprietaryName;

struct NameCase {
    const char* table;
    // Wrapped in std::function so functions from every table fit one case list.
    std::function<std::string_view(std::uint32_t)> fn;
    std::uint32_t number;
    std::string_view expected;
};

TEST(Names, NumberToText) {
    // Most tables read R for a number without a row inside their standard range, and V from their
    // proprietary start upward; e.g. objects 65 to 127 give R and 128 to 0xFFFFFFFF give V.
    // Properties and units also have named rows above a V range, with R past them (4194333,
    // 65536). Event state has no V range, so 1000 is still R. Abort and reject have a row named
    // Proprietary at 64, and V starts at 65.
    const NameCase cases[] = {
        {"object", object_type_name, 0, "analog-input"},
        {"object", object_type_name, 8, "device"},
        {"object", object_type_name, 31, R},  // timer has no entry
        {"object", object_type_name, 30, "access-door"},
        {"object", object_type_name, 32, "access-credential"},
        {"object", object_type_name, 64, "color-temperature"},
        {"object", object_type_name, 65, R},
        {"object", object_type_name, 127, R},
        {"object", object_type_name, 128, V},
        {"object", object_type_name, 0xFFFFFFFF, V},
        {"property", property_name, 0, "acked-transitions"},
        {"property", property_name, 18, "(deleted in 135-2001)"},
        {"property", property_name, 73, "number-of-APDU-retries"},
        {"property", property_name, 85, "present-value"},
        {"property", property_name, 180, "COV-period"},
        {"property", property_name, 391, "strike-count"},
        {"property", property_name, 392, "strike-count"},
        {"property", property_name, 511, "issuer-certificate-files"},
        {"property", property_name, 466, R},
        {"property", property_name, 512, V},
        {"property", property_name, 4194303, V},
        {"property", property_name, 4194304, "max-bvlc-length-accepted"},
        {"property", property_name, 4194333, R},
        {"property", property_name, 4194337, "trim-fade-time"},
        {"property", property_name, 4194338, R},
        {"error class", error_class_name, 0, "device"},
        {"error class", error_class_name, 63, R},
        {"error class", error_class_name, 64, V},
        {"error code", error_code_name, 83, "communication-disabled"},
        {"error code", error_code_name, 85, "access-denied"},
        {"error code", error_code_name, 255, R},
        {"error code", error_code_name, 256, V},
        {"abort", abort_reason_name, 0, "Other"},
        {"abort", abort_reason_name, 63, R},
        {"abort", abort_reason_name, 64, "Proprietary"},
        {"abort", abort_reason_name, 65, V},
        {"reject", reject_reason_name, 64, "Proprietary"},
        {"reject", reject_reason_name, 65, V},
        {"reject", reject_reason_name, 63, R},
        {"event state", event_state_name, 3, "high limit"},
        {"event state", event_state_name, 4, "low limit"},
        {"event state", event_state_name, 5, R},
        {"event state", event_state_name, 1000, R},
        {"polarity", binary_polarity_name, 1, "reverse"},
        {"polarity", binary_polarity_name, 2, R},
        {"present value", binary_present_value_name, 0, "inactive"},
        {"present value", binary_present_value_name, 1, "active"},
        {"reliability", reliability_name, 9, "mult-state-fault"},
        {"reliability", reliability_name, 11, R},
        {"reliability", reliability_name, 25, "multi-state-out-of-range"},
        {"segmentation", segmentation_name, 3, "no-segmentation"},
        {"device status", device_status_name, 5, "backup-in-progress"},
        {"node type", node_type_name, 11, "other"},
        {"node type", node_type_name, 12, R},
        {"units", engineering_unit_name, 0, "square-meters"},
        {"units", engineering_unit_name, 234, "pH"},
        {"units", engineering_unit_name, 256, V},
        {"units", engineering_unit_name, 47807, V},
        {"units", engineering_unit_name, 47808, "standard-cubic-feet-per-day"},
        {"units", engineering_unit_name, 50000, V},
        {"units", engineering_unit_name, 65535, V},
        {"units", engineering_unit_name, 65536, R},
        {"app tag", application_tag_name, 0, "Null"},
        {"app tag", application_tag_name, 15, "Reserved 3"},
        {"app tag", application_tag_name, 16, R},
        {"app tag", application_tag_name, 18, "BACnetWeeknday"},
        {"app tag", application_tag_name, 25, R},
        {"app tag", application_tag_name, 44, "BACnetScale"},
        {"app tag", application_tag_name, 46, R},
    };
    // On a failure the message shows the table and the number.
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.number), c.expected) << c.table << " " << c.number;
}

TEST(Names, TextToNumber) {
    using Lookup = std::function<std::optional<std::uint32_t>(std::string_view)>;
    const struct {
        Lookup fn;
        std::string_view text;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {object_type_from_name, "analog-input", 0u},
        {object_type_from_name, "Analog-Input", 0u},
        {object_type_from_name, "DEVICE", 8u},
        {object_type_from_name, "timer", std::nullopt},
        {object_type_from_name, " device", std::nullopt},
        {object_type_from_name, "devic", std::nullopt},
        {object_type_from_name, R, std::nullopt},
        {property_from_name, "strike-count", 391u},
        {property_from_name, "present-value", 85u},
        {property_from_name, "cov-period", 180u},
        {property_from_name, "nonsense", std::nullopt},
        {error_code_from_name, "access-denied", 83u},
        {error_code_from_name, "ACCESS-DENIED", 83u},
        {error_code_from_name, "communication-disabled", 83u},
        {error_code_from_name, "unknown-property", 32u},
        {abort_reason_from_name, "proprietary", 64u},
        {reject_reason_from_name, "Proprietary", 64u},
        {event_state_from_name, "high limit", 3u},
        {engineering_unit_from_name, "ph", 234u},
        {application_tag_from_name, "BACnetScale", 44u},
        {object_type_from_text, "device", 8u},
        {object_type_from_text, "8", 8u},
        {object_type_from_text, "0x10", 16u},
        {object_type_from_text, "010", 8u},
        {object_type_from_text, "-1", 0xFFFFFFFFu},
        {object_type_from_text, "12abc", std::nullopt},
        {object_type_from_text, "", std::nullopt},
        {property_from_text, "85", 85u},
        {property_from_text, "present-value", 85u},
        {event_state_from_text, "normal", 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.expected) << c.text;
}

// The named constants are made from the same rows as the texts: each names the number
// whose text it was made of, and that text looks up to it again.
TEST(Names, ProtocolNumbersMatchTheirTexts) {
    using Name = std::function<std::string_view(std::uint32_t)>;
    using Lookup = std::function<std::optional<std::uint32_t>(std::string_view)>;
    // Each row checks three things: the constant's value, the text it prints, and that text's
    // look-up back to the same constant.
    const struct {
        std::uint32_t number;
        std::uint32_t expected;
        Name name;
        Lookup lookup;
        std::string_view text;
    } cases[] = {
        {property::present_value, 85, property_name, property_from_name, "present-value"},
        {property::object_list, 76, property_name, property_from_name, "object-list"},
        {property::number_of_apdu_retries, 73, property_name, property_from_name,
         "number-of-APDU-retries"},
        {property::cov_period, 180, property_name, property_from_name, "COV-period"},
        {property::deleted_in_135_2001, 18, property_name, property_from_name,
         "(deleted in 135-2001)"},
        // The second strike-count row gets its number; the name look-up finds the first.
        {property::strike_count, 391, property_name, property_from_name, "strike-count"},
        {object_type::analog_value, 2, object_type_name, object_type_from_name, "analog-value"},
        {object_type::device, 8, object_type_name, object_type_from_name, "device"},
        {error_class::services, 5, error_class_name, error_class_from_name, "services"},
        {error_code::optional_functionality_not_supported, 45, error_code_name,
         error_code_from_name, "optional-functionality-not-supported"},
        {reject_reason::unrecognized_service, 9, reject_reason_name, reject_reason_from_name,
         "Unrecognized Service"},
        {abort_reason::segmentation_not_supported, 4, abort_reason_name, abort_reason_from_name,
         "Segmentation Not Supported"},
        {abort_reason::invalid_apdu_in_this_state, 2, abort_reason_name, abort_reason_from_name,
         "Invalid APDU in this State"},
        {segmentation::no_segmentation, 3, segmentation_name, segmentation_from_name,
         "no-segmentation"},
        {event_state::high_limit, 3, event_state_name, event_state_from_name, "high limit"},
        {engineering_unit::degrees_celsius, 62, engineering_unit_name, engineering_unit_from_name,
         "degrees-celsius"},
        {engineering_unit::ph, 234, engineering_unit_name, engineering_unit_from_name, "pH"},
        {application_tag::double_, 5, application_tag_name, application_tag_from_name, "Double"},
        {application_tag::bacnet_date_time, 20, application_tag_name, application_tag_from_name,
         "BACnetDateTime"},
        {application_tag::bacnet_cov_subscription, 28, application_tag_name,
         application_tag_from_name, "BACnetCOVSubscription"},
        {application_tag::bacnet_xy_color, 35, application_tag_name, application_tag_from_name,
         "BACnetxyColor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.number, c.expected) << c.text;
        EXPECT_EQ(c.name(c.number), c.text) << c.text;
        EXPECT_EQ(c.lookup(c.text), c.number) << c.text;
    }
    // The second strike-count row has its own constant and prints the same text, but looking that
    // text up gives 391, not 392.
    EXPECT_EQ(property::strike_count_392, 392u);
    EXPECT_EQ(property_name(property::strike_count_392), "strike-count");
}

// These counts pin the generated tables; a change in data/bacnet that adds or drops rows fails
// here.
TEST(Names, GeneratedTablesHaveTheDocumentedRowCounts) {
    EXPECT_EQ(tables::object_types().size(), 64u);
    EXPECT_EQ(tables::property_ids().size(), 516u);
    EXPECT_EQ(tables::error_codes().size(), 206u);
    EXPECT_EQ(tables::engineering_units().size(), 413u);
    EXPECT_EQ(tables::application_tags().size(), 40u);
    EXPECT_EQ(tables::known_property_tags().size(), 80u);
}

TEST(Names, KnownPropertyTag) {
    // -1 means no application tag is given for that object type and property, as for the
    // priority-array and other Device properties below.
    const struct {
        std::uint32_t type, property;
        int tag;
    } cases[] = {
        {0, 123, 30},                    // weekly-schedule of any object
        {17, 123, 30},    {17, 38, 31},  // exception-schedule
        {6, 23, 29},                     // datelist
        {17, 32, 19},                    // effective-period
        {20, 54, 23},                    // list-of-object-property-references
        {0, 187, 44},                    // scale
        {0, 130, 21},                    // event-time-stamps
        {44, 85, 20},                    // present-value of datetime-value
        {43, 164, 20},    {63, 85, 35},
        {53, 85, 47},     {0, 85, -1},  // present-value of anything else is primitive
        {2, 164, -1},     {0, 87, -1},  // priority-array: handled but not typed
        {8, 30, -1},      {8, 76, -1},
        {0, 4194334, 36}, {0, 4194335, -1},
    };
    // On a failure the message shows the object type and property that were asked for.
    for (const auto& c : cases)
        EXPECT_EQ(known_property_tag(c.type, c.property), c.tag) << c.type << "/" << c.property;
}

}  // namespace
}  // namespace bacstack
