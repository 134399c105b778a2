// Change of value: the subscriptions of present-value channels, their renewal and confirming
// reads, and the notifications that publish a value as soon as the device sees it change.
// A channel whose subscription the device does not hold is polled like any other.
#include <algorithm>

#include "bacstack/limits.hpp"
#include "engine/engine.hpp"
#include "engine/engine_runs.hpp"
#include "outcome/outcome_text.hpp"

namespace engine {

namespace {

// An I-Am this soon after the device accepted a subscription is the answer to our own Who-Is
// or another client's, not a restart worth subscribing again for.
constexpr std::int64_t kResubscribeQuietMs = 1000;
// A device's I-Ams subscribe its objects again at most this often: devices answer every
// client's Who-Is with one, and a front end that asks every few seconds must not make the
// subscriptions cost more than polling.
constexpr std::int64_t kIAmResubscribeEveryMs = 60000;
// An I-Am that announces a restart or a move subscribes again whatever the time since the
// last renewal, but a host repeating such I-Ams gets no more than one round this often.
constexpr std::int64_t kAnnouncedResubscribeEveryMs = 5000;
// Notifications that match no subscription are logged at most this often.
constexpr std::int64_t kDroppedLogEveryMs = 60000;

std::uint64_t cov_key(std::uint32_t device, std::uint32_t object_type, std::uint32_t instance) {
    return (static_cast<std::uint64_t>(device & bacstack::kMaxInstance) << 32) |
           (static_cast<std::uint64_t>(object_type & bacstack::kMaxObjectType) << 22) |
           (instance & bacstack::kMaxInstance);
}

// Renewal at 40 to 60 % of the lifetime, spread by the object: subscriptions made together
// at start-up are not all renewed in the same instant ever after.
std::int64_t renewal_after(std::uint64_t key, std::int64_t lifetime_ms) {
    const std::uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
    const auto permille = static_cast<std::int64_t>(400 + (mixed >> 40) % 201);
    return std::max<std::int64_t>(lifetime_ms * permille / 1000, 1);
}

}  // namespace

bool Engine::wants_cov(const Parameter& p) const {
    return p.property == bacstack::property::present_value && p.cov.value_or(options_.cov);
}

std::size_t Engine::live_subscriptions() const {
    return static_cast<std::size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                                  [](const auto& s) { return s.second.held; }));
}

bool Engine::covered_by_cov(std::uint32_t device, const Parameter& p) {
    if (!wants_cov(p)) return false;
    const std::uint64_t key = cov_key(device, p.object_type, p.instance);
    auto [it, added] = subscriptions_.try_emplace(key);
    Subscription& s = it->second;
    if (added) {
        if (subscriptions_.size() == 1) {
            // Only a gateway that subscribes takes notifications; any other leaves them to
            // the layer as it always has.
            stack_.set_cov_notification_handler(
                [this](const bacstack::CovNotification& n, const bacstack::Address& src,
                       bacstack::Arrival arrival, std::optional<std::uint8_t> invoke_id) {
                    on_cov_notification(n, src, arrival, invoke_id);
                });
        }
        s.device = device;
        do {
            s.process_id = static_cast<std::uint32_t>(process_ids_());
        } while (s.process_id == 0);
        s.object_type = p.object_type;
        s.instance = p.instance;
        s.due_ms = now_();
        cov_due(s.due_ms);
    }
    // The channel as the cache has it now: its topics and converters publish the values.
    const auto same = [&p](const Parameter& c) { return c.id == p.id && c.name == p.name; };
    if (const auto c = std::find_if(s.channels.begin(), s.channels.end(), same);
        c != s.channels.end()) {
        if (!(*c == p)) *c = p;
    } else {
        s.channels.push_back(p);
    }
    // A subscription about to go out is followed by a read either way (its confirming read,
    // or the read of a refused one): the pass need not read the channel as well.
    return s.held || s.state == Subscription::State::Due || s.state == Subscription::State::Pending;
}

