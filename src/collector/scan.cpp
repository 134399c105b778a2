/*
 * Drives BACnet discovery and ReadProperty scans for the collector and writes each answer to the
 * report log. readWithTimeout runs one confirmed read and leaves the result in answer_, through
 * takeAck for a complex ACK. The capture fields reset by clearCapture tell takeAck whether the
 * decoded values also belong in an object list or in one object's property set. Callers set the
 * capture before a read, and takeAck or clearCapture resets it afterwards. discover fills
 * discovered_ through the I-Am handler, and scanDevice walks each object's properties.
 */
#include "collector/scan.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <charconv>

#include "bacstack/apdu.hpp"
#include "bacstack/names.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/value_codec.hpp"
#include "bacstack/who_is.hpp"
#include "logging/logging.hpp"
#include "outcome/outcome_text.hpp"
#include "outcome/timer.hpp"
#include "outcome/transaction.hpp"
#include "valuetext/value_text.hpp"

namespace collector {

namespace {

namespace property = bacstack::property;
namespace application_tag = bacstack::application_tag;
namespace object_type = bacstack::object_type;

}  // namespace

// The I-Am handler captures this, so the Collector must stay at one address for as long as the
// stack can deliver I-Am messages; Who-Is requests go to the stack's own handler.
Collector::Collector(bacstack::Stack& stack)
    : stack_(stack),
      table_(stack, {}),
      console_(logging::get("console")),
      all_(logging::get("all")),
      file_(logging::get("file")) {
    outcome::resetAnswer(answer_);
    stack_.set_unconfirmed_handler(
        bacstack::service::kIAm,
        [this](std::span<const std::uint8_t> s, const bacstack::Address& src) { onIAm(s, src); });
    stack_.set_unconfirmed_handler(bacstack::service::kWhoIs, stack_.who_is_handler());
}

void Collector::onIAm(std::span<const std::uint8_t> service, const bacstack::Address& src) {
    bacstack::IAm i_am;
    if (!bacstack::decode_i_am(service, i_am)) return;
    // try_emplace keeps an existing entry, so a repeated I-Am leaves the device's object list as
    // it is, while the binding is added again each time. An I-Am that fails to decode is dropped.
    discovered_.try_emplace(i_am.device_id);
    stack_.add_binding(i_am.device_id, i_am.max_apdu, src);
}

void Collector::clearCapture() {
    requested_property_ = bacstack::kNoProperty;
    collect_ = false;
    current_object_ = nullptr;
    object_list_ = nullptr;
}

void Collector::takeAck(std::span<const std::uint8_t> service) {
    bacstack::ReadPropertyAck ack;
    if (!bacstack::decode_read_property_ack(service, ack)) {
        console_->error("Ошибка декодирования");
        return;
    }
    outcome::Answer& answer = answer_;
    answer.property = ack.property;
    std::span<const std::uint8_t> rest = ack.application_data;
    // Values are decoded one after another from the application data. k is the 1-based position
    // passed to the text rendering, and answer.tag ends up as the tag of the last value decoded.
    for (unsigned k = 1;; ++k) {
        bacstack::Value value;
        const int used = bacstack::decode_known_array_property(rest, value, ack.object.type,
                                                               ack.property, ack.array_index);
        if (used < 0) break;
        answer.values.push_back(valuetext::valueToText({value, ack.property, ack.object.type, k}));
        const std::uint8_t tag = bacstack::app_tag(value);
        answer.tag = tag;
        if (tag == application_tag::enumerated && requested_property_ == property::property_list &&
            collect_ && current_object_) {
            current_object_->properties.insert(std::get<bacstack::Enumerated>(value.data).value);
        } else if (tag == application_tag::object_id &&
                   requested_property_ == property::object_list && collect_ && object_list_) {
            const auto id = std::get<bacstack::ObjectId>(value.data);
            object_list_->push_back(CollectorObject{
                id.type, id.instance, std::string(bacstack::object_type_name(id.type)), {}});
        }
        // Stops when a decode consumes nothing, which would otherwise loop on the same bytes, or
        // when it consumes all that is left.
        if (used == 0 || static_cast<std::size_t>(used) >= rest.size()) break;
        rest = rest.subspan(static_cast<std::size_t>(used));
    }
    // The capture is reset after every ACK, so a caller that reads several times into one list
    // must set it again before each read.
    clearCapture();
}

void Collector::readWithTimeout(std::int64_t timeout, std::uint32_t device, std::uint32_t type,
                                std::uint32_t instance, std::uint32_t property,
                                std::uint32_t array_index) {
    table_.set_timings(bacstack::TransactionTimings{
        std::chrono::milliseconds(timeout), std::chrono::milliseconds(kCollectorStepMs),
        kCollectorStepMs, kCollectorStepMs, std::chrono::milliseconds(kCollectorStepMs)});
    // Error, Reject and Abort answers carry no property; the report header still names it.
    answer_.property = property;
    reading_ = bacstack::read_property_request(type, instance, property, array_index);
    const bacstack::ReadPropertyRequest asked = reading_;
    const bacstack::Transaction t = outcome::run_transaction(
        stack_, table_, device, bacstack::service::kReadProperty,
        [&] { return stack_.send_read_property(device, type, instance, property, array_index); },
        outcome::read_property_accept(asked));
    const outcome::Answer ending = outcome::ending_answer(t);
    // The ends without an answer are told on the console only.
    if (bacstack::answered(t.outcome) || t.peer_request) {
        answer_.error = ending.error;
        answer_.abort_reason = ending.abort_reason;
    }
    if (const auto* ack = std::get_if<bacstack::ending::ComplexAck>(&t.outcome)) {
        takeAck(ack->data);
    } else if (std::holds_alternative<bacstack::ending::TimedOut>(t.outcome)) {
        console_->error("Выход за задержку времени TSM");
    } else if (!bacstack::answered(t.outcome)) {
        console_->error("Выход за задержку времени APDU");
    }
}

void Collector::logCollectorAnswer(std::uint32_t device) {
    // Runs once per property read. Each line is formatted once, with compiled formats, and
    // handed to the logger as finished text: formatting a header string and then the line
    // around it again took nearly as long as decoding and rendering the answer itself.
    const outcome::Answer& a = answer_;
    const std::size_t n = a.values.size();
    // A read that left no error text and no values logs nothing, not even the header line.
    if (a.error.empty() && n == 0) return;
    fmt::memory_buffer line;
    const auto emit = [&] {
        file_->info(std::string_view(line.data(), line.size()));
        line.clear();
    };
    // For example, device 42 and property 76 give "[42    ][Свойство:  76]": the device is
    // left-aligned in six columns and the property right-aligned in four.
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("[{0:<6}][Свойство:{1:>4}][TAG:{2:>3}]"),
                   device, a.property, a.tag);
    // An error or a single value goes on the header line after a space; otherwise the header
    // stands alone and each non-empty value gets its own line.
    if (!a.error.empty() || n == 1) {
        line.push_back(' ');
        const std::string& text = a.error.empty() ? a.values.front() : a.error;
        line.append(text.data(), text.data() + text.size());
        emit();
        return;
    }
    emit();
    // When the binding helper returns false, the values are logged one per line, as for any other
    // property.
    if (a.property == property::device_address_binding &&
        outcome::for_each_binding_line(a.values, [&](std::string_view l) { file_->info(l); }))
        return;
    for (const std::string& v : a.values) {
        if (!v.empty()) file_->info(std::string_view(v));
    }
}

