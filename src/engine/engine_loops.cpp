// The engine thread's loops (the poll passes, the writes handed over, the waits between
// passes) and the command thread's side of the writes.
#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "bacstack/names.hpp"
#include "bacstack/value_codec.hpp"
#include "engine/engine.hpp"
#include "engine/engine_runs.hpp"
#include "logging/loggable.hpp"
#include "valuetext/text_value.hpp"

namespace engine {

namespace {
// The longest the engine thread sleeps without looking at the data link's upkeep.
constexpr std::int64_t kUpkeepStepMs = 1000;
// Writes handed over and not yet taken by the engine thread; the command thread waits
// beyond this.
constexpr std::size_t kMaxQueuedWrites = 256;
// Writes the engine thread holds for their devices at most.
constexpr std::size_t kMaxWaitingWrites = 1024;
// With devices in parallel, the writes one device may keep waiting; and how often a refusal
// beyond them is logged.
constexpr std::size_t kMaxWaitingWritesPerDevice = 64;
constexpr std::int64_t kRefusalLogEveryMs = 1000;
// How often the parallel poll reads the list of active devices again, at the least.
constexpr std::int64_t kDeviceListRefreshMs = 1000;
// Packets handled in one go when the idle wait finds some.
constexpr std::size_t kPacketsPerWake = 64;
// Subscriptions due this close together are renewed in one wake-up of the engine.
constexpr std::int64_t kCovBatchMs = 100;
}  // namespace

// Parameters of one device in memory at a time with the field-speed options: a batch never
// spans two pages, so a page holds several of the largest batches.
constexpr std::size_t kParameterPage = 512;

namespace {

// An application-tagged NULL: tag number 0 and length 0 in one octet (20.2.2).
constexpr auto kNullOctet = static_cast<std::uint8_t>(bacstack::application_tag::null << 4);

// The JSON null, with the white space a publisher may leave around it.
bool is_null_payload(std::string_view payload) {
    const auto first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    const auto last = payload.find_last_not_of(" \t\r\n");
    return payload.substr(first, last - first + 1) == "null";
}

}  // namespace

std::int64_t pause_after_pass(std::int64_t left_ms, std::size_t requests) {
    // With nothing to poll and no interval, the loop would only spin on the cache and fill
    // the log with its list messages.
    if (requests == 0) return std::max(left_ms, kEmptyPassFloorMs);
    return std::max<std::int64_t>(left_ms, 0);
}

// --- the engine thread ------------------------------------------------------------------

void Engine::begin_pass(Run& run) {
    expect_device(run.device->id);
    flush_cache_note(run.device->id);
    if (options_.availability) presence_[run.device->id].name = run.device->name;
    run.descriptions.clear();
    run.describing = options_.meta_topics && described_.count(run.device->id) == 0;
    if (run.describing) queue_description(run);
    if (!paged()) {
        cache_.loadObjects(*run.device);
    } else {
        run.last_id = -1;
        run.more = true;
        next_page(run);
    }
    if (run.describing) queue_descriptions(run);
}

void Engine::end_pass(Run& run) {
    presence_after_pass(run);
    if (run.describing) {
        described_.insert(run.device->id);
        describing_.erase(run.device->id);
        run.describing = false;
        run.descriptions.clear();
    }
    if (!paged()) {
        cache_.releaseObjects(*run.device);
        return;
    }
    // A large device's page goes back to the allocator between passes.
    std::vector<Parameter>().swap(run.device->parameters);
}

bool Engine::next_page(Run& run) {
    std::vector<Parameter>& page = run.device->parameters;
    page.clear();
    run.next = 0;
    if (!run.more) return false;
    cache_.readParameters(run.device->id, run.last_id, kParameterPage, page);
    run.more = page.size() == kParameterPage;
    if (!page.empty()) run.last_id = page.back().id;
    return !page.empty();
}

bool Engine::take_writes() {
    std::vector<Handover> taken;
    {
        const std::lock_guard lock(queue_lock_);
        // Taken only while the writes waiting for their devices stay bounded: commands
        // arriving faster than all devices' time-outs end must hold up the command thread
        // (and so the MQTT client's bounded queue), not grow this list.
        std::size_t room = kMaxWaitingWrites - std::min(waiting_count_, kMaxWaitingWrites);
        while (!queue_.empty() && room > 0) {
            if (std::holds_alternative<WriteJob>(queue_.front())) --room;
            taken.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (!taken.empty()) queue_changed_.notify_all();
    }
    for (Handover& item : taken) {
        if (const CommandNote* note = std::get_if<CommandNote>(&item)) {
            serve_note(*note);
            continue;
        }
        WriteJob& job = std::get<WriteJob>(item);
        std::deque<WriteJob>& mine = waiting_writes_[job.device];
        if (mine.size() < kMaxWaitingWritesPerDevice) {
            mine.push_back(std::move(job));
            ++waiting_count_;
            continue;
        }
        // A device that does not answer must not hold up the commands of the others (they
        // would wait behind its backlog once the bound is reached): its own commands beyond
        // its share are refused, each on its own error topic.
        const std::int64_t now = now_();
        if (now - refusal_logged_ms_ >= kRefusalLogEveryMs) {
            log_->warn("[device:{0}][write][{1} commands waiting][refused] {2}", job.device,
                       kMaxWaitingWritesPerDevice, job.parameter.topic_in);
            refusal_logged_ms_ = now;
        }
        publish(job.parameter.topic_error, kRequestRefused);
    }
    return !waiting_writes_.empty();
}

void Engine::serve_note(const CommandNote& note) {
    switch (note.kind) {
        case CommandNote::Kind::Received:
            log_->info("Запись значения {0}", logging::loggable(note.text, kMaxLoggedPayload));
            return;
        case CommandNote::Kind::ReadOnly:
            log_->info(
                "Не удалось записать значение в параметр, запись в параметр {0} "
                "ЗАПРЕЩЕНА!",
                note.text);
            return;
        case CommandNote::Kind::TooLarge:
            publish(note.parameter.topic_error, kPayloadTooLarge);
            return;
        case CommandNote::Kind::Refused:
            logAnswer(note.device, note.answer);
            publishAnswer(note.parameter, note.answer);
            return;
        case CommandNote::Kind::Unloaded: {
            // The command topic ".../C/on" names its channel's error topic ".../C/meta/error".
            log_->warn("[write][cache unavailable] {0}", logging::loggable(note.text, 256));
            constexpr std::string_view kOn = "/on";
            const std::string& t = note.text;
            if (t.size() > kOn.size() && t.compare(t.size() - kOn.size(), kOn.size(), kOn) == 0)
                publish(t.substr(0, t.size() - kOn.size()) + "/meta/error", kCacheUnavailable);
            return;
        }
    }
}

void Engine::schedule(std::vector<Run*>& runs, std::size_t& requests) {
    const std::int64_t now = now_();
    take_writes();
    const std::size_t slots = options_.parallel_devices;
    // Lanes are devices with a request in flight. Devices whose last request got no answer
    // share a part of them (all of the one lane of the plain sequence).
    const std::size_t silent_slots = silent_lanes();
    std::size_t busy_devices = devices_in_flight();
    std::size_t silent_busy = silent_in_flight();
    const auto lane_free = [&](std::uint32_t device) {
        return busy_devices < slots && !busy(device) &&
               (!silent(device) || silent_busy < silent_slots);
    };
    const auto take_lane = [&](std::uint32_t device) {
        ++busy_devices;
        if (silent(device)) ++silent_busy;
    };
    // A command waits for its own device's transaction only, a device's commands go out in
    // the order they came, and devices take turns: one device's backlog does not hold up
    // the commands of the others.
    if (!waiting_writes_.empty()) {
        auto it = waiting_writes_.upper_bound(last_write_device_);
        for (std::size_t seen = waiting_writes_.size(); seen > 0; --seen) {
            if (it == waiting_writes_.end()) it = waiting_writes_.begin();
            const std::uint32_t device = it->first;
            if (lane_free(device)) {
                start_write(std::move(it->second.front()));
                it->second.pop_front();
                --waiting_count_;
                take_lane(device);
                last_write_device_ = device;
            }
            it = it->second.empty() ? waiting_writes_.erase(it) : std::next(it);
        }
    }
    schedule_cov(busy_devices);
    silent_busy = silent_in_flight();
    // Without devices in parallel every pass in progress counts (one device after another);
    // with them, only the passes of devices that answer: a silent device's pass holds no lane
    // between its requests.
    const bool one_lane = slots <= 1;
    const auto counts = [&](const Run* r) {
        return r->in_pass && (one_lane || !silent(r->device->id));
    };
    std::size_t in_pass = static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), counts));
    for (Run* run : runs) {
        const std::uint32_t device = run->device->id;
        if (!run->in_pass) {
            if (run->done || run->due_ms > now || !lane_free(device)) continue;
            if ((one_lane || !silent(device)) && in_pass >= slots) continue;
            // The pass of this device begins: its parameters are loaded for it.
            run->in_pass = true;
            if (counts(run)) ++in_pass;
            run->next = 0;
            run->singles.clear();
            run->probe_due = false;
            run->unanswered_rest = 0;
            run->pass_requests = 0;
            run->pass_start_ms = now;
            if (options_.parallel_devices > 1) asked_this_pass_.erase(device);
            begin_pass(*run);
        }
        if (!lane_free(device) || waiting_writes_.count(device) != 0) continue;
        const bool counted = counts(run);
        if (start_read(*run, requests)) {
            take_lane(device);
            continue;
        }
        // Every parameter has been read: the pass of this device is over.
        end_pass(*run);
        run->in_pass = false;
        if (counted) --in_pass;
        run->done = true;
        const std::int64_t period = interval_of(device);
        run->due_ms = run->pass_start_ms +
                      pause_after_pass(period - (now - run->pass_start_ms), run->pass_requests) +
                      (now - run->pass_start_ms);
    }
}

