#include "collector/site_scan.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

#include "bacstack/apdu.hpp"
#include "bacstack/names.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/value_codec.hpp"
#include "outcome/transaction.hpp"
#include "valuetext/value_text.hpp"

namespace collector {

namespace {

namespace property = bacstack::property;
namespace object_type = bacstack::object_type;

// BACnetServicesSupported (21): the bit of SubscribeCOV is its confirmed service choice.
constexpr std::size_t kSubscribeCovBit = bacstack::service::kSubscribeCov;
// What a value is guessed to take in an acknowledgement before it has been seen: a name of
// a couple of dozen characters, a primitive present-value, a priority array of sixteen NULLs
// (one octet each; slots in use make it longer, and a device that aborts a batch as too long
// gets batches half as large).
constexpr std::size_t kNameSize = 32;
constexpr std::size_t kValueSize = 10;
constexpr std::size_t kPriorityArraySize = 16;
constexpr std::size_t kSmallSize = 6;

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

template <class F>
bool for_each_part(std::string_view text, F&& f) {
    if (trim(text).empty()) return false;
    while (true) {
        const auto comma = text.find(',');
        if (!f(trim(text.substr(0, comma)))) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::uint32_t> instance_of(std::string_view s) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > bacstack::kMaxInstance)
        return std::nullopt;
    return v;
}

// The values of one property as far as they decode.
std::vector<bacstack::Value> decode_values(std::span<const std::uint8_t> data, std::uint32_t type,
                                           std::uint32_t prop, std::uint32_t index) {
    std::vector<bacstack::Value> values;
    while (!data.empty()) {
        bacstack::Value v;
        const int used = bacstack::decode_known_array_property(data, v, type, prop, index);
        if (used <= 0) break;
        values.push_back(std::move(v));
        if (static_cast<std::size_t>(used) >= data.size()) break;
        data = data.subspan(static_cast<std::size_t>(used));
    }
    return values;
}

std::string text_of(const SiteScanner::Result& r, std::uint32_t type, std::uint32_t prop) {
    if (!r.answered || r.values.empty()) return {};
    return valuetext::valueToText({r.values.front(), prop, type, 1});
}

template <class T>
const T* first_as(const SiteScanner::Result& r) {
    if (!r.answered || r.values.empty()) return nullptr;
    return std::get_if<T>(&r.values.front().data);
}

}  // namespace

bool ScanFilter::device_wanted(std::uint32_t instance) const {
    return ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
               return r.first <= instance && instance <= r.second;
           });
}

bool ScanFilter::type_wanted(std::uint32_t type) const {
    return types.empty() || types.count(type) != 0;
}

bool ScanFilter::name_wanted(const std::string& name) const {
    return name_pattern.empty() || ::fnmatch(name_pattern.c_str(), name.c_str(), 0) == 0;
}

bool parseRanges(std::string_view text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    const bool ok = for_each_part(text, [&](std::string_view part) {
        const auto dash = part.find('-');
        const auto low = instance_of(trim(part.substr(0, dash)));
        const auto high =
            dash == std::string_view::npos ? low : instance_of(trim(part.substr(dash + 1)));
        if (!low || !high || *low > *high) return false;
        ranges.emplace_back(*low, *high);
        return true;
    });
    if (ok) out = std::move(ranges);
    return ok;
}

bool parseTypes(std::string_view text, std::set<std::uint32_t>& out) {
    std::set<std::uint32_t> types;
    const bool ok = for_each_part(text, [&](std::string_view part) {
        const auto type = bacstack::object_type_from_text(part);
        if (!type || *type > bacstack::kMaxObjectType) return false;
        types.insert(*type);
        return true;
    });
    if (ok) out = std::move(types);
    return ok;
}

SiteScanner::SiteScanner(Collector& collector, std::int64_t timeout)
    : collector_(collector), timeout_(timeout) {}

bool SiteScanner::readOne(std::uint32_t device, const Read& read, Result& out) {
    const bacstack::ReadPropertyRequest asked = bacstack::read_property_request(
        read.object.type, read.object.instance, read.property, read.array_index);
    bacstack::Stack& stack = collector_.stack();
    const bacstack::Transaction t = outcome::run_transaction(
        stack, collector_.table(), device, bacstack::service::kReadProperty,
        [&] {
            return stack.send_read_property(device, read.object.type, read.object.instance,
                                            read.property, read.array_index);
        },
        outcome::read_property_accept(asked));
    out = Result{};
    if (t.end != bacstack::End::Answered) return false;
    bacstack::ReadPropertyAck ack;
    if (t.outcome.kind == bacstack::Outcome::Kind::ComplexAck &&
        bacstack::decode_read_property_ack(t.outcome.data, ack)) {
        out.answered = true;
        out.values =
            decode_values(ack.application_data, read.object.type, read.property, read.array_index);
    }
    return true;
}