void Collector::writeObjectHeader(std::uint32_t device, std::uint32_t type,
                                  const std::string& type_name, std::uint32_t instance) {
    if (type == object_type::device) {
        file_->info("\n\n\n[device:{0}][{1}:{2}][instance:{3}][data device]\n", device, type_name,
                    type, instance);
    } else {
        file_->info("\n\n\n[device:{0}][{1}:{2}][instance:{3}][data object]\n", device, type_name,
                    type, instance);
    }
}

void Collector::readObjectListByElement(std::int64_t timeout, ObjectList& list,
                                        std::uint32_t device) {
    resetAnswer();
    readWithTimeout(timeout, device, object_type::device, device, property::object_list, 0);
    std::uint32_t count = 0;
    const outcome::Answer& a = answer_;
    // Index 0 of the object list holds its length. The element reads go ahead only when that read
    // gave exactly one value whose text starts with an unsigned decimal, so "12" leads to reads of
    // indexes 1 to 12.
    if (!a.error.empty() || a.values.size() != 1) return;
    const std::string& text = a.values.front();
    if (std::from_chars(text.data(), text.data() + text.size(), count).ec != std::errc{}) return;
    for (std::uint32_t index = 1; index <= count; ++index) {
        resetAnswer();
        requested_property_ = property::object_list;
        object_list_ = &list;
        collect_ = true;
        readWithTimeout(timeout, device, object_type::device, device, property::object_list, index);
    }
    clearCapture();
    resetAnswer();
}