void Engine::pump() {
    table_->advance();
    table_->take_ended(ended_);
    if (ended_.empty()) {
        std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
        bacstack::Address src;
        const auto wait =
            static_cast<unsigned>(std::min<std::uint64_t>(timings_.delay, UINT32_MAX));
        stack_.receive_and_handle(src, buffer, wait);
        return;
    }
    std::vector<bacstack::Transaction> ended;
    ended.swap(ended_);
    for (bacstack::Transaction& t : ended) handle_end(t);
}

void Engine::drive(std::vector<Run*>& runs, std::size_t& requests) {
    for (;;) {
        schedule(runs, requests);
        if (flights_.empty() &&
            std::none_of(runs.begin(), runs.end(), [](const Run* r) { return r->in_pass; })) {
            // Nothing in flight after scheduling: all is done, but for the subscriptions that
            // the end of a pass has just found (and their reads), which start now.
            if (next_cov_ms_ > now_()) return;
            schedule(runs, requests);
            if (flights_.empty()) return;
        }
        pump();
    }
}

std::size_t Engine::poll_pass(DatabaseBacnet& database) {
    std::size_t requests = 0;
    asked_this_pass_.clear();
    database.loadDevices(DeviceFilter::Active);
    // The registry's own records: the command thread may walk the same parameters.
    std::vector<std::unique_ptr<Run>> owned;
    std::vector<Run*> runs;
    const std::int64_t now = now_();
    for (Device& d : database.active_devices) {
        if (options_.poll_intervals.count(d.id) != 0) {
            // Its own pace: in the passes that fall due for it, at most as often as they go.
            std::int64_t& due = own_pace_due_ms_[d.id];
            if (due > now) continue;
            due = now + interval_of(d.id);
        }
        owned.push_back(std::make_unique<Run>(d));
        runs.push_back(owned.back().get());
    }
    drive(runs, requests);
    database.releaseDevices(DeviceFilter::Active);
    return requests;
}

