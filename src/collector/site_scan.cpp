/*
 * Scans many devices at once to build the configuration file. Each device's scan is a coroutine
 * (scan_device) that reads four device properties, the object list, and then four properties of
 * every object that passes the filters. The reads go in ReadPropertyMultiple batches sized to the
 * device's max APDU, falling back to single ReadProperty reads. Each wait is an Exchange that
 * opens a transaction on the collector's table and suspends. SiteScanner::scan keeps up to
 * kParallelDevices coroutines going, advancing the table, receiving packets and resuming the
 * coroutine whose ticket ended. The range, type and name filters are parsed and applied here too.
 */
#include "collector/site_scan.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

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

// Only spaces are trimmed; tabs and other white space remain part of the text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Splits at commas, trims each part and stops at the first part f refuses. Blank text is refused
// outright. An empty part, such as the middle of "1,,2", is handed to f as it is.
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

// The whole text must be decimal digits. So "", "12a", "+5", "-1", a value too big for uint32_t
// and any value above kMaxInstance all give nullopt.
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
        // Stops when the decoder reports having used the rest, or more than the rest, so subspan
        // is never asked for more than remains.
        if (static_cast<std::size_t>(used) >= data.size()) break;
        data = data.subspan(static_cast<std::size_t>(used));
    }
    return values;
}

// An unanswered or empty result gives ""; only the first value is turned into text.
std::string text_of(const SiteScanner::Result& r, std::uint32_t type, std::uint32_t prop) {
    if (!r.answered || r.values.empty()) return {};
    return valuetext::valueToText({r.values.front(), prop, type, 1});
}

// Null when there was no answer, no value, or the first value holds another alternative.
template <class T>
const T* first_as(const SiteScanner::Result& r) {
    if (!r.answered || r.values.empty()) return nullptr;
    return std::get_if<T>(&r.values.front().data);
}

}  // namespace

// Bounds are inclusive, so "10-20" takes 10 and 20. No ranges means every device is wanted.
bool ScanFilter::device_wanted(std::uint32_t instance) const {
    return ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
               return r.first <= instance && instance <= r.second;
           });
}

bool ScanFilter::type_wanted(std::uint32_t type) const {
    return types.empty() || types.count(type) != 0;
}

bool ScanFilter::name_wanted(const std::string& name) const {
    // fnmatch runs without flags, so '*' also matches '/' and the pattern must match the whole
    // name.
    return name_pattern.empty() || ::fnmatch(name_pattern.c_str(), name.c_str(), 0) == 0;
}

// "10-20, 30" gives {10,20} and {30,30}, while "20-10" is refused. `out` changes only when every
// part parses.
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

// Types above kMaxObjectType are refused, and a type named twice is kept once. `out` changes only
// on success.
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

namespace {

using Read = SiteScanner::Read;
using Result = SiteScanner::Result;

// A step of one device's scan that waits for transactions: a coroutine, started by whoever
// awaits it (or by the scan's loop for a device's whole scan), that hands control back to
// its awaiter when it is through.
template <class T>
class [[nodiscard]] Task {
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> awaiter;

        Task get_return_object() { return Task(Handle::from_promise(*this)); }
        // The coroutine does not run until start() or co_await resumes it, so its awaiter is
        // recorded before it can reach its end.
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            // Transfers straight to the awaiting coroutine so that chained steps do not deepen the
            // stack. A task with no awaiter, the loop's own, returns to whoever resumed it. The
            // frame stays suspended so that done() and take() can still read it, and ~Task
            // destroys it.
            std::coroutine_handle<> await_suspend(Handle h) noexcept {
                const std::coroutine_handle<> next = h.promise().awaiter;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(T v) { value = std::move(v); }
        // The exception is kept and rethrown by await_resume, in the awaiting step or in the
        // loop's take().
        void unhandled_exception() { error = std::current_exception(); }
    };

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // For the scan's loop: runs it up to its first wait; then whether it is through, and
    // what it gave.
    void start() { handle_.resume(); }
    // An empty task is never done.
    bool done() const { return handle_ && handle_.done(); }
    T take() { return await_resume(); }

    // For a step that awaits another.
    bool await_ready() const noexcept { return false; }
    // The child task was suspended at its start, so returning its handle is what first runs it; it
    // resumes `awaiter` at its end.
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        handle_.promise().awaiter = awaiter;
        return handle_;
    }
    T await_resume() {
        if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
        // The value is moved out, so each task's result can be taken only once.
        return std::move(*handle_.promise().value);
    }

