// The engine's set-up, discovery, and the transactions it starts and ends: single reads,
// ReadPropertyMultiple batches and writes, each a flight in the transaction table.
#include "engine/engine.hpp"

#include <algorithm>
#include <array>

#include "bacstack/limits.hpp"
#include "bacstack/names.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/who_is.hpp"
#include "engine/engine_runs.hpp"
#include "logging/logging.hpp"
#include "outcome/outcome_text.hpp"

namespace engine {

namespace {

// How many octets a value is taken to need before the device has shown it: a scalar present
// value needs at most 5; the properties of known constructed types (schedules, date lists,
// time stamps, recipient lists, log buffers) are taken as large; anything else is guessed,
// and a device that has to abort an answer that would not fit halves its batches.
constexpr std::size_t kScalarValueOctets = 5;
constexpr std::size_t kOtherValueOctets = 16;
constexpr std::size_t kConstructedValueOctets = 128;

// Present values of these object types are one scalar (REAL, enumerated, unsigned, signed):
// analog, binary and multi-state inputs, outputs and values, accumulator, pulse converter,
// integer and positive integer values.
bool scalar_present_value(std::uint32_t object_type) {
    static constexpr std::uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 13, 14, 19, 23, 24, 45, 48};
    return std::find(std::begin(kTypes), std::end(kTypes), object_type) != std::end(kTypes);
}

std::size_t value_octets_guess(const Parameter& p) {
    if (bacstack::known_property_tag(p.object_type, p.property) >= 0)
        return kConstructedValueOctets;
    if (p.property == bacstack::property::present_value && scalar_present_value(p.object_type))
        return kScalarValueOctets;
    return kOtherValueOctets;
}

// What a device at a fixed address is taken to accept until its I-Am says.
constexpr unsigned kFixedAddressMaxApdu = 480;
// Batches that got no answer while a single read right after did, before a device is read
// one property at a time (one may be a lost packet).
constexpr unsigned kUnansweredBatches = 2;
constexpr std::string_view kBatchesUnanswered = "[batches unanswered]";

// Batches in a row answered with acknowledgements that do not decode before a device is
// read one property at a time (one such answer may be a damaged packet).
constexpr unsigned kUnreadableBatches = 3;
constexpr std::string_view kAnswerMismatch = "[answer does not match the request]";

bool refuses_service(const bacstack::Outcome& o) {
    if (const auto* r = std::get_if<bacstack::ending::Reject>(&o))
        return r->reason == bacstack::reject_reason::unrecognized_service;
    const auto* e = std::get_if<bacstack::ending::Error>(&o);
    return e != nullptr && e->error_class == bacstack::error_class::services &&
           e->error_code == bacstack::error_code::optional_functionality_not_supported;
}

bool too_large(const bacstack::Outcome& o) {
    if (const auto* r = std::get_if<bacstack::ending::Reject>(&o))
        return r->reason == bacstack::reject_reason::buffer_overflow;
    const auto* a = std::get_if<bacstack::ending::Abort>(&o);
    return a != nullptr && (a->reason == bacstack::abort_reason::buffer_overflow ||
                            a->reason == bacstack::abort_reason::segmentation_not_supported ||
                            a->reason == bacstack::abort_reason::apdu_too_long);
}

}  // namespace

Engine::Engine(bacstack::Stack& stack, DatabaseBacnet& cache, Outlet& outlet,
               const EngineTimings& timings, const EngineOptions& options, NowMs now)
    : stack_(stack),
      cache_(cache),
      outlet_(outlet),
      timings_(timings),
      options_(options),
      now_(now),
      log_(logging::get("bacnet")) {
    options_.parallel_devices = std::max(options_.parallel_devices, 1u);
}

Engine::~Engine() = default;