void Engine::serve_writes() {
    std::vector<Run*> none;
    std::size_t requests = 0;
    drive(none, requests);
}

void Engine::idle_until(std::int64_t deadline) {
    // Until the deadline, whatever the writes do meanwhile; in steps of at most a second when
    // the data link has timed work (a foreign device keeps its registration with its BBMD
    // while nothing is polled).
    const bool upkeep = stack_.has_upkeep();
    for (std::int64_t left = deadline - now_(); left > 0; left = deadline - now_()) {
        wait_for_work(upkeep ? std::min(left, kUpkeepStepMs) : left);
        serve_writes();
        if (stack_.upkeep_due()) stack_.maintain();
    }
}

void Engine::wait_for_work(std::int64_t ms) {
    // Until a renewal or a confirming read is due, at the latest; those due within
    // kCovBatchMs of each other go out together, so that a thousand subscriptions do not
    // wake the engine a thousand times per renewal period.
    const std::int64_t now = now_();
    const std::int64_t until = subscriptions_.empty()
                                   ? now + ms
                                   : std::min(now + ms, std::max(next_cov_ms_, now + kCovBatchMs));
    for (;;) {
        {
            const std::lock_guard lock(queue_lock_);
            if (!queue_.empty()) return;
        }
        const std::int64_t left = until - now_();
        if (left <= 0) return;
        switch (stack_.wait(std::chrono::milliseconds(left), wakeup_.fd())) {
            case bacstack::Wake::Datagram:
                // Notifications, Who-Is and I-Am are handled as they come, a bounded number
                // at a time so that a flood cannot keep the engine from its deadlines.
                stack_.handle_waiting(kPacketsPerWake);
                break;
            case bacstack::Wake::Signal:
                wakeup_.drain();
                break;
            case bacstack::Wake::Timeout:
                return;
        }
    }
}

