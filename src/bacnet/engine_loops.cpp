// The two engine threads: the poll over every parameter of every active device, and the
// write of every command that arrives on MQTT.
#include <algorithm>
#include <exception>
#include <thread>

#include "bacnet/engine.hpp"
#include "bacstack/names.hpp"
#include "logging/loggable.hpp"
#include "valuetext/text_value.hpp"

namespace bacnet {

namespace {
constexpr std::int64_t kUpkeepStepMs = 1000;
}  // namespace

std::int64_t pause_after_pass(std::int64_t left_ms, std::size_t requests) {
    // With nothing to poll and no interval, the loop would only spin on the cache and fill
    // the log with its list messages.
    if (requests == 0) return std::max(left_ms, kEmptyPassFloorMs);
    return std::max<std::int64_t>(left_ms, 0);
}

std::size_t Bacnet::pollPass(DatabaseBacnet& database) {
    std::size_t requests = 0;
    {
        const std::lock_guard lock(transaction_lock);
        asked_this_pass_.clear();
    }
    database.loadDevices(DeviceFilter::Active);
    for (Device& d : database.active_devices) {
        database.loadObjects(d);
        for (Parameter& p : d.parameters) {
            const std::lock_guard lock(transaction_lock);
            database.current = &p;
            log_->info("[request][device:{0}][property:{1}][{2}:{3}][instance:{4}]", d.id,
                       p.property, p.object_type, p.object_name, p.instance);
            readProperty(d.id, p.object_type, p.instance, p.property);
            logAnswer(d.id);
            publishAnswer(p);
            resetAnswer(ctx_.answer);
            database.current = nullptr;
            ++requests;
        }
        database.releaseObjects(d);
    }
    database.releaseDevices(DeviceFilter::Active);
    return requests;
}

void Bacnet::pollLoop(DatabaseBacnet& database) {
    {
        // The write thread may already be in a transaction on the same answer.
        const std::lock_guard lock(transaction_lock);
        resetAnswer(ctx_.answer);
    }
    for (;;) {
        Timer pass(now_);
        pass.start(static_cast<std::int64_t>(
            std::min<std::uint64_t>(timings_.poll_interval, INT64_MAX / 4)));
        const std::size_t requests = pollPass(database);
        const std::int64_t ms = pause_after_pass(pass.expired() ? 0 : pass.remaining(), requests);
        // Slept until the deadline, whatever the write thread does meanwhile, in steps of at
        // most a second: a foreign device keeps its registration with its BBMD going while
        // nothing is polled. The lock is only tried: a write in progress does the upkeep
        // itself (every send and receive does), and the sleep never waits for it.
        const std::int64_t deadline = now_() + ms;
        for (std::int64_t left = ms; left > 0; left = deadline - now_()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kUpkeepStepMs)));
            if (!stack_.is_foreign_device()) continue;
            const std::unique_lock lock(transaction_lock, std::try_to_lock);
            if (lock.owns_lock() && stack_.upkeep_due()) stack_.maintain();
        }
    }
}

void Bacnet::writeCommand(DatabaseBacnet& database, const std::string& topic,
                          const std::string& payload, std::size_t refused_size) {
    // The MQTT client has said what it refused (at a bounded rate); a flood of them must
    // not reach the log through here.
    if (refused_size == 0)
        log_->info("Запись значения {0}", logging::loggable(payload, kMaxLoggedPayload));
    database.loadDevices(DeviceFilter::Active);
    for (Device& d : database.active_devices) {
        database.loadObjects(d);
        for (Parameter& p : d.parameters) {
            if (p.topic_in != topic) continue;
            if (p.read_only) {
                log_->info(
                    "Не удалось записать значение в параметр, запись в параметр {0} "
                    "ЗАПРЕЩЕНА!",
                    p.name);
                continue;
            }
            if (refused_size != 0) {
                publish(p.topic_error, kPayloadTooLarge);
                continue;
            }
            // The value's nodes live until the transaction has ended.
            valuetext::TextToValueResult value;
            const std::lock_guard lock(transaction_lock);
            database.current = &p;
            const int known = bacstack::known_property_tag(p.object_type, p.property);
            const std::uint32_t tag =
                known >= 0 ? static_cast<std::uint32_t>(known) : tagByName(p.tag);
            try {
                value = valuetext::textToValue(tag, payload);
            } catch (const std::exception&) {
                // Whatever a payload does to the parser, the write thread goes on.
                value.values.clear();
                value.error = valuetext::kParseValueError;
            }
            if (value.ok()) {
                writeProperty(d.id, p.object_type, p.instance, p.property, value.values);
            } else {
                ctx_.answer.error = value.error;
            }
            logAnswer(d.id);
            publishAnswer(p);
            resetAnswer(ctx_.answer);
            database.current = nullptr;
        }
        database.releaseObjects(d);
    }
    database.releaseDevices(DeviceFilter::Active);
}

void Bacnet::writeLoop(DatabaseBacnet& database) {
    {
        // The poll thread may already be in a transaction on the same answer.
        const std::lock_guard lock(transaction_lock);
        resetAnswer(ctx_.answer);
    }
    Command command;
    for (;;) {
        if (!outlet_.receive(command)) {
            // A client that cannot deliver must not turn this thread into a spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        writeCommand(database, command.topic, command.payload, command.refused_size);
    }
}

}  // namespace bacnet