void Collector::scanDevice(std::int64_t timeout, ObjectList& list, std::uint32_t device) {
    resetAnswer();
    requested_property_ = property::object_list;
    object_list_ = &list;
    collect_ = true;
    readWithTimeout(timeout, device, object_type::device, device, property::object_list);
    // The element-by-element fallback runs only when the whole-list read was aborted for lack of
    // segmentation support and produced no entries.
    const bool too_long =
        answer_.abort_reason == bacstack::abort_reason::segmentation_not_supported;
    clearCapture();
    if (too_long && list.empty()) readObjectListByElement(timeout, list, device);

    const std::size_t total = list.size();
    std::size_t k = 0;
    for (CollectorObject& o : list) {
        ++k;
        requested_property_ = property::property_list;
        current_object_ = &o;
        collect_ = true;
        readWithTimeout(timeout, device, o.object_type, o.instance, property::property_list);
        clearCapture();
        console_->debug("Проход {0:4} из {1}", k, total);
        writeObjectHeader(device, o.object_type, o.type_name, o.instance);
        resetAnswer();
        const auto read_one = [&](std::uint32_t p) {
            readWithTimeout(timeout, device, o.object_type, o.instance, p);
            logCollectorAnswer(device);
            resetAnswer();
        };
        // An object whose property list came back empty is probed over 0 to kProbeLastStandard and
        // kProbeFirstHigh to kProbeLastHigh instead. Each read is logged, and the answer is reset
        // before the next.
        if (!o.properties.empty()) {
            for (const std::uint32_t p : o.properties) read_one(p);
        } else {
            for (std::uint32_t p = 0; p <= kProbeLastStandard; ++p) read_one(p);
            for (std::uint32_t p = kProbeFirstHigh; p <= kProbeLastHigh; ++p) read_one(p);
        }
    }
}

void Collector::scanProperty(std::int64_t timeout, ObjectList& list, std::uint32_t device,
                             std::uint32_t property) {
    // collect_ is false, so takeAck adds nothing to list; the single answer is logged under a
    // device-object header.
    requested_property_ = property;
    object_list_ = &list;
    collect_ = false;
    readWithTimeout(timeout, device, object_type::device, device, property);
    writeObjectHeader(device, object_type::device,
                      std::string(bacstack::object_type_name(object_type::device)), device);
    logCollectorAnswer(device);
    resetAnswer();
}

// The Who-Is goes out once, and the receive loop runs until the timeout passes, each I-Am going
// through onIAm. The devices are then logged with their position among all found.
void Collector::discover(std::int64_t timeout, std::int32_t low, std::int32_t high) {
    outcome::Timer timer;
    timer.start(timeout);
    stack_.send_who_is(low, high);
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    bacstack::Address src;
    while (!timer.expired()) stack_.receive_and_handle(src, buffer, kCollectorStepMs);
    std::size_t k = 0;
    for (const auto& entry : discovered_) {
        all_->info("[УСТРОЙСТВО:{0}][{1} ИЗ {2}]", entry.first, ++k, discovered_.size());
    }
}

}  // namespace collector