  private:
    explicit Task(Handle h) : handle_(h) {}
    void reset() noexcept {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    Handle handle_;
};

// One device's scan: what it has shown of itself so far, and its one transaction out.
struct DeviceRun {
    // Held through a unique_ptr in scan because the coroutine frames keep references to it.
    DeviceRun(Collector& c, std::uint32_t d) : collector(c), device(d) {}

    Collector& collector;
    std::uint32_t device = 0;
    // Whether batches are still tried, and the most reads one may hold.
    bool multiple = true;
    std::size_t batch_limit = 0;
    // Set once a single ReadProperty gets no answer at all; every later read of this device is
    // then skipped.
    bool silent = false;
    // The transaction it waits for (its ticket, 0 when none), and how it ended.
    std::uint64_t ticket = 0;
    // The coroutine that the scan loop resumes when the transaction with `ticket` ends.
    std::coroutine_handle<> waiting;
    bacstack::Transaction ended;
};

// One transaction of the device: opened on the table as the run waits, and ended when the
// scan's loop takes it from the table and hands it back.
struct Exchange {
    DeviceRun& run;
    std::uint8_t service = 0;
    bacstack::TransactionTable::Send send;
    bacstack::TransactionTable::Accept accept;

    bool await_ready() const noexcept { return false; }
    // The transaction starts only once the coroutine is suspended, so a resume from the loop
    // always finds it waiting.
    void await_suspend(std::coroutine_handle<> waiting) {
        run.ticket =
            run.collector.table().start(run.device, service, std::move(send), std::move(accept));
        run.waiting = waiting;
    }
    // The ticket is cleared so that later ended transactions can no longer match this run while it
    // is between exchanges.
    bacstack::Transaction await_resume() {
        run.ticket = 0;
        run.waiting = {};
        return std::move(run.ended);
    }
};

// Done: every read has a result. Unsupported: the device does not take ReadPropertyMultiple.
// TooLarge: fewer reads are needed. Refused: read the same ones singly. Silent: nothing came back.
enum class Batch { Done, Unsupported, TooLarge, Refused, Silent };

// One ReadProperty; false when the device did not answer at all.
Task<bool> read_one(DeviceRun& run, const Read& read, Result& out) {
    const std::uint32_t device = run.device;
    const bacstack::ReadPropertyRequest asked = bacstack::read_property_request(
        read.object.type, read.object.instance, read.property, read.array_index);
    bacstack::Stack& stack = run.collector.stack();
    Exchange exchange{run, bacstack::service::kReadProperty,
                      [&stack, device, read] {
                          return stack.send_read_property(device, read.object.type,
                                                          read.object.instance, read.property,
                                                          read.array_index);
                      },
                      outcome::read_property_accept(asked)};
    const bacstack::Transaction t = co_await exchange;
    out = Result{};
    // No answer at all, such as a time-out or a stall, gives false, which callers take as the
    // device going silent. `out` has already been reset.
    if (!bacstack::answered(t.outcome)) co_return false;
    bacstack::ReadPropertyAck ack;
    const auto* complex = std::get_if<bacstack::ending::ComplexAck>(&t.outcome);
    // An error, reject, abort or undecodable acknowledgement still counts as answered, but leaves
    // out.answered false.
    if (complex != nullptr && bacstack::decode_read_property_ack(complex->data, ack)) {
        out.answered = true;
        out.values =
            decode_values(ack.application_data, read.object.type, read.property, read.array_index);
    }
    co_return true;
}

Task<Batch> read_batch(DeviceRun& run, std::span<const Read> reads, std::span<Result> out) {
    const std::uint32_t device = run.device;
    // Shared with the table's send and accept rather than borrowed from this frame.
    auto request = std::make_shared<std::vector<bacstack::ReadAccessSpec>>();
    // Consecutive reads of the same object share one ReadAccessSpec. scan_device orders each
    // object's four reads together, so each object becomes one spec.
    for (const Read& r : reads) {
        if (request->empty() || !(request->back().object == r.object))
            request->push_back(bacstack::ReadAccessSpec{r.object, {}});
        request->back().properties.push_back(
            bacstack::PropertyReference{r.property, r.array_index});
    }
    bacstack::Stack& stack = run.collector.stack();
    Exchange exchange{
        run, bacstack::service::kReadPropertyMultiple,
        [&stack, device, request] { return stack.send_read_property_multiple(device, *request); },
        [request](std::span<const std::uint8_t> data) {
            std::vector<bacstack::ReadAccessResult> ack;
            return !bacstack::decode_read_property_multiple_ack(data, ack) ||
                   bacstack::acknowledges(ack, *request);
        }};
    const bacstack::Transaction t = co_await exchange;
    namespace ending = bacstack::ending;
    const bacstack::Outcome& o = t.outcome;
    if (!bacstack::answered(o)) co_return Batch::Silent;
    if (const auto* complex = std::get_if<ending::ComplexAck>(&o)) {
        std::vector<bacstack::ReadAccessResult> ack;
        if (!bacstack::decode_read_property_multiple_ack(complex->data, ack))
            co_return Batch::Refused;
        // Results are matched to reads by position, in request order. More or fewer results than
        // reads make the batch Refused.
        std::size_t k = 0;
        for (const bacstack::ReadAccessResult& object : ack) {
            for (const bacstack::PropertyResult& p : object.results) {
                if (k >= out.size()) co_return Batch::Refused;
                out[k] = Result{};
                // A per-property error leaves that result unanswered, but the batch as a whole
                // still counts as Done.
                if (!p.error) {
                    out[k].answered = true;
                    out[k].values = decode_values(p.application_data, object.object.type,
                                                  p.property, p.array_index);
                }
                ++k;
            }
        }
        co_return k == out.size() ? Batch::Done : Batch::Refused;
    }
    // A reject for an unknown service means no ReadPropertyMultiple, and a buffer overflow means
    // too large. Any other reason has the reads retried singly.
    if (const auto* r = std::get_if<ending::Reject>(&o)) {
        if (r->reason == bacstack::reject_reason::unrecognized_service)
            co_return Batch::Unsupported;
        co_return r->reason == bacstack::reject_reason::buffer_overflow ? Batch::TooLarge
                                                                        : Batch::Refused;
    }
    if (const auto* e = std::get_if<ending::Error>(&o)) {
        // Any error of the services class is taken to mean the service itself is not supported.
        co_return e->error_class == bacstack::error_class::services ? Batch::Unsupported
                                                                    : Batch::Refused;
    }
    if (const auto* a = std::get_if<ending::Abort>(&o)) {
        switch (a->reason) {
            case bacstack::abort_reason::buffer_overflow:
            case bacstack::abort_reason::segmentation_not_supported:
            case bacstack::abort_reason::apdu_too_long:
                co_return Batch::TooLarge;
            default:
                co_return Batch::Refused;
        }
    }
    co_return Batch::Refused;
}

// Reads `reads[from, to)` one at a time until the device stops answering.
Task<bool> read_one_by_one(DeviceRun& run, std::span<const Read> reads, std::span<Result> results,
                           std::size_t from, std::size_t to) {
    // Stops at the first read that gets no answer and reports whether the device is still
    // answering.
    for (std::size_t i = from; i < to && !run.silent; ++i) {
        if (!co_await read_one(run, reads[i], results[i])) run.silent = true;
    }
    co_return !run.silent;
}

// Every read, in batches while the device takes them, else one at a time.
Task<std::vector<Result>> read_many(DeviceRun& run, std::span<const Read> reads) {
    std::vector<Result> results(reads.size());
    std::size_t at = 0;
    while (at < reads.size() && !run.silent) {
        if (!run.multiple) {
            co_await read_one_by_one(run, reads, results, at, reads.size());
            break;
        }
        // A batch fits the device's max APDU as a request and, by the sizes guessed, as an
        // acknowledgement; a device that aborts it gets batches of half as many reads.
        unsigned max_apdu = bacstack::kMaxApdu;
        bacstack::Address address;
        if (!run.collector.stack().bind_request(run.device, max_apdu, address))
            max_apdu = bacstack::kMaxApdu;
        const std::size_t apdu = std::min<std::size_t>(max_apdu, bacstack::kMaxApdu);
        bacstack::ReadPropertyMultipleBuilder builder(
            bacstack::read_property_multiple_budget(apdu));
        std::size_t ack_size = bacstack::kComplexAckHeader;
        std::size_t end = at;
        // Adds reads while batch_limit allows, the request builder has room, and the guessed
        // acknowledgement fits in the APDU.
        while (end < reads.size() && (run.batch_limit == 0 || end - at < run.batch_limit)) {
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
        switch (co_await read_batch(run, reads.subspan(at, end - at),
                                    std::span<Result>(results).subspan(at, end - at))) {
            case Batch::Done:
                at = end;
                break;
            case Batch::Unsupported:
                // `at` stays put, so the next pass reads this batch and the rest singly.
                run.multiple = false;
                break;
            case Batch::TooLarge:
                // A single read still too large is tried alone with ReadProperty. Otherwise the
                // same reads are retried at half the count, for example 40, then 20, then 10. The
                // limit is kept for the rest of the device's reads.
                if (end - at == 1) {
                    co_await read_one_by_one(run, reads, results, at, end);
                    at = end;
                } else {
                    run.batch_limit = (end - at) / 2;
                }
                break;
            case Batch::Refused:
            case Batch::Silent:
                // Read on their own: one bad object does not cost its neighbours their values,
                // and a device that does not answer that either is taken for silent.
                co_await read_one_by_one(run, reads, results, at, end);
                at = end;
                break;
        }
    }
    // results[i] belongs to reads[i]; reads that were skipped or got no answer stay unanswered.
    co_return results;
}

Task<std::vector<bacstack::ObjectId>> read_object_list(DeviceRun& run) {
    const std::uint32_t device = run.device;
    const bacstack::ObjectId self{object_type::device, device};
    std::vector<bacstack::ObjectId> objects;
    const Read list{self, property::object_list, bacstack::kArrayAll, 0};
    Result whole;
    // No answer to the first read marks the whole device silent.
    if (!co_await read_one(run, list, whole)) {
        run.silent = true;
        co_return objects;
    }
    // Only ObjectId values are kept. An answered but empty list gives no objects, and scan_device
    // then gives nullopt.
    if (whole.answered) {
        for (const bacstack::Value& v : whole.values) {
            if (const auto* id = std::get_if<bacstack::ObjectId>(&v.data)) objects.push_back(*id);
        }
        co_return objects;
    }
    // Too long for one unsegmented answer: its length, then its elements.
    const Read length{self, property::object_list, 0, kSmallSize};
    Result count;
    // A failure here returns an empty list, so scan_device ends with nullopt.
    if (!co_await read_one(run, length, count)) co_return objects;
    const auto* n = first_as<std::uint64_t>(count);
    if (n == nullptr) co_return objects;
    std::vector<Read> elements;
    // Elements are indexed from 1 to n, with n capped at kMaxInstance.
    for (std::uint64_t i = 1; i <= *n && i <= bacstack::kMaxInstance; ++i)
        elements.push_back(
            Read{self, property::object_list, static_cast<std::uint32_t>(i), kSmallSize});
    const std::vector<Result> listed = co_await read_many(run, elements);
    for (const Result& r : listed) {
        // Elements that did not decode to an ObjectId are dropped.
        if (const auto* id = first_as<bacstack::ObjectId>(r)) objects.push_back(*id);
    }
    co_return objects;
}

Task<std::optional<ScannedDevice>> scan_device(DeviceRun& run, const ScanFilter& filter) {
    const std::uint32_t device = run.device;
    const bacstack::ObjectId self{object_type::device, device};
    // The four device properties go out as one batch; told[k] matches about[k].
    const std::vector<Read> about{
        Read{self, property::object_name, bacstack::kArrayAll, kNameSize},
        Read{self, property::vendor_identifier, bacstack::kArrayAll, kSmallSize},
        Read{self, property::model_name, bacstack::kArrayAll, kNameSize},
        Read{self, property::protocol_services_supported, bacstack::kArrayAll, kSmallSize + 2}};
    const std::vector<Result> told = co_await read_many(run, about);
    // Properties the device answered with an error leave the name and model empty and the vendor
    // at 0.
    if (run.silent) co_return std::nullopt;
    ScannedDevice d;
    d.instance = device;
    d.name = text_of(told[0], object_type::device, property::object_name);
    if (const auto* vendor = first_as<std::uint64_t>(told[1]))
        d.vendor_id = static_cast<std::uint32_t>(*vendor);
    d.model = text_of(told[2], object_type::device, property::model_name);
    if (const auto* services = first_as<bacstack::BitString>(told[3]))
        d.subscribe_cov =
            services->bits.size() > kSubscribeCovBit && services->bits[kSubscribeCovBit];

    std::vector<bacstack::ObjectId> objects = co_await read_object_list(run);
    if (run.silent || objects.empty()) co_return std::nullopt;
    // The device object itself never becomes a channel, and types outside the filter are not read.
    objects.erase(std::remove_if(objects.begin(), objects.end(),
                                 [&](const bacstack::ObjectId& o) {
                                     return o.type == object_type::device ||
                                            !filter.type_wanted(o.type);
                                 }),
                  objects.end());

    // Four reads per object in a fixed order; results[i * 4 + k] is read back below with the same
    // layout, so reordering here must change r[0..3].
    std::vector<Read> reads;
    reads.reserve(objects.size() * 4);
    for (const bacstack::ObjectId& o : objects) {
        reads.push_back(Read{o, property::object_name, bacstack::kArrayAll, kNameSize});
        reads.push_back(Read{o, property::present_value, bacstack::kArrayAll, kValueSize});
        reads.push_back(Read{o, property::priority_array, bacstack::kArrayAll, kPriorityArraySize});
        reads.push_back(Read{o, property::units, bacstack::kArrayAll, kSmallSize});
    }
    const std::vector<Result> results = co_await read_many(run, reads);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Result* r = &results[i * 4];
        ScannedObject o;
        o.object_type = objects[i].type;
        o.instance = objects[i].instance;
        o.name = text_of(r[0], o.object_type, property::object_name);
        // The name filter applies after the reads, so filtered objects still cost their reads. A
        // name that was not answered is matched as "".
        if (!filter.name_wanted(o.name)) continue;
        if (r[1].answered && !r[1].values.empty())
            o.value_tag = bacstack::app_tag(r[1].values.front());
        // Any answer to priority-array counts as having one, whatever its value.
        o.has_priority_array = r[2].answered;
        if (const auto* units = first_as<bacstack::Enumerated>(r[3])) o.units = units->value;
        d.objects.push_back(std::move(o));
    }
    // A device that stopped answering half way would leave a file that quietly lacks points.
    if (run.silent) co_return std::nullopt;
    co_return d;
}

}  // namespace

