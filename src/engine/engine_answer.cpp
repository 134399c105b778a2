// The end of every transaction: its outcome to the "bacnet" log and to the parameter's
// MQTT topics.
#include <fmt/compile.h>
#include <fmt/format.h>

#include "converter/converter.hpp"
#include "engine/engine.hpp"
#include "logging/loggable.hpp"

namespace engine {

namespace {

// A value text as it goes into the log: device-supplied strings may hold line ends or be
// long; the published text is never changed.
std::string_view logged(const std::string& value, std::string& scratch) {
    if (logging::loggable_as_is(value, kMaxLoggedValue)) return value;
    scratch = logging::loggable(value, kMaxLoggedValue);
    return scratch;
}

}  // namespace

void Engine::logAnswer(std::uint32_t device, const Answer& a) {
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
    if (a.property == bacstack::property::property_list) {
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
    if (a.property == bacstack::property::device_address_binding &&
        for_each_binding_line(a.values, [&](std::string_view l) { log_->info(l); }))
        return;
    for (const std::string& v : a.values) {
        if (!v.empty()) log_->info(logged(v, scratch));
    }
}

void Engine::publish(const std::string& topic, std::string_view payload) {
    outlet_.publish(topic, std::string(payload));
}

void Engine::publishAnswer(const Parameter& p, const Answer& a) {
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
    if (a.property == bacstack::property::property_list ||
        a.property == bacstack::property::object_list)
        return;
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
            publish_converted(t.topic, v, t.converter_read);
        }
    }
}

void Engine::publish_converted(const std::string& topic, const std::string& value_text,
                               const std::string& script) {
    if (!conversions_) {
        // The outlet and the logger are safe to call from the converter threads.
        conversions_ = std::make_unique<converter::Publisher>(
            [this](const std::string& t, const std::string& payload) {
                outlet_.publish(t, payload);
            },
            [log = log_](const std::string& t, const std::string& error) {
                log->error("{0} : {1}", t, error);
            });
    }
    conversions_->submit(topic, value_text, script);
}

bool Engine::settle_conversions(std::chrono::milliseconds limit) {
    return !conversions_ || conversions_->flush(limit);
}

}  // namespace engine