bool Engine::initStack() {
    stack_.set_device_instance(kGatewayInstance);
    stack_.address_init();
    for (const auto& [device, address] : options_.fixed_addresses) {
        // Until its own I-Am tells its size, the smallest APDU a BACnet/IP device takes.
        stack_.address_cache().add_static(device, kFixedAddressMaxApdu, address);
        expect_device(device);
        // Polled from the start, whether or not an I-Am of it ever comes from there (one
        // through a router bears the router's address).
        note_in_cache(device, kFixedAddressMaxApdu, 0, address);
    }
    stack_.set_unconfirmed_handler(
        bacstack::service::kIAm,
        [this](std::span<const std::uint8_t> s, const bacstack::Address& src) { onIAm(s, src); });
    // A Who-Is on the wire makes the I-Ams after it answers, not announcements of a restart.
    stack_.set_unconfirmed_handler(
        bacstack::service::kWhoIs,
        [this, answer = stack_.who_is_handler()](std::span<const std::uint8_t> s,
                                                 const bacstack::Address& src) {
            who_is_seen_ms_ = now_();
            answer(s, src);
        });
    const NowMs now = now_;
    table_ = std::make_unique<bacstack::TransactionTable>(
        stack_, transaction_timings(timings_.timeout, timings_.timeout_tsm, timings_.delay),
        [now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now())); });
    return stack_.has_datalink() || stack_.init_datalink_from_environment();
}

void Engine::discoverDevices(std::int32_t low, std::int32_t high) {
    Timer timer(now_);
    timer.start(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timings_.timeout, INT64_MAX / 4)));
    who_is_seen_ms_ = now_();
    stack_.send_who_is(low, high);
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    bacstack::Address src;
    const auto wait = static_cast<unsigned>(std::min<std::uint64_t>(timings_.delay, UINT32_MAX));
    while (!timer.expired()) stack_.receive_and_handle(src, buffer, wait);
}

void Engine::ask_again(std::uint32_t device) {
    // A device that stopped answering may have moved, or its binding may have been
    // redirected by an I-Am that was not its own: a Who-Is lets it bind itself again.
    // Once per pass, so a dead device costs one broadcast a pass, not one per parameter.
    if (!asked_this_pass_.insert(device).second) return;
    who_is_seen_ms_ = now_();
    stack_.send_who_is(static_cast<std::int32_t>(device), static_cast<std::int32_t>(device));
}

bool Engine::busy(std::uint32_t device) const {
    return std::any_of(flights_.begin(), flights_.end(),
                       [device](const auto& f) { return f.second->device == device; });
}

std::size_t Engine::devices_in_flight() const {
    std::set<std::uint32_t> devices;
    for (const auto& [ticket, f] : flights_) devices.insert(f->device);
    return devices.size();
}

std::size_t Engine::silent_in_flight() const {
    std::set<std::uint32_t> devices;
    for (const auto& [ticket, f] : flights_) {
        if (silent(f->device)) devices.insert(f->device);
    }
    return devices.size();
}

std::size_t Engine::silent_lanes() const {
    // One lane is the plain sequence, silent devices included. With more, the devices
    // that do not answer share half of them, so the others keep their pace.
    const std::size_t lanes = options_.parallel_devices;
    return lanes <= 1 ? lanes : std::max<std::size_t>(1, lanes / 2);
}

// --- starting ------------------------------------------------------------------------------

bool Engine::start_write(WriteJob job) {
    auto f = std::make_unique<Flight>();
    f->kind = Flight::Kind::Write;
    f->device = job.device;
    f->write = std::move(job);
    const WriteJob& w = f->write;
    const std::uint64_t ticket =
        table_->start(w.device, bacstack::service::kWriteProperty, [this, &w] {
            return stack_.send_write_property(w.device, w.parameter.object_type,
                                              w.parameter.instance, w.parameter.property, w.encoded,
                                              w.priority, bacstack::kArrayAll);
        });
    flights_.emplace(ticket, std::move(f));
    return true;
}