void Engine::resubscribe(std::uint32_t device, bool announced) {
    if (subscriptions_.empty()) return;
    const std::int64_t now = now_();
    const auto first = subscriptions_.lower_bound(cov_key(device, 0, 0));
    if (first == subscriptions_.end() || first->second.device != device) return;
    const std::int64_t every = announced ? kAnnouncedResubscribeEveryMs : kIAmResubscribeEveryMs;
    if (const auto last = resubscribed_ms_.find(device);
        last != resubscribed_ms_.end() && now - last->second < every)
        return;
    bool any = false;
    for (auto it = first; it != subscriptions_.end() && it->second.device == device; ++it) {
        Subscription& s = it->second;
        if (s.state == Subscription::State::Pending) continue;
        if (!announced && s.held && now - s.since_ms < kResubscribeQuietMs) continue;
        // A device that said no keeps its answer until the retry is due: its I-Ams (to other
        // clients' Who-Is, say) must not turn into a refused request each.
        if (!s.held && s.refused) continue;
        // Notifications are still taken meanwhile: a device that did not restart keeps
        // sending them, and one that did sends none until the new subscription.
        s.state = Subscription::State::Due;
        s.due_ms = now;
        cov_due(now);
        any = true;
    }
    if (any) resubscribed_ms_[device] = now;
}

void Engine::schedule_cov(std::size_t& busy_devices) {
    const std::int64_t now = now_();
    if (subscriptions_.empty() || now < next_cov_ms_) return;
    next_cov_ms_ = INT64_MAX;
    const std::size_t slots = options_.parallel_devices;
    // Subscriptions of devices that do not answer take no more than their share of the
    // lanes, like their polls.
    const std::size_t silent_slots = silent_lanes();
    std::size_t silent_busy = silent_in_flight();
    for (auto& [key, s] : subscriptions_) {
        if (s.state == Subscription::State::Pending) continue;
        const bool read = s.read_due && (s.state == Subscription::State::Live ||
                                         s.state == Subscription::State::Polled);
        if (!read && s.due_ms > now) {
            cov_due(s.due_ms);
            continue;
        }
        const bool quiet = silent(s.device);
        if (busy_devices >= slots || busy(s.device) || (quiet && silent_busy >= silent_slots)) {
            cov_due(now);  // as soon as the device is free
            continue;
        }
        if (read) {
            start_cov_read(s);
            cov_due(s.due_ms);  // its renewal
        } else {
            start_subscribe(s);
        }
        ++busy_devices;
        if (quiet) ++silent_busy;
    }
}

void Engine::start_subscribe(Subscription& s) {
    auto f = std::make_unique<Flight>();
    f->kind = Flight::Kind::Subscribe;
    f->device = s.device;
    f->subscription = cov_key(s.device, s.object_type, s.instance);
    s.state = Subscription::State::Pending;
    bacstack::CovSubscription request;
    request.process_id = s.process_id;
    request.object = bacstack::ObjectId{
        static_cast<std::uint16_t>(s.object_type & bacstack::kMaxObjectType), s.instance};
    request.confirmed = options_.cov_confirmed;
    request.lifetime_s = options_.cov_lifetime_s;
    const std::uint32_t device = s.device;
    const std::uint64_t ticket = table_->start(
        device, bacstack::service::kSubscribeCov,
        [this, device, request] { return stack_.send_subscribe_cov(device, request); });
    flights_.emplace(ticket, std::move(f));
}

void Engine::start_cov_read(Subscription& s) {
    s.read_due = false;
    auto f = std::make_unique<Flight>();
    f->kind = Flight::Kind::CovRead;
    f->device = s.device;
    f->subscription = cov_key(s.device, s.object_type, s.instance);
    f->asked = bacstack::read_property_request(
        s.object_type, s.instance, bacstack::property::present_value, bacstack::kArrayAll);
    const std::uint32_t device = s.device;
    const std::uint32_t object_type = s.object_type;
    const std::uint32_t instance = s.instance;
    const std::uint64_t ticket = table_->start(
        device, bacstack::service::kReadProperty,
        [this, device, object_type, instance] {
            return stack_.send_read_property(device, object_type, instance,
                                             bacstack::property::present_value,
                                             bacstack::kArrayAll);
        },
        read_property_accept(f->asked));
    flights_.emplace(ticket, std::move(f));
}