void Engine::pollLoop(DatabaseBacnet& database) {
    if (options_.parallel_devices > 1) poll_loop_parallel(database);
    for (;;) {
        Timer pass(now_);
        pass.start(static_cast<std::int64_t>(
            std::min<std::uint64_t>(timings_.poll_interval, INT64_MAX / 4)));
        const std::size_t requests = poll_pass(database);
        const std::int64_t ms = pause_after_pass(pass.expired() ? 0 : pass.remaining(), requests);
        idle_until(now_() + ms);
    }
}

void Engine::poll_loop_parallel(DatabaseBacnet& database) {
    // Each device keeps its own pace: its next pass is due poll_interval after its last one
    // began, so a slow or silent device holds up nobody else. The list of active devices is
    // read again every poll_interval (at least every kDeviceListRefreshMs).
    std::vector<std::unique_ptr<Run>> owned;
    const std::int64_t refresh = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timings_.poll_interval, INT64_MAX / 4)),
        kDeviceListRefreshMs);
    for (;;) {
        database.loadDevices(DeviceFilter::Active);
        for (auto& r : owned) r->dropped = true;
        for (const Device& d : database.active_devices) {
            const auto it = std::find_if(owned.begin(), owned.end(),
                                         [&d](const auto& r) { return r->device->id == d.id; });
            if (it != owned.end()) {
                (*it)->dropped = false;
            } else {
                owned.push_back(std::make_unique<Run>(d));
                owned.back()->due_ms = now_();
            }
        }
        database.releaseDevices(DeviceFilter::Active);
        std::vector<Run*> runs;
        for (auto& r : owned) runs.push_back(r.get());
        const std::int64_t until = now_() + refresh;
        std::size_t requests = 0;
        while (now_() < until) {
            for (Run* r : runs) {
                if (!r->in_pass && r->done) r->done = r->due_ms > now_();
                if (r->dropped && !r->in_pass) r->done = true;
            }
            schedule(runs, requests);
            if (!flights_.empty()) {
                pump();
                continue;
            }
            // Nothing in flight: wait for the next due pass, a write or the refresh.
            std::int64_t next = until;
            for (const Run* r : runs) {
                if (!r->dropped && !r->in_pass) next = std::min(next, r->due_ms);
            }
            const std::int64_t left =
                std::min(std::max<std::int64_t>(next - now_(), 0), kUpkeepStepMs);
            if (left > 0) wait_for_work(left);
            if (stack_.upkeep_due()) stack_.maintain();
        }
        std::erase_if(owned, [](const auto& r) { return r->dropped && !r->in_pass; });
    }
}

// --- the command thread -------------------------------------------------------------------