bool Engine::start_read(Run& run, std::size_t& requests) {
    Device& d = *run.device;
    const std::uint32_t device = d.id;
    std::size_t index = 0;
    bool single = true;
    bool probe = false;
    // Descriptions first, then the values; channels under a live subscription are passed
    // over (their notifications and confirming reads keep them up to date).
    if (run.describing && start_description(run)) return true;
    for (;;) {
        if (run.singles.empty() && run.next >= d.parameters.size() && paged()) {
            next_page(run);
            if (run.describing) {
                queue_descriptions(run);
                if (start_description(run)) return true;
            }
        }
        if (!run.singles.empty() || run.next >= d.parameters.size()) break;
        if (!covered_by_cov(device, d.parameters[run.next])) break;
        ++run.next;
    }
    if (!run.singles.empty()) {
        index = run.singles.front();
        run.singles.pop_front();
        probe = run.probe_due;
        run.probe_due = false;
    } else if (run.next < d.parameters.size()) {
        index = run.next;
        // Learnt only where batches are asked for.
        const Learned learned = options_.read_multiple ? learned_[device] : Learned{};
        unsigned max_apdu = 0;
        bacstack::Address address;
        // A batch is sized by the device's max APDU, known once it is bound: until then
        // the single read binds it.
        single = !options_.read_multiple || learned.single_reads || learned.batch_limit == 1 ||
                 !stack_.bind_request(device, max_apdu, address);
        if (!single) {
            auto f = std::make_unique<Flight>();
            f->kind = Flight::Kind::Batch;
            f->device = device;
            f->run = &run;
            f->first = run.next;
            const std::size_t limit = std::min<std::size_t>(max_apdu, bacstack::kMaxApdu);
            bacstack::ReadPropertyMultipleBuilder builder(
                bacstack::read_property_multiple_budget(max_apdu));
            std::size_t ack = bacstack::kComplexAckHeader;
            for (std::size_t i = run.next; i < d.parameters.size(); ++i) {
                const Parameter& p = d.parameters[i];
                if (learned.batch_limit != 0 && f->covered.size() >= learned.batch_limit) break;
                // A channel under a live subscription is passed over, as the pass does.
                if (i > run.next && covered_by_cov(device, p)) continue;
                // all, required and optional come back as any number of results, so the
                // results could not be told apart by their place: such a channel is read
                // with ReadProperty, which is what it would have got without batches.
                if (bacstack::stands_for_others(p.property)) break;
                const bacstack::ObjectId object{
                    static_cast<std::uint16_t>(p.object_type & bacstack::kMaxObjectType),
                    p.instance & bacstack::kMaxInstance};
                const bacstack::PropertyReference reference{p.property, bacstack::kArrayAll};
                const bool new_object =
                    builder.empty() || !(builder.accesses().back().object == object);
                // Two channels of one property: a device may answer it once, so the second
                // goes in the next request.
                if (!new_object && std::any_of(builder.accesses().back().properties.begin(),
                                               builder.accesses().back().properties.end(),
                                               [&](const bacstack::PropertyReference& q) {
                                                   return q.property == p.property;
                                               }))
                    break;
                const std::size_t more = (new_object ? bacstack::kAckOverheadPerObject : 0) +
                                         bacstack::ack_overhead(reference) + value_octets_guess(p);
                if (!f->covered.empty() && ack + more > limit) break;
                if (!builder.add(object, reference)) break;
                ack += more;
                f->covered.push_back(i);
                f->positions.emplace_back(builder.accesses().size() - 1,
                                          builder.accesses().back().properties.size() - 1);
            }
            if (f->covered.size() > 1) {
                f->accesses = builder.take();
                run.next = f->covered.back() + 1;
                requests += f->covered.size();
                run.pass_requests += f->covered.size();
                Flight* const batch = f.get();
                const std::uint64_t ticket = table_->start(
                    device, bacstack::service::kReadPropertyMultiple,
                    [this, device, batch] {
                        return stack_.send_read_property_multiple(device, batch->accesses);
                    },
                    [batch](std::span<const std::uint8_t> data) {
                        std::vector<bacstack::ReadAccessResult> results;
                        // An unreadable acknowledgement ends the batch; one that reads well
                        // but answers other objects or properties is not its answer (it may
                        // be late for an earlier request), but it is remembered.
                        if (!bacstack::decode_read_property_multiple_ack(data, results))
                            return true;
                        if (bacstack::acknowledges(results, batch->accesses)) return true;
                        batch->mismatched = true;
                        return false;
                    });
                flights_.emplace(ticket, std::move(f));
                return true;
            }
            single = true;  // one property: a ReadProperty says the same
        }
        ++run.next;
    } else {
        return false;
    }
    const Parameter& p = d.parameters[index];
    auto f = std::make_unique<Flight>();
    f->kind = Flight::Kind::Read;
    f->device = device;
    f->run = &run;
    f->first = index;
    f->probe = probe;
    f->asked =
        bacstack::read_property_request(p.object_type, p.instance, p.property, bacstack::kArrayAll);
    // One transaction at a time: its request line goes out as it starts, as it always has.
    // Otherwise every line of a transaction goes out together when it ends.
    f->request_logged = !options_.read_multiple && options_.parallel_devices <= 1;
    if (f->request_logged) {
        log_->info("[request][device:{0}][property:{1}][{2}:{3}][instance:{4}]", device, p.property,
                   p.object_type, p.object_name, p.instance);
    }
    ++requests;
    ++run.pass_requests;
    const bacstack::ReadPropertyRequest asked = f->asked;
    const std::uint32_t object_type = p.object_type;
    const std::uint32_t instance = p.instance;
    const std::uint32_t property = p.property;
    const std::uint64_t ticket = table_->start(
        device, bacstack::service::kReadProperty,
        [this, device, object_type, instance, property] {
            return stack_.send_read_property(device, object_type, instance, property,
                                             bacstack::kArrayAll);
        },
        read_property_accept(asked));
    flights_.emplace(ticket, std::move(f));
    return true;
}