void Engine::end_subscribe(Flight& f, const bacstack::Transaction& t) {
    const auto it = subscriptions_.find(f.subscription);
    if (it == subscriptions_.end()) return;
    Subscription& s = it->second;
    const std::int64_t now = now_();
    const auto lifetime_ms = static_cast<std::int64_t>(options_.cov_lifetime_s) * 1000;
    const Parameter& first = s.channels.front();
    if (bacstack::answered(t.outcome) && t.peer_request) {
        // The device's own request came first and ended the wait: whether it took the
        // subscription is not known. It is asked again in a moment; what it held it holds.
        s.state = s.held ? Subscription::State::Live : Subscription::State::Polled;
        s.due_ms = now + kResubscribeQuietMs;
        s.read_due = !s.held;
        cov_due(now);
        return;
    }
    if (std::holds_alternative<bacstack::ending::SimpleAck>(t.outcome)) {
        if (!s.held) {
            log_->info("[device:{0}][cov][{1}:{2}][instance:{3}][subscribed:{4} s]", s.device,
                       s.object_type, first.object_name, s.instance, options_.cov_lifetime_s);
        }
        s.state = Subscription::State::Live;
        s.held = true;
        s.refused = false;
        s.reported = false;
        s.target = t.target;
        s.since_ms = now;
        s.due_ms = now + renewal_after(f.subscription, lifetime_ms);
        // The value as it is now, so that the topic has it at once and a notification lost
        // before this subscription is made good.
        s.read_due = true;
        cov_due(now);
        return;
    }
    // Refused, not understood or not answered: the channel is polled, and subscribing is
    // tried again a lifetime later (a device that restarts says so with its I-Am sooner).
    s.state = Subscription::State::Polled;
    s.held = false;
    s.refused = bacstack::answered(t.outcome);
    s.due_ms = now + lifetime_ms;
    // Read at once all the same: the pass that left the channel to the subscription may be
    // a whole poll interval away.
    s.read_due = true;
    cov_due(now);
    if (!s.reported) {
        const Answer a = ending_answer(t);
        std::string_view why = !a.error.empty() ? a.error : a.warning;
        if (why.empty()) why = kDecodeError;
        log_->warn("[device:{0}][cov][{1}:{2}][instance:{3}][fallback to polling] {4}", s.device,
                   s.object_type, first.object_name, s.instance, why);
        s.reported = true;
    }
}

void Engine::end_cov_read(Flight& f, const bacstack::Transaction& t) {
    const auto it = subscriptions_.find(f.subscription);
    if (it == subscriptions_.end()) return;
    const Answer answer = read_answer(t, f.asked);
    for (const Parameter& p : it->second.channels) report(f.device, p, answer, true);
}

void Engine::on_cov_notification(const bacstack::CovNotification& n, const bacstack::Address& src,
                                 bacstack::Arrival arrival, std::optional<std::uint8_t> invoke_id) {
    // Believed only from the address our subscription went to, by unicast, for an object we
    // hold a subscription on under our own process identifier: anything else is ignored
    // (and a confirmed one left unanswered).
    const auto it = subscriptions_.find(cov_key(n.device, n.object.type, n.object.instance));
    if (arrival != bacstack::Arrival::Unicast || it == subscriptions_.end()) {
        count_dropped_notification();
        return;
    }
    Subscription& s = it->second;
    if (!s.held || n.process_id != s.process_id || s.device != n.device ||
        s.object_type != n.object.type || s.instance != n.object.instance || !(src == s.target)) {
        count_dropped_notification();
        return;
    }
    if (invoke_id)
        stack_.send_simple_ack(src, *invoke_id, bacstack::service::kConfirmedCovNotification);
    for (const bacstack::CovValue& v : n.values) {
        if (v.property != bacstack::property::present_value) continue;
        Answer answer;
        answer.property = v.property;
        decode_values(v.value, s.object_type, v.property, v.array_index, answer);
        if (answer.values.empty()) answer.error = kDecodeError;
        for (const Parameter& p : s.channels) {
            log_->info("[notification][device:{0}][property:{1}][{2}:{3}][instance:{4}]", s.device,
                       p.property, p.object_type, p.object_name, p.instance);
            logAnswer(s.device, answer);
            publishAnswer(p, answer);
        }
        return;
    }
}

void Engine::count_dropped_notification() {
    // Counted always, logged at most once a minute: a flood of forged notifications must
    // not fill the log either.
    ++notifications_dropped_;
    const std::int64_t now = now_();
    if (now - dropped_logged_ms_ < kDroppedLogEveryMs) return;
    log_->warn("[cov][notifications dropped] {0} not matching a subscription ({1} in all)",
               notifications_dropped_ - notifications_dropped_logged_, notifications_dropped_);
    notifications_dropped_logged_ = notifications_dropped_;
    dropped_logged_ms_ = now;
}

}  // namespace engine
