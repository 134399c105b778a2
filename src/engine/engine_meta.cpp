// Meta topics: retained descriptions beside the values, read from each device once a process
// (after it is discovered, and again after every restart of the gateway): the device's name,
// and of each channel its units, its description (or the object's name when it has none)
// and whether it takes commands.
#include <cstdint>
#include <string>

#include "bacstack/limits.hpp"
#include "engine/engine.hpp"
#include "engine/engine_runs.hpp"
#include "outcome/outcome_text.hpp"

namespace engine {

namespace {

constexpr std::string_view kErrorSuffix = "/meta/error";

// What has gone out of a channel's descriptions (bits), and the key of the device's own.
constexpr std::uint8_t kWritableDone = 1;
constexpr std::uint8_t kUnitsDone = 2;
constexpr std::uint8_t kDescriptionDone = 4;
constexpr std::int64_t kDeviceKey = INT64_MIN;

// "/devices/{0}/controls/{1}": the error topic without its "/meta/error".
std::string channel_base(const Parameter& p) {
    const std::string& t = p.topic_error;
    if (t.size() >= kErrorSuffix.size() &&
        t.compare(t.size() - kErrorSuffix.size(), kErrorSuffix.size(), kErrorSuffix) == 0)
        return t.substr(0, t.size() - kErrorSuffix.size());
    return {};
}

}  // namespace

void Engine::queue_description(Run& run) {
    // Only what a pass cut short by a lost read has not described yet.
    if ((describing_[run.device->id][kDeviceKey] & kDescriptionDone) == 0)
        run.descriptions.push_back({Run::kDeviceItem, bacstack::property::object_name});
}

void Engine::queue_descriptions(Run& run) {
    const std::vector<Parameter>& page = run.device->parameters;
    auto& done = describing_[run.device->id];
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::string base = channel_base(page[i]);
        if (base.empty()) continue;
        std::uint8_t& mask = done[page[i].id];
        if ((mask & kWritableDone) == 0) {
            // What the gateway takes on the command topic, not what the device would: that
            // is what a subscriber can do with the channel.
            outlet_.publish_retained(base + std::string(kMetaWritable),
                                     page[i].read_only ? "false" : "true");
            mask |= kWritableDone;
        }
        if ((mask & kUnitsDone) == 0) run.descriptions.push_back({i, bacstack::property::units});
        if ((mask & kDescriptionDone) == 0)
            run.descriptions.push_back({i, bacstack::property::description});
    }
}

bool Engine::start_description(Run& run) {
    if (run.descriptions.empty()) return false;
    const Run::Description item = run.descriptions.front();
    run.descriptions.pop_front();
    const std::uint32_t device = run.device->id;
    std::uint32_t object_type = bacstack::object_type::device;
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

void Engine::end_description(Flight& f, const bacstack::Transaction& t) {
    Run& run = *f.run;
    if (!bacstack::answered(t.outcome)) {
        // A device that does not answer now goes on in a later pass where this one stopped:
        // one lost read a pass, not one for each description.
        run.describing = false;
        run.descriptions.clear();
        return;
    }
    const Answer answer = read_answer(t, f.asked);
    const bool ok = answer.error.empty() && answer.warning.empty() && !answer.values.empty();
    const std::string text = ok ? answer.values.front() : std::string();
    const Run::Description item = f.description;
    auto& done = describing_[run.device->id];
    if (item.index == Run::kDeviceItem) {
        if (ok)
            outlet_.publish_retained("/devices/" + run.device->name + std::string(kMetaName), text);
        done[kDeviceKey] |= kDescriptionDone;
        return;
    }
    const Parameter& p = run.device->parameters[item.index];
    const std::string base = channel_base(p);
    std::uint8_t& mask = done[p.id];
    switch (item.property) {
        case bacstack::property::units:
            // An object without units (a binary input, a character string) has no topic.
            if (ok) outlet_.publish_retained(base + std::string(kMetaUnits), text);
            mask |= kUnitsDone;
            break;
        case bacstack::property::description:
            if (ok && !text.empty()) {
                outlet_.publish_retained(base + std::string(kMetaDescription), text);
                mask |= kDescriptionDone;
            } else {
                run.descriptions.push_front({item.index, bacstack::property::object_name});
            }
            break;
        case bacstack::property::object_name:
            if (ok) outlet_.publish_retained(base + std::string(kMetaDescription), text);
            mask |= kDescriptionDone;
            break;
        default:
            break;
    }
}

}  // namespace engine