void Engine::write_command(DatabaseBacnet& database, const std::string& topic,
                           const std::string& payload, std::size_t refused_size) {
    // The MQTT client has said what it refused (at a bounded rate); a flood of them must
    // not reach the log through here.
    if (refused_size == 0) {
        CommandNote note;
        note.kind = CommandNote::Kind::Received;
        note.text = payload;
        enqueue(std::move(note));
    }
    if (paged()) {
        // Found by the topic's index, not by walking every parameter of every device.
        std::vector<std::pair<std::uint32_t, Parameter>> targets;
        if (database.readCommandTargets(topic, targets) != 0) {
            cache_unavailable(topic);
            return;
        }
        for (const auto& [device, p] : targets) write_to(device, p, payload, refused_size);
        return;
    }
    if (database.loadDevices(DeviceFilter::Active) != 0) {
        database.releaseDevices(DeviceFilter::Active);
        cache_unavailable(topic);
        return;
    }
    for (Device& d : database.active_devices) {
        if (database.loadObjects(d) != 0) {
            database.releaseObjects(d);
            database.releaseDevices(DeviceFilter::Active);
            cache_unavailable(topic);
            return;
        }
        for (Parameter& p : d.parameters) {
            if (p.topic_in != topic) continue;
            write_to(d.id, p, payload, refused_size);
        }
        database.releaseObjects(d);
    }
    database.releaseDevices(DeviceFilter::Active);
}

void Engine::cache_unavailable(const std::string& topic) {
    CommandNote note;
    note.kind = CommandNote::Kind::Unloaded;
    note.text = topic;
    enqueue(std::move(note));
}

void Engine::write_to(std::uint32_t device, const Parameter& p, const std::string& payload,
                      std::size_t refused_size) {
    if (p.read_only) {
        CommandNote note;
        note.kind = CommandNote::Kind::ReadOnly;
        note.text = p.name;
        enqueue(std::move(note));
        return;
    }
    if (refused_size != 0) {
        CommandNote note;
        note.kind = CommandNote::Kind::TooLarge;
        note.parameter = p;
        enqueue(std::move(note));
        return;
    }
    const std::uint8_t priority = p.priority.value_or(kWritePriority);
    if (p.priority && p.property == bacstack::property::present_value && is_null_payload(payload)) {
        // Relinquish: a NULL at the channel's priority gives the slot back to the others.
        enqueue(WriteJob{device, p, {kNullOctet}, priority});
        return;
    }
    const int known = bacstack::known_property_tag(p.object_type, p.property);
    const std::uint32_t tag = known >= 0 ? static_cast<std::uint32_t>(known) : tagByName(p.tag);
    valuetext::TextToValueResult value;
    if (known < 0 && !is_tag_name(p.tag)) {
        // A channel without a type to write (its tag empty or misspelt, "Real" for "real")
        // would take any payload for a NULL: a relinquish reported as a successful write.
        value.error = valuetext::kParseValueError;
    } else {
        try {
            value = valuetext::textToValue(tag, payload);
        } catch (const std::exception&) {
            // Whatever a payload does to the parser, the command thread goes on.
            value.values.clear();
            value.error = valuetext::kParseValueError;
        }
    }
    if (!value.ok()) {
        CommandNote note;
        note.kind = CommandNote::Kind::Refused;
        note.device = device;
        note.parameter = p;
        note.answer.error = value.error;
        enqueue(std::move(note));
        return;
    }
    enqueue(WriteJob{device, p, bacstack::encode_values(value.values), priority});
}

void Engine::enqueue(Handover item) {
    {
        std::unique_lock lock(queue_lock_);
        queue_changed_.wait(lock, [this] { return queue_.size() < kMaxQueuedWrites; });
        queue_.push_back(std::move(item));
    }
    wakeup_.signal();
}

void Engine::writeLoop(DatabaseBacnet& database) {
    Command command;
    for (;;) {
        if (!outlet_.receive(command)) {
            // A client that cannot deliver must not turn this thread into a spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Handed over without waiting for the writes: the engine thread keeps each device's
        // commands in order, and a device that does not answer holds up only its own.
        write_command(database, command.topic, command.payload, command.refused_size);
    }
}

}  // namespace engine