Answer Engine::readProperty(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance,
                            std::uint32_t property) {
    const bacstack::ReadPropertyRequest asked =
        bacstack::read_property_request(object_type, instance, property, bacstack::kArrayAll);
    const bacstack::Transaction t = run_transaction(
        stack_, *table_, device, bacstack::service::kReadProperty,
        [&] {
            return stack_.send_read_property(device, object_type, instance, property,
                                             bacstack::kArrayAll);
        },
        read_property_accept(asked));
    return read_answer(t, asked);
}

// --- ending --------------------------------------------------------------------------------

void Engine::handle_end(bacstack::Transaction& t) {
    const auto it = flights_.find(t.ticket);
    if (it == flights_.end()) return;
    const std::unique_ptr<Flight> f = std::move(it->second);
    flights_.erase(it);
    switch (f->kind) {
        case Flight::Kind::Read:
            end_read(*f, t);
            break;
        case Flight::Kind::Batch:
            end_batch(*f, t);
            break;
        case Flight::Kind::Write:
            end_write(*f, t);
            break;
        case Flight::Kind::Subscribe:
            end_subscribe(*f, t);
            break;
        case Flight::Kind::CovRead:
            end_cov_read(*f, t);
            break;
        case Flight::Kind::Describe:
            end_description(*f, t);
            break;
    }
    // A request refused by the layer may be refused for a binding another host's I-Am wrote
    // (a max APDU too small for it): the device's own I-Am puts that right as well.
    if (std::holds_alternative<bacstack::ending::TimedOut>(t.outcome) ||
        std::holds_alternative<bacstack::ending::Refused>(t.outcome))
        ask_again(f->device);
    if (bacstack::answered(t.outcome)) {
        silent_.erase(f->device);
        heard_from(f->device);
        answered_by(f->device);
    } else {
        silent_.insert(f->device);
    }
}

void Engine::report(std::uint32_t device, const Parameter& p, const Answer& answer,
                    bool request_line) {
    if (request_line) {
        log_->info("[request][device:{0}][property:{1}][{2}:{3}][instance:{4}]", device, p.property,
                   p.object_type, p.object_name, p.instance);
    }
    logAnswer(device, answer);
    publishAnswer(p, answer);
}

void Engine::end_read(Flight& f, const bacstack::Transaction& t) {
    Run& run = *f.run;
    const std::vector<Parameter>& parameters = run.device->parameters;
    report(f.device, parameters[f.first], read_answer(t, f.asked), !f.request_logged);
    if (!f.probe) return;
    const std::size_t rest = std::min(run.unanswered_rest, run.singles.size());
    run.unanswered_rest = 0;
    if (bacstack::answered(t.outcome)) {
        // The device answers a ReadProperty but let the batch go unanswered: the rest of the
        // batch is read one by one, and a device that does this again takes no batches.
        Learned& learned = learned_[f.device];
        if (++learned.unanswered >= kUnansweredBatches && !learned.single_reads) {
            learned.single_reads = true;
            log_->warn("[device:{0}][read multiple][fallback to single reads] {1}", f.device,
                       kBatchesUnanswered);
        }
        return;
    }
    // Silent for single reads too: the rest of the batch ends as the batch did.
    for (std::size_t k = 0; k < rest; ++k) {
        report(f.device, parameters[run.singles.front()], run.unanswered, true);
        run.singles.pop_front();
    }
}