SiteScanner::Batch SiteScanner::readBatch(std::uint32_t device, std::span<const Read> reads,
                                          std::span<Result> out) {
    std::vector<bacstack::ReadAccessSpec> request;
    for (const Read& r : reads) {
        if (request.empty() || !(request.back().object == r.object))
            request.push_back(bacstack::ReadAccessSpec{r.object, {}});
        request.back().properties.push_back(bacstack::PropertyReference{r.property, r.array_index});
    }
    bacstack::Stack& stack = collector_.stack();
    const bacstack::Transaction t = outcome::run_transaction(
        stack, collector_.table(), device, bacstack::service::kReadPropertyMultiple,
        [&] { return stack.send_read_property_multiple(device, request); },
        [&](std::span<const std::uint8_t> data) {
            std::vector<bacstack::ReadAccessResult> ack;
            return !bacstack::decode_read_property_multiple_ack(data, ack) ||
                   bacstack::acknowledges(ack, request);
        });
    if (t.end != bacstack::End::Answered) return Batch::Silent;
    const bacstack::Outcome& o = t.outcome;
    switch (o.kind) {
        case bacstack::Outcome::Kind::ComplexAck: {
            std::vector<bacstack::ReadAccessResult> ack;
            if (!bacstack::decode_read_property_multiple_ack(o.data, ack)) return Batch::Refused;
            std::size_t k = 0;
            for (const bacstack::ReadAccessResult& object : ack) {
                for (const bacstack::PropertyResult& p : object.results) {
                    if (k >= out.size()) return Batch::Refused;
                    out[k] = Result{};
                    if (!p.error) {
                        out[k].answered = true;
                        out[k].values = decode_values(p.application_data, object.object.type,
                                                      p.property, p.array_index);
                    }
                    ++k;
                }
            }
            return k == out.size() ? Batch::Done : Batch::Refused;
        }
        case bacstack::Outcome::Kind::Reject:
            if (o.reason == bacstack::reject_reason::unrecognized_service)
                return Batch::Unsupported;
            return o.reason == bacstack::reject_reason::buffer_overflow ? Batch::TooLarge
                                                                        : Batch::Refused;
        case bacstack::Outcome::Kind::Error:
            return o.readable && o.error_class == bacstack::error_class::services
                       ? Batch::Unsupported
                       : Batch::Refused;
        case bacstack::Outcome::Kind::Abort:
            switch (o.reason) {
                case bacstack::abort_reason::buffer_overflow:
                case bacstack::abort_reason::segmentation_not_supported:
                case bacstack::abort_reason::apdu_too_long:
                    return Batch::TooLarge;
                default:
                    return Batch::Refused;
            }
        default:
            return Batch::Refused;
    }
}

std::vector<SiteScanner::Result> SiteScanner::readMany(std::uint32_t device,
                                                       std::span<const Read> reads) {
    std::vector<Result> results(reads.size());
    const auto one_by_one = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && !silent_; ++i) {
            if (!readOne(device, reads[i], results[i])) silent_ = true;
        }
    };
    std::size_t at = 0;
    while (at < reads.size() && !silent_) {
        if (!multiple_) {
            one_by_one(at, reads.size());
            break;
        }
        // A batch fits the device's max APDU as a request and, by the sizes guessed, as an
        // acknowledgement; a device that aborts it gets batches of half as many reads.
        unsigned max_apdu = bacstack::kMaxApdu;
        bacstack::Address address;
        if (!collector_.stack().bind_request(device, max_apdu, address))
            max_apdu = bacstack::kMaxApdu;
        const std::size_t apdu = std::min<std::size_t>(max_apdu, bacstack::kMaxApdu);
        bacstack::ReadPropertyMultipleBuilder builder(
            bacstack::read_property_multiple_budget(apdu));
        std::size_t ack_size = bacstack::kComplexAckHeader;
        std::size_t end = at;
        while (end < reads.size() && (batch_limit_ == 0 || end - at < batch_limit_)) {
            const Read& r = reads[end];
            const bool new_object = end == at || !(reads[end - 1].object == r.object);
            const std::size_t more =
                bacstack::ack_overhead(bacstack::PropertyReference{r.property, r.array_index}) +
                r.expected_size + (new_object ? bacstack::kAckOverheadPerObject : 0);
            if (end > at && ack_size + more > apdu) break;
            if (!builder.add(r.object, bacstack::PropertyReference{r.property, r.array_index}))
                break;
            ack_size += more;
            ++end;
        }
        if (end == at) end = at + 1;  // never fits: let the device say so
        switch (readBatch(device, reads.subspan(at, end - at),
                          std::span<Result>(results).subspan(at, end - at))) {
            case Batch::Done:
                at = end;
                break;
            case Batch::Unsupported:
                multiple_ = false;
                break;
            case Batch::TooLarge:
                if (end - at == 1) {
                    one_by_one(at, end);
                    at = end;
                } else {
                    batch_limit_ = (end - at) / 2;
                }
                break;
            case Batch::Refused:
            case Batch::Silent:
                // Read on their own: one bad object does not cost its neighbours their values,
                // and a device that does not answer that either is taken for silent.
                one_by_one(at, end);
                at = end;
                break;
        }
    }
    return results;
}

