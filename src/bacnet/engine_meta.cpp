// Meta topics: retained descriptions beside the values, read from each device once a process
// (after it is discovered, and again after every restart of the gateway): the device's name,
// and of each channel its units, its description (or the object's name when it has none)
// and whether it takes commands.
#include <string>

#include "bacnet/engine.hpp"
#include "bacnet/engine_runs.hpp"
#include "bacnet/outcome_text.hpp"
#include "bacstack/limits.hpp"

namespace bacnet {

namespace {

constexpr std::uint32_t kObjectName = 77;
constexpr std::uint32_t kDescription = 28;
constexpr std::uint32_t kUnits = 117;
constexpr std::uint32_t kDeviceType = 8;
constexpr std::string_view kErrorSuffix = "/meta/error";

// "/devices/{0}/controls/{1}": the error topic without its "/meta/error".
std::string channel_base(const Parameter& p) {
    const std::string& t = p.topic_error;
    if (t.size() >= kErrorSuffix.size() &&
        t.compare(t.size() - kErrorSuffix.size(), kErrorSuffix.size(), kErrorSuffix) == 0)
        return t.substr(0, t.size() - kErrorSuffix.size());
    return {};
}

}  // namespace

void Bacnet::queueDescriptions(Run& run) {
    const std::vector<Parameter>& page = run.device->parameters;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::string base = channel_base(page[i]);
        if (base.empty()) continue;
        // What the gateway takes on the command topic, not what the device would: that is
        // what a subscriber can do with the channel.
        outlet_.publishRetained(base + std::string(kMetaWritable),
                                page[i].read_only ? "false" : "true");
        run.descriptions.push_back({i, kUnits});
        run.descriptions.push_back({i, kDescription});
    }
}

bool Bacnet::startDescription(Run& run) {
    if (run.descriptions.empty()) return false;
    const Run::Description item = run.descriptions.front();
    run.descriptions.pop_front();
    const std::uint32_t device = run.device->id;
    std::uint32_t object_type = kDeviceType;
    std::uint32_t instance = device;
    if (item.index != Run::kDeviceItem) {
        const Parameter& p = run.device->parameters[item.index];
        object_type = p.object_type;
        instance = p.instance;
    }
    auto f = std::make_unique<Flight>();
    f->kind = Flight::Kind::Describe;
    f->device = device;
    f->run = &run;
    f->description = item;
    f->asked =
        bacstack::read_property_request(object_type, instance, item.property, bacstack::kArrayAll);
    const std::uint32_t property = item.property;
    const std::uint64_t ticket = table_->start(
        device, bacstack::service::kReadProperty,
        [this, device, object_type, instance, property] {
            return stack_.send_read_property(device, object_type, instance, property,
                                             bacstack::kArrayAll);
        },
        read_property_accept(f->asked));
    flights_.emplace(ticket, std::move(f));
    return true;
}

void Bacnet::endDescription(Flight& f, const bacstack::Transaction& t) {
    Run& run = *f.run;
    if (t.end != bacstack::End::Answered) {
        // A device that does not answer now is described in a later pass, once it does: one
        // lost read a pass, not one for each description.
        run.describing = false;
        run.descriptions.clear();
        return;
    }
    const Answer answer = read_answer(t, f.asked);
    const bool ok = answer.error.empty() && answer.warning.empty() && !answer.values.empty();
    const std::string text = ok ? answer.values.front() : std::string();
    const Run::Description item = f.description;
    if (item.index == Run::kDeviceItem) {
        if (ok)
            outlet_.publishRetained("/devices/" + run.device->name + std::string(kMetaName), text);
        return;
    }
    const Parameter& p = run.device->parameters[item.index];
    const std::string base = channel_base(p);
    switch (item.property) {
        case kUnits:
            // An object without units (a binary input, a character string) has no topic.
            if (ok) outlet_.publishRetained(base + std::string(kMetaUnits), text);
            break;
        case kDescription:
            if (ok && !text.empty()) {
                outlet_.publishRetained(base + std::string(kMetaDescription), text);
            } else {
                run.descriptions.push_front({item.index, kObjectName});
            }
            break;
        case kObjectName:
            if (ok) outlet_.publishRetained(base + std::string(kMetaDescription), text);
            break;
        default:
            break;
    }
}

}  // namespace bacnet