void Engine::end_batch(Flight& f, const bacstack::Transaction& t) {
    Run& run = *f.run;
    const std::vector<Parameter>& parameters = run.device->parameters;
    const bacstack::Outcome& o = t.outcome;
    const auto* complex = std::get_if<bacstack::ending::ComplexAck>(&o);
    const bool timed_out = std::holds_alternative<bacstack::ending::TimedOut>(o);
    if (bacstack::answered(o) && !t.peer_request) {
        std::vector<bacstack::ReadAccessResult> results;
        Learned& learned = learned_[f.device];
        if (complex != nullptr &&
            bacstack::decode_read_property_multiple_ack(complex->data, results) &&
            bacstack::acknowledges(results, f.accesses)) {
            learned.unreadable = 0;
            for (std::size_t k = 0; k < f.covered.size(); ++k) {
                const auto [access, property] = f.positions[k];
                const bacstack::ReadAccessResult& r = results[access];
                report(f.device, parameters[f.covered[k]],
                       result_answer(r.object.type, r.results[property]), true);
            }
            return;
        }
        if (complex != nullptr && ++learned.unreadable >= kUnreadableBatches) {
            // The device keeps answering in a form we cannot read: one property at a time.
            learned.single_reads = true;
            log_->warn("[device:{0}][read multiple][fallback to single reads] {1}", f.device,
                       kDecodeError);
        }
        if (refuses_service(o)) {
            learned.single_reads = true;
            log_->warn("[device:{0}][read multiple][fallback to single reads] {1}", f.device,
                       ending_answer(t).error);
        } else if (too_large(o) && f.covered.size() > 1) {
            learned.batch_limit = f.covered.size() / 2;
            log_->warn("[device:{0}][read multiple][batch halved:{1}] {2}", f.device,
                       learned.batch_limit, ending_answer(t).error);
            run.next = f.first;
            run.pass_requests -= std::min(run.pass_requests, f.covered.size());
            return;
        }
        // Refused as a whole, or answered unreadably: one bad object must not put errors
        // on its neighbours, so each is read on its own in this pass.
        run.singles.insert(run.singles.begin(), f.covered.begin(), f.covered.end());
        return;
    }
    if (bacstack::answered(o) && t.peer_request) {
        // The device's own request ended the wait: a ReadProperty would have lost one value
        // to it, not a whole batch of them. The channels are read one by one this pass.
        run.singles.insert(run.singles.begin(), f.covered.begin(), f.covered.end());
        return;
    }
    if (timed_out && f.mismatched) {
        // The device answered, but not what was asked (it leaves out, merges or reorders
        // what a batch names): it is read one property at a time, this pass included.
        learned_[f.device].single_reads = true;
        log_->warn("[device:{0}][read multiple][fallback to single reads] {1}", f.device,
                   kAnswerMismatch);
        run.singles.insert(run.singles.begin(), f.covered.begin(), f.covered.end());
        return;
    }
    // No answer: each parameter gets what a read of its own would have ended with. A device
    // that is bound and still answers single reads may be one that drops batches: the first
    // parameter is read on its own to find out.
    const Answer answer = ending_answer(t);
    if (timed_out && f.covered.size() > 1) {
        run.singles.insert(run.singles.begin(), f.covered.begin(), f.covered.end());
        run.probe_due = true;
        run.unanswered_rest = f.covered.size() - 1;
        run.unanswered = answer;
        return;
    }
    for (const std::size_t i : f.covered) report(f.device, parameters[i], answer, true);
}

void Engine::end_write(Flight& f, const bacstack::Transaction& t) {
    const Answer answer = write_answer(t);
    logAnswer(f.device, answer);
    publishAnswer(f.write.parameter, answer);
}

}  // namespace engine
