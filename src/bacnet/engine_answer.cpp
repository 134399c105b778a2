// The end of every transaction: its outcome to the "bacnet" log and to the parameter's
// MQTT topics.
#include <fmt/compile.h>
#include <fmt/format.h>

#include "bacnet/engine.hpp"
#include "converter/converter.hpp"
#include "logging/loggable.hpp"

namespace bacnet {

namespace {

constexpr std::uint32_t kDeviceAddressBinding = 30;
constexpr std::uint32_t kObjectList = 76;
constexpr std::uint32_t kPropertyList = 371;

// A value text as it goes into the log: device-supplied strings may hold line ends or be
// long; the published text is never changed.
std::string_view logged(const std::string& value, std::string& scratch) {
    if (logging::loggable_as_is(value, kMaxLoggedValue)) return value;
    scratch = logging::loggable(value, kMaxLoggedValue);
    return scratch;
}

}  // namespace

void Bacnet::logAnswer(std::uint32_t device, const Answer& a) {
    if (!a.error.empty()) {
        log_->error(std::string_view(a.error));
        return;
    }
    if (!a.success.empty()) log_->info(std::string_view(a.success));
    const std::size_t n = a.values.size();
    if (n == 0) return;

    // Each line is formatted once and handed over as finished text: this runs for every
    // transaction of the poll.
    fmt::memory_buffer line;
    const auto emit = [&] {
        log_->info(std::string_view(line.data(), line.size()));
        line.clear();
    };
    const auto header = [&] {
        fmt::format_to(std::back_inserter(line),
                       FMT_COMPILE("[response][device:{0}][property:{1}][tag:{2}]"), device,
                       a.property, a.tag);
    };
    std::string scratch;
    if (n == 1) {
        header();
        line.push_back(' ');
        const std::string_view v = logged(a.values.front(), scratch);
        line.append(v.data(), v.data() + v.size());
        emit();
        return;
    }
    if (a.property == kPropertyList) {
        for (const std::string& value : a.values) {
            if (value.empty()) continue;
            const std::string_view v = logged(value, scratch);
            line.append(v.data(), v.data() + v.size());
            line.push_back(' ');
        }
        emit();
        return;
    }
    header();
    emit();
    if (a.property == kDeviceAddressBinding &&
        forEachBindingLine(a.values, [&](std::string_view l) { log_->info(l); }))
        return;
    for (const std::string& v : a.values) {
        if (!v.empty()) log_->info(logged(v, scratch));
    }
}

void Bacnet::publish(const std::string& topic, std::string_view payload) {
    outlet_.publish(topic, std::string(payload));
}

void Bacnet::publishAnswer(const Parameter& p, const Answer& a) {
    if (!a.error.empty()) {
        publish(p.topic_error, a.error);
        return;
    }
    // A parameter published only through converters has no value topic; its subscribers
    // watch the error topic for what is not a value.
    const std::string& notices = p.topic_out.empty() ? p.topic_error : p.topic_out;
    if (!a.warning.empty()) publish(notices, a.warning);
    if (!a.success.empty()) publish(notices, a.success);
    if (a.values.empty()) {
        publish(p.topic_error, kNoValues);
        return;
    }
    if (a.property == kPropertyList || a.property == kObjectList) return;
    for (const std::string& v : a.values) {
        if (!p.topic_out.empty()) {
            publish(p.topic_out, v);
            continue;
        }
        for (const ConvertedTopic& t : p.topics) {
            if (!converter::isNumber(v)) {
                publish(t.topic, kNotANumber);
                continue;
            }
            const converter::Conversion c = converter::convertValue(v, t.converter_read);
            if (c.ok()) {
                publish(t.topic, c.payload);
            } else {
                log_->error("{0} : {1}", t.topic, c.error);
            }
        }
    }
}

}  // namespace bacnet