SiteScanner::SiteScanner(Collector& collector, std::int64_t timeout)
    : collector_(collector), timeout_(timeout) {}

std::vector<std::optional<ScannedDevice>> SiteScanner::scan(std::span<const std::uint32_t> devices,
                                                            const ScanFilter& filter,
                                                            const Scanned& scanned) {
    bacstack::Stack& stack = collector_.stack();
    bacstack::TransactionTable& table = collector_.table();
    // The request time-out is the scan's timeout and the steps are 100 ms. The table is the
    // collector's own and keeps these timings after the scan.
    table.set_timings(bacstack::TransactionTimings{
        std::chrono::milliseconds(timeout_), std::chrono::milliseconds(kCollectorStepMs),
        kCollectorStepMs, kCollectorStepMs, std::chrono::milliseconds(kCollectorStepMs)});

    struct Active {
        std::size_t index = 0;
        std::unique_ptr<DeviceRun> run;  // the coroutines hold on to it: it must not move
        Task<std::optional<ScannedDevice>> task;
    };
    std::vector<std::optional<ScannedDevice>> outcomes(devices.size());
    // Marks finished devices so that the callback can report them in the order given.
    std::vector<bool> through(devices.size(), false);
    std::vector<Active> active;
    std::vector<bacstack::Transaction> ended;
    std::array<std::uint8_t, bacstack::kReceiveBuffer> buffer{};
    bacstack::Address src;
    std::size_t next = 0;
    std::size_t told = 0;
    // Each pass either ends a transaction or waits for a packet; every transaction ends by
    // its answer, its time-out or a stall, so every device's scan comes to its end.
    for (;;) {
        // Each started scan runs up to its first Exchange, which has then opened a transaction on
        // the table.
        while (active.size() < kParallelDevices && next < devices.size()) {
            Active a;
            a.index = next;
            a.run = std::make_unique<DeviceRun>(collector_, devices[next]);
            a.task = scan_device(*a.run, filter);
            a.task.start();
            active.push_back(std::move(a));
            ++next;
        }
        for (auto it = active.begin(); it != active.end();) {
            if (it->task.done()) {
                // take() rethrows any exception the scan coroutine raised.
                outcomes[it->index] = it->task.take();
                through[it->index] = true;
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        // Reports in device order. If the second device finishes before the first, it is reported
        // only when the first one finishes.
        for (; told < devices.size() && through[told]; ++told) {
            if (scanned) scanned(devices[told], outcomes[told]);
        }
        if (active.empty()) {
            if (next == devices.size()) break;
            continue;
        }
        // Advancing the table can end transactions by time-out or stall, so ended ones are
        // collected before waiting for a packet.
        table.advance();
        table.take_ended(ended);
        if (ended.empty()) {
            // Nothing ended, so the loop waits up to 100 ms for a packet before the next pass.
            stack.receive_and_handle(src, buffer, kCollectorStepMs);
            continue;
        }
        for (bacstack::Transaction& t : ended) {
            const auto owner = std::find_if(active.begin(), active.end(), [&](const Active& a) {
                return a.run->ticket == t.ticket;
            });
            // Transactions whose ticket belongs to no running scan are skipped.
            if (owner == active.end()) continue;  // none of the scan's
            owner->run->ended = std::move(t);
            // The resumed scan runs until its next Exchange opens a new transaction or until it
            // ends; its end is collected on the next pass.
            owner->run->waiting.resume();
        }
        ended.clear();
    }
    return outcomes;
}

}  // namespace collector
