// The engine thread's loops (the poll passes, the writes handed over, the waits between
// passes) and the command thread's side of the writes.
#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "bacnet/engine.hpp"
#include "bacnet/engine_runs.hpp"
#include "bacstack/names.hpp"
#include "bacstack/value_codec.hpp"
#include "logging/loggable.hpp"
#include "valuetext/text_value.hpp"

namespace bacnet {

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
// The longest a handed-over write waits while the engine listens for notifications.
constexpr std::int64_t kListenStepMs = 20;
// Subscriptions due this close together are renewed in one wake-up of the engine.
constexpr std::int64_t kCovBatchMs = 100;
}  // namespace

// Parameters of one device in memory at a time with the field-speed options: a batch never
// spans two pages, so a page holds several of the largest batches.
constexpr std::size_t kParameterPage = 512;

namespace {

constexpr std::uint32_t kPresentValue = 85;
// An application-tagged NULL (20.2.2).
constexpr std::uint8_t kApplicationNull = 0x00;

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

void Bacnet::beginPass(Run& run) {
    run.descriptions.clear();
    run.describing = options_.meta_topics && described_.count(run.device->id) == 0;
    if (run.describing) run.descriptions.push_back({Run::kDeviceItem, 77});
    if (!paged()) {
        cache_.loadObjects(*run.device);
    } else {
        run.last_id = -1;
        run.more = true;
        nextPage(run);
    }
    if (run.describing) queueDescriptions(run);
}

void Bacnet::endPass(Run& run) {
    if (run.describing) {
        described_.insert(run.device->id);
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

bool Bacnet::nextPage(Run& run) {
    std::vector<Parameter>& page = run.device->parameters;
    page.clear();
    run.next = 0;
    if (!run.more) return false;
    cache_.readParameters(run.device->id, run.last_id, kParameterPage, page);
    run.more = page.size() == kParameterPage;
    if (!page.empty()) run.last_id = page.back().id;
    return !page.empty();
}

bool Bacnet::takeWrites() {
    {
        const std::lock_guard lock(queue_lock_);
        // Taken only while the writes waiting for their devices stay bounded: commands for a
        // silent device arriving faster than its time-outs end must hold up the command
        // thread (and so the MQTT client's bounded queue), not grow this list.
        bool taken = false;
        while (!queue_.empty() && waiting_count_ < kMaxWaitingWrites) {
            WriteJob& job = queue_.front();
            std::deque<WriteJob>& mine = waiting_writes_[job.device];
            if (options_.parallel_devices > 1 && mine.size() >= kMaxWaitingWritesPerDevice) {
                // A device that does not answer must not hold up the commands of the others
                // (they would wait behind its backlog once the bound is reached): its own
                // commands beyond its share are refused.
                refused_writes_.push_back(std::move(job));
                ++writes_done_;
            } else {
                mine.push_back(std::move(job));
                ++waiting_count_;
            }
            queue_.pop_front();
            taken = true;
        }
        if (taken) queue_changed_.notify_all();
    }
    for (const WriteJob& job : refused_writes_) {
        const std::int64_t now = now_();
        if (now - refusal_logged_ms_ >= kRefusalLogEveryMs) {
            log_->warn("[device:{0}][write][{1} commands waiting][refused] {2}", job.device,
                       kMaxWaitingWritesPerDevice, job.parameter.topic_in);
            refusal_logged_ms_ = now;
        }
        publish(job.parameter.topic_error, kRequestRefused);
    }
    refused_writes_.clear();
    return !waiting_writes_.empty();
}

void Bacnet::schedule(std::vector<Run*>& runs, std::size_t& requests) {
    const std::int64_t now = now_();
    std::erase_if(listening_, [now](const auto& l) { return l.second <= now; });
    takeWrites();
    const std::size_t slots = options_.parallel_devices;
    // Counted once here and kept up to date below: every start makes an idle device busy.
    std::size_t busy_devices = busyDevices();
    // A command waits for its own device's transaction only, and a device's commands go
    // out in the order they came.
    for (auto it = waiting_writes_.begin(); it != waiting_writes_.end();) {
        if (busy_devices < slots && !busy(it->first)) {
            startWrite(std::move(it->second.front()));
            it->second.pop_front();
            --waiting_count_;
            ++busy_devices;
        }
        it = it->second.empty() ? waiting_writes_.erase(it) : std::next(it);
    }
    scheduleCov(busy_devices);
    std::size_t in_pass = static_cast<std::size_t>(
        std::count_if(runs.begin(), runs.end(), [](const Run* r) { return r->in_pass; }));
    for (Run* run : runs) {
        const std::uint32_t device = run->device->id;
        if (!run->in_pass) {
            if (run->done || run->due_ms > now || in_pass >= slots || busy_devices >= slots ||
                busy(device))
                continue;
            // The pass of this device begins: its parameters are loaded for it.
            run->in_pass = true;
            ++in_pass;
            run->next = 0;
            run->singles.clear();
            run->pass_requests = 0;
            run->pass_start_ms = now;
            if (options_.parallel_devices > 1) asked_this_pass_.erase(device);
            beginPass(*run);
        }
        if (busy_devices >= slots || busy(device) || waiting_writes_.count(device) != 0) continue;
        if (startRead(*run, requests)) {
            ++busy_devices;
            continue;
        }
        // Every parameter has been read: the pass of this device is over.
        endPass(*run);
        run->in_pass = false;
        --in_pass;
        run->done = true;
        const std::int64_t period = static_cast<std::int64_t>(
            std::min<std::uint64_t>(timings_.poll_interval, INT64_MAX / 4));
        run->due_ms = run->pass_start_ms +
                      pause_after_pass(period - (now - run->pass_start_ms), run->pass_requests) +
                      (now - run->pass_start_ms);
    }
}

void Bacnet::pump() {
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
    for (bacstack::Transaction& t : ended) handleEnd(t);
}

void Bacnet::drive(std::vector<Run*>& runs, std::size_t& requests) {
    for (;;) {
        schedule(runs, requests);
        if (flights_.empty() && listening_.empty() &&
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

std::size_t Bacnet::pollPass(DatabaseBacnet& database) {
    std::size_t requests = 0;
    asked_this_pass_.clear();
    database.loadDevices(DeviceFilter::Active);
    // The registry's own records: the command thread may walk the same parameters.
    std::vector<std::unique_ptr<Run>> owned;
    std::vector<Run*> runs;
    for (Device& d : database.active_devices) {
        owned.push_back(std::make_unique<Run>(d));
        runs.push_back(owned.back().get());
    }
    drive(runs, requests);
    database.releaseDevices(DeviceFilter::Active);
    return requests;
}

void Bacnet::serveWrites() {
    std::vector<Run*> none;
    std::size_t requests = 0;
    drive(none, requests);
}

void Bacnet::idleUntil(std::int64_t deadline) {
    // Until the deadline, whatever the writes do meanwhile; in steps of at most a second,
    // so that a foreign device keeps its registration with its BBMD while nothing is polled.
    for (std::int64_t left = deadline - now_(); left > 0; left = deadline - now_()) {
        waitForWork(std::min(left, kUpkeepStepMs));
        serveWrites();
        if (stack_.upkeep_due()) stack_.maintain();
    }
}

void Bacnet::waitForWork(std::int64_t ms) {
    if (subscriptions_.empty()) {
        std::unique_lock lock(queue_lock_);
        queue_changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return !queue_.empty(); });
        return;
    }
    // Notifications come whenever the devices see a change: the data link is listened to in
    // short steps, and a write handed over meanwhile waits at most one of them.
    // Until a renewal or a confirming read is due, at the latest; those due within
    // kCovBatchMs of each other go out together, so that a thousand subscriptions do not
    // wake the engine a thousand times per renewal period.
    const std::int64_t now = now_();
    const std::int64_t until = std::min(now + ms, std::max(next_cov_ms_, now + kCovBatchMs));
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    bacstack::Address src;
    for (;;) {
        {
            const std::lock_guard lock(queue_lock_);
            if (!queue_.empty()) return;
        }
        const std::int64_t left = until - now_();
        if (left <= 0) return;
        stack_.receive_and_handle(
            src, buffer, static_cast<unsigned>(std::min<std::int64_t>(left, kListenStepMs)));
    }
}

void Bacnet::pollLoop(DatabaseBacnet& database) {
    if (options_.parallel_devices > 1) pollLoopParallel(database);
    for (;;) {
        Timer pass(now_);
        pass.start(static_cast<std::int64_t>(
            std::min<std::uint64_t>(timings_.poll_interval, INT64_MAX / 4)));
        const std::size_t requests = pollPass(database);
        const std::int64_t ms = pause_after_pass(pass.expired() ? 0 : pass.remaining(), requests);
        idleUntil(now_() + ms);
    }
}

void Bacnet::pollLoopParallel(DatabaseBacnet& database) {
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
            if (!flights_.empty() || !listening_.empty()) {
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
            if (left > 0) waitForWork(left);
            if (stack_.upkeep_due()) stack_.maintain();
        }
        std::erase_if(owned, [](const auto& r) { return r->dropped && !r->in_pass; });
    }
}

// --- the command thread -------------------------------------------------------------------

void Bacnet::writeCommand(DatabaseBacnet& database, const std::string& topic,
                          const std::string& payload, std::size_t refused_size) {
    // The MQTT client has said what it refused (at a bounded rate); a flood of them must
    // not reach the log through here.
    if (refused_size == 0)
        log_->info("Запись значения {0}", logging::loggable(payload, kMaxLoggedPayload));
    if (paged()) {
        // Found by the topic's index, not by walking every parameter of every device.
        std::vector<std::pair<std::uint32_t, Parameter>> targets;
        database.readCommandTargets(topic, targets);
        for (const auto& [device, p] : targets) writeTo(device, p, payload, refused_size);
        return;
    }
    database.loadDevices(DeviceFilter::Active);
    for (Device& d : database.active_devices) {
        database.loadObjects(d);
        for (Parameter& p : d.parameters) {
            if (p.topic_in != topic) continue;
            writeTo(d.id, p, payload, refused_size);
        }
        database.releaseObjects(d);
    }
    database.releaseDevices(DeviceFilter::Active);
}

void Bacnet::writeTo(std::uint32_t device, const Parameter& p, const std::string& payload,
                     std::size_t refused_size) {
    if (p.read_only) {
        log_->info(
            "Не удалось записать значение в параметр, запись в параметр {0} "
            "ЗАПРЕЩЕНА!",
            p.name);
        return;
    }
    if (refused_size != 0) {
        publish(p.topic_error, kPayloadTooLarge);
        return;
    }
    const std::uint8_t priority = p.priority.value_or(kWritePriority);
    if (p.priority && p.property == kPresentValue && is_null_payload(payload)) {
        // Relinquish: a NULL at the channel's priority gives the slot back to the others.
        enqueue(WriteJob{device, p, {kApplicationNull}, priority});
        return;
    }
    const int known = bacstack::known_property_tag(p.object_type, p.property);
    const std::uint32_t tag = known >= 0 ? static_cast<std::uint32_t>(known) : tagByName(p.tag);
    valuetext::TextToValueResult value;
    if (known < 0 && !isTagName(p.tag)) {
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
        Answer answer;
        answer.error = value.error;
        logAnswer(device, answer);
        publishAnswer(p, answer);
        return;
    }
    enqueue(WriteJob{device, p, bacstack::encode_values(value.values), priority});
}

void Bacnet::enqueue(WriteJob job) {
    std::unique_lock lock(queue_lock_);
    queue_changed_.wait(lock, [this] { return queue_.size() < kMaxQueuedWrites; });
    queue_.push_back(std::move(job));
    ++writes_handed_;
    queue_changed_.notify_all();
}

void Bacnet::writeLoop(DatabaseBacnet& database) {
    Command command;
    for (;;) {
        if (!outlet_.receive(command)) {
            // A client that cannot deliver must not turn this thread into a spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        writeCommand(database, command.topic, command.payload, command.refused_size);
        if (options_.parallel_devices > 1) continue;
        // One transaction at a time: the next command is taken once this one's writes have
        // ended, so its lines and outcomes come in the order they always have.
        std::unique_lock lock(queue_lock_);
        queue_changed_.wait(lock, [this] { return writes_done_ >= writes_handed_; });
    }
}

}  // namespace bacnet