std::vector<bacstack::ObjectId> SiteScanner::readObjectList(std::uint32_t device) {
    const bacstack::ObjectId self{object_type::device, device};
    std::vector<bacstack::ObjectId> objects;
    Result whole;
    const Read list{self, property::object_list, bacstack::kArrayAll, 0};
    const bacstack::ReadPropertyRequest asked = bacstack::read_property_request(
        object_type::device, device, property::object_list, bacstack::kArrayAll);
    bacstack::Stack& stack = collector_.stack();
    const bacstack::Transaction t = outcome::run_transaction(
        stack, collector_.table(), device, bacstack::service::kReadProperty,
        [&] {
            return stack.send_read_property(device, object_type::device, device,
                                            property::object_list, bacstack::kArrayAll);
        },
        outcome::read_property_accept(asked));
    if (t.end != bacstack::End::Answered) {
        silent_ = true;
        return objects;
    }
    bacstack::ReadPropertyAck ack;
    if (t.outcome.kind == bacstack::Outcome::Kind::ComplexAck &&
        bacstack::decode_read_property_ack(t.outcome.data, ack)) {
        for (const bacstack::Value& v : decode_values(ack.application_data, list.object.type,
                                                      list.property, list.array_index)) {
            if (const auto* id = std::get_if<bacstack::ObjectId>(&v.data)) objects.push_back(*id);
        }
        return objects;
    }
    // Too long for one unsegmented answer: its length, then its elements.
    Result count;
    if (!readOne(device, Read{self, property::object_list, 0, kSmallSize}, count)) return objects;
    const auto* n = first_as<std::uint64_t>(count);
    if (n == nullptr) return objects;
    std::vector<Read> elements;
    for (std::uint64_t i = 1; i <= *n && i <= bacstack::kMaxInstance; ++i)
        elements.push_back(
            Read{self, property::object_list, static_cast<std::uint32_t>(i), kSmallSize});
    for (const Result& r : readMany(device, elements)) {
        if (const auto* id = first_as<bacstack::ObjectId>(r)) objects.push_back(*id);
    }
    return objects;
}

std::optional<ScannedDevice> SiteScanner::scan(std::uint32_t device, const ScanFilter& filter) {
    multiple_ = true;
    batch_limit_ = 0;
    silent_ = false;
    collector_.table().set_timings(bacstack::TransactionTimings{
        std::chrono::milliseconds(timeout_), std::chrono::milliseconds(kCollectorStepMs),
        kCollectorStepMs, kCollectorStepMs, std::chrono::milliseconds(kCollectorStepMs)});

    const bacstack::ObjectId self{object_type::device, device};
    const std::vector<Read> about{
        Read{self, property::object_name, bacstack::kArrayAll, kNameSize},
        Read{self, property::vendor_identifier, bacstack::kArrayAll, kSmallSize},
        Read{self, property::model_name, bacstack::kArrayAll, kNameSize},
        Read{self, property::protocol_services_supported, bacstack::kArrayAll, kSmallSize + 2}};
    const std::vector<Result> told = readMany(device, about);
    if (silent_) return std::nullopt;
    ScannedDevice d;
    d.instance = device;
    d.name = text_of(told[0], object_type::device, property::object_name);
    if (const auto* vendor = first_as<std::uint64_t>(told[1]))
        d.vendor_id = static_cast<std::uint32_t>(*vendor);
    d.model = text_of(told[2], object_type::device, property::model_name);
    if (const auto* services = first_as<bacstack::BitString>(told[3]))
        d.subscribe_cov =
            services->bits.size() > kSubscribeCovBit && services->bits[kSubscribeCovBit];

    std::vector<bacstack::ObjectId> objects = readObjectList(device);
    if (silent_ || objects.empty()) return std::nullopt;
    objects.erase(std::remove_if(objects.begin(), objects.end(),
                                 [&](const bacstack::ObjectId& o) {
                                     return o.type == object_type::device ||
                                            !filter.type_wanted(o.type);
                                 }),
                  objects.end());

    std::vector<Read> reads;
    reads.reserve(objects.size() * 4);
    for (const bacstack::ObjectId& o : objects) {
        reads.push_back(Read{o, property::object_name, bacstack::kArrayAll, kNameSize});
        reads.push_back(Read{o, property::present_value, bacstack::kArrayAll, kValueSize});
        reads.push_back(Read{o, property::priority_array, bacstack::kArrayAll, kPriorityArraySize});
        reads.push_back(Read{o, property::units, bacstack::kArrayAll, kSmallSize});
    }
    const std::vector<Result> results = readMany(device, reads);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Result* r = &results[i * 4];
        ScannedObject o;
        o.object_type = objects[i].type;
        o.instance = objects[i].instance;
        o.name = text_of(r[0], o.object_type, property::object_name);
        if (!filter.name_wanted(o.name)) continue;
        if (r[1].answered && !r[1].values.empty())
            o.value_tag = bacstack::app_tag(r[1].values.front());
        o.has_priority_array = r[2].answered;
        if (const auto* units = first_as<bacstack::Enumerated>(r[3])) o.units = units->value;
        d.objects.push_back(std::move(o));
    }
    // A device that stopped answering half way would leave a file that quietly lacks points.
    if (silent_) return std::nullopt;
    return d;
}

}  // namespace collector
