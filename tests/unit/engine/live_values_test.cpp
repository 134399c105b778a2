// Live values and control over the in-memory network with the hand clock: change-of-value
// subscriptions (notifications, what is ignored, refusal, renewal, restart), writes at a
// channel's priority and their relinquish, and the retained descriptions of meta topics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bacstack/cov.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/value_codec.hpp"
#include "bacstack/who_is.hpp"
#include "engine/engine.hpp"
#include "gateway_rig.hpp"

using gateway_rig::Gateway;
using gateway_rig::kTimings;
using gateway_rig::parameter;
using gateway_rig::Publication;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace {

// Object type 2 is what parameter() names analog-value; every channel in these tests uses it.
constexpr std::uint32_t kAnalogValue = 2;
// A second endpoint that is not rig::kDevice: notifications from it must be dropped, and a Who-Is
// from it stands for another client asking the device.
constexpr bacstack::Endpoint kOtherHost{0x0A4E000C, 47808};
const std::string kA1 = "/devices/ahu/controls/a1";

// Encodes one value with the stack's codec into a new byte vector, so tests can compare it with a
// sent WriteProperty's value or put it into a notification.
std::vector<std::uint8_t> encoded(const bacstack::Value& v) {
    std::vector<std::uint8_t> out;
    bacstack::Writer w(out);
    bacstack::encode_value(w, v);
    return out;
}

// Every analog value reads 20 + its instance until a test says otherwise.
float device_value = 0;
// Answers a ReadProperty with device_value when a test has set it, otherwise with 20 + the
// object's instance; for example, instance 2 reads 22.0. Zero means unset, so a device reading
// exactly 0 cannot be made this way.
std::vector<std::uint8_t> read_answer(const rig::Sent& s) {
    const float v =
        device_value != 0 ? device_value : 20.0f + static_cast<float>(s.request.object.instance);
    return rig::ack_apdu(s.invoke_id, s.request, {bacstack::Value{v}});
}

// The process identifier of the last subscription the device took.
std::uint32_t subscribed_process_id = 0;

// Accepts a SubscribeCOV with a Simple-ACK (type byte 0x20, then the request's invoke id and
// service). It keeps the process id the gateway asked for, which notification_frame uses by
// default, so the genuine notification matches the live subscription.
std::vector<std::uint8_t> simple_ack(const rig::Sent& s) {
    subscribed_process_id = static_cast<std::uint32_t>(s.process_id);
    return {0x20, s.invoke_id, bacstack::service::kSubscribeCov};
}

// The fields a forged notification can differ in. The defaults make the one the gateway should
// take: the subscribed process, the configured device, analog-value 1, unconfirmed and sent by
// unicast.
struct Notification {
    std::optional<std::uint32_t> process_id;  // the subscription's own unless set
    std::uint32_t device = rig::kDeviceId;
    bacstack::ObjectId object{kAnalogValue, 1};
    float value = 42.5f;
    std::optional<std::uint8_t> confirmed;  // its invoke id
    std::uint8_t bvlc = 0x0a;               // Original-Unicast; 0x0b: Original-Broadcast
};

// The genuine notification, changed by `edit`.
template <class Edit = void (*)(Notification&)>
Notification notification(Edit edit = [](Notification&) {}) {
    // The default edit changes nothing; a lambda passed instead is deduced as Edit, so each case
    // changes one field of the genuine notification.
    Notification n;
    edit(n);
    return n;
}

std::vector<std::uint8_t> notification_frame(const Notification& n) {
    bacstack::CovNotification cov;
    // Unless a case sets a process id, the frame copies whatever simple_ack last recorded, so it
    // must be built after the subscription was acknowledged.
    cov.process_id = n.process_id.value_or(subscribed_process_id);
    cov.device = n.device;
    cov.object = n.object;
    cov.time_remaining_s = 100;
    // Two property values: 85 with the notified number and 111 with an empty bit string.
    cov.values.push_back({85, bacstack::kArrayAll, encoded(bacstack::Value{n.value}), {}});
    cov.values.push_back(
        {111, bacstack::kArrayAll, encoded(bacstack::Value{bacstack::BitString{}}), {}});
    std::vector<std::uint8_t> apdu;
    bacstack::Writer w(apdu);
    // A confirmed notification carries the given invoke id, which the gateway must echo in its
    // Simple-ACK.
    if (n.confirmed) {
        bacstack::encode_confirmed_request_header(w, *n.confirmed,
                                                  bacstack::service::kConfirmedCovNotification);
    } else {
        bacstack::encode_unconfirmed_request_header(w,
                                                    bacstack::service::kUnconfirmedCovNotification);
    }
    bacstack::encode_cov_notification(w, cov);
    std::vector<std::uint8_t> f = rig::frame(apdu);
    // Byte 1 of the frame is the BVLC function; overwriting it turns the unicast frame into a
    // broadcast one for the case that must be ignored.
    f[1] = n.bvlc;
    return f;
}

// A front end's global Who-Is.
std::vector<std::uint8_t> who_is_frame() {
    std::vector<std::uint8_t> apdu;
    bacstack::Writer w(apdu);
    bacstack::encode_who_is(w, -1, -1);
    std::vector<std::uint8_t> f = rig::frame(apdu);
    f[1] = 0x0b;  // Original-Broadcast
    return f;
}

// The same analog-value parameter with cov set, so the engine subscribes to it instead of polling
// it.
Parameter cov_channel(const std::string& name, std::uint32_t instance) {
    Parameter p = parameter(name, kAnalogValue, instance);
    p.cov = true;
    return p;
}

// Engine options with only the subscription lifetime set; 300 s is the lifetime the first test
// expects to see in the SubscribeCOV.
engine::EngineOptions cov_options(std::uint32_t lifetime_s = 300) {
    engine::EngineOptions o;
    o.cov_lifetime_s = lifetime_s;
    return o;
}

// A gateway whose device is already active and bound, answering reads with read_answer and
// subscriptions with simple_ack. device_value is a global shared by all tests, so it is reset here
// before anything reads it.
struct CovGateway : Gateway {
    explicit CovGateway(std::vector<Parameter> parameters,
                        engine::EngineOptions options = cov_options())
        : Gateway(parameters, kTimings, options) {
        device_value = 0;
        activate();
        answer_read = read_answer;
        answer_subscribe = simple_ack;
    }
    // Lets the engine run until the hand clock is ms past now; notifications, renewals and retries
    // all happen inside this call.
    void idle(std::int64_t ms) { engine.idle_until(rig::now_ms + ms); }
    using Gateway::count;
    // Counts exact topic-and-payload pairs among the published values. Declaring count here would
    // hide the base's count of sent kinds, which the using declaration keeps visible.
    std::size_t count(const Publication& p) const {
        return static_cast<std::size_t>(
            std::count(outlet.published.begin(), outlet.published.end(), p));
    }
    // The text a poll publishes for `value` on a1.
    std::string poll_text(float value) {
        // Sets device_value so read_answer gives the wanted number, then reads a1's present value
        // through the engine and returns its text, so tests compare against the engine's own
        // formatting. The read is a real send and counts among ReadProperty requests, so tests
        // take their counts after calling this.
        device_value = value;
        const outcome::Answer a = engine.readProperty(rig::kDeviceId, kAnalogValue, 1, 85);
        // Reset at once so later reads return 20 + instance again.
        device_value = 0;
        return a.values.at(0);
    }
};

// a1 is subscribed and a2 polled. After the notification, a1 gets its value from it, and the next
// pass reads only a2.
TEST(ChangeOfValue, NotificationsPublishWhatAPollWouldAndTheChannelIsNoLongerPolled) {
    CovGateway gw({cov_channel("a1", 1), parameter("a2", kAnalogValue, 2)});
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(gw.count(rig::Sent::SubscribeCov), 1u);
    const rig::Sent& sub = *std::find_if(gw.sent.begin(), gw.sent.end(), [](const rig::Sent& s) {
        return s.kind == rig::Sent::SubscribeCov;
    });
    // The subscription names a process id, asks for unconfirmed notifications and carries the
    // configured 300 s lifetime.
    EXPECT_NE(sub.process_id, 0u);
    EXPECT_EQ(sub.monitored, (bacstack::ObjectId{kAnalogValue, 1}));
    EXPECT_FALSE(sub.confirmed);
    EXPECT_EQ(sub.lifetime, 300u);
    // The pass read a2 and left a1 to its subscription, whose confirming read gave a1 its
    // value once.
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 2u);
    // 21 is read_answer's 20 + instance 1, from the subscription's confirming read.
    EXPECT_EQ(gw.count(Publication{kA1, gw.poll_text(21.0f)}), 1u);
    EXPECT_EQ(gw.engine.live_subscriptions(), 1u);
    EXPECT_THAT(gw.log(), Contains(HasSubstr("[device:1234][cov][2:analog-value][instance:1]"
                                             "[subscribed:300 s]")));

    // 42.5 is the genuine notification's value. Its text is taken first, so the read count below
    // already includes poll_text's own read.
    const std::string text = gw.poll_text(42.5f);
    const std::size_t reads = gw.count(rig::Sent::ReadProperty);
    EXPECT_EQ(gw.count(Publication{kA1, text}), 0u);
    // The device sends the genuine notification; 100 ms on the hand clock lets the engine take and
    // publish it.
    gw.net->mem.queue(rig::kDevice, notification_frame(notification()));
    gw.idle(100);
    EXPECT_EQ(gw.count(Publication{kA1, text}), 1u);
    EXPECT_THAT(gw.log(), Contains(HasSubstr("[notification][device:1234][property:85]"
                                             "[2:analog-value][instance:1]")));
    // The next pass polls a2 only.
    gw.engine.poll_pass(gw.cache);
    // Only one more read, and the last send is for instance 2, so a1 is no longer polled.
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), reads + 1);
    EXPECT_EQ(gw.sent.back().request.object, (bacstack::ObjectId{kAnalogValue, 2}));
}

TEST(ChangeOfValue, EverySubscriptionHasItsOwnUnguessableProcessIdKeptAcrossRenewals) {
    // Two gateways (two starts) and two objects: four identifiers, none of them the same,
    // and a renewal keeps the one its subscription was made with.
    std::set<std::uint64_t> ids;
    // Each loop builds a new gateway, which stands for a new start of the process.
    for (int start = 0; start < 2; ++start) {
        CovGateway gw({cov_channel("a1", 1), cov_channel("a2", 2)}, cov_options(20));
        gw.engine.poll_pass(gw.cache);
        std::map<std::uint32_t, std::uint64_t> first;
        for (const rig::Sent& s : gw.sent) {
            if (s.kind != rig::Sent::SubscribeCov) continue;
            // Only the first pass's subscriptions are in sent at this point, one per instance.
            first.emplace(s.monitored.instance, s.process_id);
            ids.insert(s.process_id);
        }
        ASSERT_EQ(first.size(), 2u);
        const std::size_t before = gw.count(rig::Sent::SubscribeCov);
        gw.idle(15000);  // past the renewal at 40..60 % of 20 s
        ASSERT_GT(gw.count(rig::Sent::SubscribeCov), before);
        for (const rig::Sent& s : gw.sent) {
            if (s.kind != rig::Sent::SubscribeCov) continue;
            // Renewals now sit in sent next to the first subscriptions, and each must carry the id
            // first used for its instance.
            EXPECT_EQ(s.process_id, first.at(s.monitored.instance));
        }
    }
    // The ids are distinct across objects and across starts, and none is zero.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST(ChangeOfValue, NotificationsThatAreNotOursAreIgnored) {
    // Each case is sent from its endpoint while a subscription is live. It must be neither
    // published nor acknowledged, and must be counted as dropped.
    const struct {
        const char* what;
        bacstack::Endpoint from;
        Notification n;
    } cases[] = {
        {"another host", kOtherHost, notification()},
        {"another host, confirmed", kOtherHost,
         notification([](Notification& n) { n.confirmed = 7; })},
        {"another process", rig::kDevice, notification([](Notification& n) { n.process_id = 1; })},
        {"an object not subscribed", rig::kDevice, notification([](Notification& n) {
             n.object = {kAnalogValue, 9};
         })},
        {"another initiating device", rig::kDevice,
         notification([](Notification& n) { n.device = 999; })},
        {"by broadcast", rig::kDevice, notification([](Notification& n) { n.bvlc = 0x0b; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new gateway per case keeps notifications_dropped at exactly this case's one.
        CovGateway gw({cov_channel("a1", 1)});
        gw.engine.poll_pass(gw.cache);
        ASSERT_EQ(gw.engine.live_subscriptions(), 1u);
        const std::string text = gw.poll_text(42.5f);
        gw.net->mem.queue(c.from, notification_frame(c.n));
        gw.idle(100);
        EXPECT_EQ(gw.count(Publication{kA1, text}), 0u);
        EXPECT_EQ(gw.count(rig::Sent::SimpleAck), 0u);
        EXPECT_EQ(gw.engine.notifications_dropped(), 1u);
    }
    // The genuine confirmed one is taken and acknowledged.
    CovGateway gw({cov_channel("a1", 1)});
    gw.engine.poll_pass(gw.cache);
    const std::string text = gw.poll_text(42.5f);
    gw.net->mem.queue(rig::kDevice,
                      notification_frame(notification([](Notification& n) { n.confirmed = 7; })));
    gw.idle(100);
    EXPECT_EQ(gw.count(Publication{kA1, text}), 1u);
    ASSERT_EQ(gw.count(rig::Sent::SimpleAck), 1u);
    // The acknowledgement echoes invoke id 7 and goes to the device.
    EXPECT_EQ(gw.sent.back().invoke_id, 7);
    EXPECT_EQ(gw.sent.back().to, rig::kDevice);
}

// Lifetime 10 s. A refused subscription leaves the channel polled, is asked for again a lifetime
// later, and logs the fallback once.
TEST(ChangeOfValue, ARefusedSubscriptionIsPolledWithOneLineAndTriedAgainLater) {
    CovGateway gw({cov_channel("a1", 1)}, cov_options(10));
    gw.answer_subscribe = [](const rig::Sent& s) {
        return std::vector<std::uint8_t>{0x60, s.invoke_id, 9};  // Reject: unrecognized service
    };
    // Two passes send one SubscribeCOV, because the refusal is remembered; the channel is still
    // read in each pass.
    gw.engine.poll_pass(gw.cache);
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), 1u);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 2u);  // polled in both passes
    EXPECT_EQ(gw.engine.live_subscriptions(), 0u);
    // Tried again a lifetime later, still refused (and read at once): no second line.
    gw.idle(11000);
    // The retry after 11 s is refused again, and the channel is read right away.
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), 2u);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 3u);
    // Now accepted, so the next retry a lifetime later makes the subscription live.
    gw.answer_subscribe = simple_ack;
    gw.idle(11000);
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), 3u);
    EXPECT_EQ(gw.engine.live_subscriptions(), 1u);
    // One fallback line over both refusals; it names the object and ends with the reason text the
    // engine logs.
    const std::vector<std::string> lines = gw.log();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("[fallback to polling]") != l.npos; }),
              1);
    EXPECT_THAT(lines, Contains(HasSubstr("[cov][2:analog-value][instance:1][fallback to polling] "
                                          "[отклонение]")));
}

// Lifetime 10 s and 30 s of idling give renewals every 4 to 6 s; a restart announcement afterwards
// is answered with a subscription at once.
TEST(ChangeOfValue, RenewedAtAboutHalfItsLifetimeAndAfterTheDeviceRestarts) {
    CovGateway gw({cov_channel("a1", 1)}, cov_options(10));
    gw.engine.poll_pass(gw.cache);
    gw.idle(30000);
    const std::vector<std::int64_t> times = gw.times(rig::Sent::SubscribeCov);
    // Renewals at most about 6 s apart over 30 s give at least five subscriptions, counting the
    // first.
    ASSERT_GE(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        // The bounds are 40 % and 60 % of 10 s, with two engine delays of slack on the upper one.
        EXPECT_GE(times[i] - times[i - 1], 4000);
        EXPECT_LE(times[i] - times[i - 1], 6000 + kTimings.delay * 2);
    }
    // Each subscription is followed by its confirming read.
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), times.size());
    // A device that restarts announces itself: it is subscribed again at once.
    gw.idle(1500);  // an I-Am right after a renewal is taken for an answer to a Who-Is
    const std::size_t before = gw.count(rig::Sent::SubscribeCov);
    gw.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
    gw.idle(200);
    // Exactly one more subscription, and the I-Am alone caused it.
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), before + 1);
}

// Devices answer every client's Who-Is with an I-Am: a front end asking every 2 s must not
// make twenty subscriptions cost more than polling them would.
TEST(ChangeOfValue, ADevicesIAmsSubscribeItAgainAtMostOnceAMinute) {
    // Twenty subscribed channels with an hour's lifetime, so no renewal falls within the 95 s
    // below.
    std::vector<Parameter> ps;
    for (std::uint32_t i = 1; i <= 20; ++i) ps.push_back(cov_channel("a" + std::to_string(i), i));
    CovGateway gw(ps, cov_options(3600));
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(gw.engine.live_subscriptions(), 20u);
    gw.idle(5000);
    const std::size_t before = gw.count(rig::Sent::SubscribeCov);
    // Every 2 s there is another client's Who-Is and the device's I-Am. The 45 rounds span 90 s,
    // so the once-a-minute limit allows two rounds of resubscription: 2 × 20 = 40.
    for (int k = 0; k < 45; ++k) {  // 90 s
        gw.net->mem.queue(kOtherHost, who_is_frame(), true);
        gw.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
        gw.idle(2000);
    }
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov) - before, 40u) << "the first I-Am and one 60 s on";
    // Resubscribing leaves twenty subscriptions, not more.
    EXPECT_EQ(gw.engine.live_subscriptions(), 20u);
}

// An I-Am that nobody asked for is a device announcing its (re)start: it is subscribed again
// whenever that comes, right after a renewal or a minute after the last announcement alike.
TEST(ChangeOfValue, AnAnnouncedRestartIsSubscribedAgainWhateverTheTimeSinceTheLast) {
    // An hour's lifetime keeps renewals out, so only I-Ams can cause the subscriptions counted
    // here.
    CovGateway gw({cov_channel("a1", 1)}, cov_options(3600));
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(gw.count(rig::Sent::SubscribeCov), 1u);
    std::size_t before = gw.count(rig::Sent::SubscribeCov);
    gw.idle(5000);
    // An unasked I-Am 5 s after subscribing, and the device is subscribed again.
    gw.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
    gw.idle(200);
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), before + 1) << "restart after the subscription";
    before = gw.count(rig::Sent::SubscribeCov);
    gw.idle(6000);
    // Another one 6 s later, well within a minute, still counts as a restart.
    gw.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
    gw.idle(200);
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), before + 1) << "a second restart within 60 s";
    // An I-Am answering someone's Who-Is changes nothing this soon.
    before = gw.count(rig::Sent::SubscribeCov);
    gw.idle(6000);
    // This I-Am follows another client's Who-Is, so it is taken as an answer and, this soon after
    // the last subscription, changes nothing.
    gw.net->mem.queue(kOtherHost, who_is_frame(), true);
    gw.net->mem.queue(rig::kDevice, rig::i_am_frame(rig::kDeviceId));
    gw.idle(200);
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), before);
}

// The device's own confirmed request while our SubscribeCOV is out ends the wait before its
// acknowledgement: not a refusal, so the subscription is asked for again and taken.
TEST(ChangeOfValue, TheDevicesOwnRequestDuringASubscriptionIsNoRefusal) {
    CovGateway gw({cov_channel("a1", 1)});
    bool first = true;
    // Only the first subscription gets the device's own request queued ahead of its
    // acknowledgement; the retry is answered plainly.
    gw.answer_subscribe = [&](const rig::Sent& s) {
        if (first) gw.net->mem.queue(rig::kDevice, rig::peer_request_frame());  // before the ACK
        first = false;
        return simple_ack(s);
    };
    gw.engine.poll_pass(gw.cache);
    gw.idle(2000);
    // Two sends: the interrupted subscription and its retry, which took.
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), 2u);
    EXPECT_EQ(gw.engine.live_subscriptions(), 1u);
    EXPECT_THAT(gw.log(), Not(Contains(HasSubstr("[fallback to polling]"))));
    // A notification afterwards is published, so the retried subscription matches it.
    const std::string text = gw.poll_text(42.5f);
    gw.net->mem.queue(rig::kDevice, notification_frame(notification()));
    gw.idle(100);
    EXPECT_EQ(gw.count(Publication{kA1, text}), 1u);
}

// Every analog value of a ReadPropertyMultiple, as read_answer gives them one by one.
std::vector<std::uint8_t> multiple_answer(const rig::Sent& s) {
    // Values are encoded first, in access-then-property order. They are then attached to the
    // results with the running index k, which walks the same order, so each property gets 20 + its
    // object's instance; for a4 that is 24.
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<bacstack::ReadAccessResult> results;
    for (const bacstack::ReadAccessSpec& a : s.accesses) {
        bacstack::ReadAccessResult r{a.object, {}};
        for (const bacstack::PropertyReference& ref : a.properties) {
            data.push_back(encoded(bacstack::Value{20.0f + static_cast<float>(a.object.instance)}));
            r.results.push_back({ref.property, ref.array_index, std::nullopt, {}});
        }
        results.push_back(std::move(r));
    }
    std::size_t k = 0;
    for (bacstack::ReadAccessResult& r : results) {
        for (bacstack::PropertyResult& pr : r.results) pr.application_data = data[k++];
    }
    std::vector<std::uint8_t> apdu;
    bacstack::Writer w(apdu);
    bacstack::encode_read_property_multiple_ack(w, s.invoke_id, results);
    return apdu;
}

// A subscribed channel among polled ones is passed over; the batch goes on after it.
TEST(ChangeOfValue, ASubscribedChannelDoesNotSplitTheBatch) {
    engine::EngineOptions options = cov_options();
    options.read_multiple = true;
    CovGateway gw({parameter("a1", kAnalogValue, 1), cov_channel("a2", 2),
                   parameter("a3", kAnalogValue, 3), parameter("a4", kAnalogValue, 4)},
                  options);
    gw.answer_rpm = multiple_answer;
    gw.engine.poll_pass(gw.cache);
    ASSERT_EQ(gw.engine.live_subscriptions(), 1u);
    // The snapshots are taken after the first pass has made the subscription.
    const std::size_t before = gw.count(rig::Sent::ReadPropertyMultiple);
    const std::size_t reads = gw.count(rig::Sent::ReadProperty);
    gw.engine.poll_pass(gw.cache);
    // One ReadPropertyMultiple and no single reads: the subscribed a2 between the polled channels
    // splits nothing.
    EXPECT_EQ(gw.count(rig::Sent::ReadPropertyMultiple), before + 1);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), reads) << "no single reads around the channel";
    // 24.000000 is a4's 20 + 4 in the engine's text, published once per pass.
    EXPECT_EQ(gw.count(Publication{"/devices/ahu/controls/a4", "24.000000"}), 2u);
}

TEST(ChangeOfValue, OffByDefaultNothingIsSubscribed) {
    // A plain Gateway with default options and no cov flag: each pass reads the channel, and no
    // meta topic is retained.
    Gateway gw({parameter("a1", kAnalogValue, 1)});
    gw.activate();
    gw.answer_read = read_answer;
    gw.engine.poll_pass(gw.cache);
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::SubscribeCov), 0u);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 2u);
    EXPECT_THAT(gw.outlet.retained, IsEmpty());
}

TEST(WritePriority, AChannelsPriorityAndItsRelinquish) {
    // sp writes at priority 8, sp2 names no priority, and name is text property 77 written at
    // priority 8.
    Parameter at8 = parameter("sp", kAnalogValue, 1);
    at8.priority = 8;
    Parameter plain = parameter("sp2", kAnalogValue, 2);
    Parameter other_property = parameter("name", kAnalogValue, 3, 77);
    other_property.tag = "c_str";
    other_property.priority = 8;
    Gateway gw({at8, plain, other_property});
    gw.activate();
    // Every write is acknowledged with a Simple-ACK for WriteProperty.
    gw.answer_write = [](const rig::Sent& s) {
        return std::vector<std::uint8_t>{0x20, s.invoke_id, bacstack::service::kWriteProperty};
    };
    // Collects the WriteProperty sends in order, called once all writes are done.
    const auto writes = [&gw] {
        std::vector<rig::Sent> w;
        for (const rig::Sent& s : gw.sent)
            if (s.kind == rig::Sent::WriteProperty) w.push_back(s);
        return w;
    };
    gw.write("/devices/ahu/controls/sp/on", "21.5");
    // Surrounding whitespace is ignored, and null on a channel with a priority is a relinquish.
    gw.write("/devices/ahu/controls/sp/on", " null\n");
    gw.write("/devices/ahu/controls/sp2/on", "21.5");
    gw.write("/devices/ahu/controls/sp2/on", "null");   // no priority named: parsed as always
    gw.write("/devices/ahu/controls/name/on", "null");  // not a present value: a text
    const std::vector<rig::Sent> w = writes();
    // Four writes, not five, because sp2's null failed to parse and was never sent.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].priority, 8);
    EXPECT_EQ(w[0].value, encoded(bacstack::Value{21.5f}));
    EXPECT_EQ(w[1].priority, 8);
    // The single byte of an encoded Null, sent at priority 8.
    EXPECT_EQ(w[1].value, (std::vector<std::uint8_t>{0x00}));
    // Without a priority of its own, the write goes out at 16.
    EXPECT_EQ(w[2].priority, 16);
    EXPECT_EQ(w[3].written, (bacstack::ObjectId{kAnalogValue, 3}));
    EXPECT_EQ(w[3].priority, 8);
    // Property 77 is not a present value, so null there is written as text, not as a Null.
    EXPECT_NE(w[3].value, (std::vector<std::uint8_t>{0x00}));
    // Each of sp's two writes publishes a success on the channel's own topic.
    EXPECT_EQ(std::count(gw.outlet.published.begin(), gw.outlet.published.end(),
                         Publication{"/devices/ahu/controls/sp", "[success][write property]"}),
              2);
    // sp2's null is reported on its error topic instead.
    EXPECT_THAT(gw.outlet.published, Contains(Publication{"/devices/ahu/controls/sp2/meta/error",
                                                          "[error][parse value]"}));
}

TEST(MetaTopics, DescriptionsAreRetainedOnceAProcess) {
    engine::EngineOptions options;
    options.meta_topics = true;
    // a2 is read-only, so its writable meta topic is false.
    Parameter ro = parameter("a2", kAnalogValue, 2);
    ro.read_only = true;
    Gateway gw({parameter("a1", kAnalogValue, 1), ro}, kTimings, options);
    gw.activate();
    // Property 117 answers units, 28 a description for a1 only, and 77 an object name: AHU-1 for
    // the device object, otherwise AV- and the instance. Everything else falls to read_answer.
    gw.answer_read = [](const rig::Sent& s) {
        const bacstack::ObjectId o = s.request.object;
        switch (s.request.property) {
            case 117:  // units: degrees-celsius
                return rig::ack_apdu(s.invoke_id, s.request,
                                     {bacstack::Value{bacstack::Enumerated{62}}});
            case 28:  // only a1 has a description
                // Other instances answer unknown property, so a2's description in the expected
                // list is its object name, AV-2.
                if (o.instance != 1) return rig::unknown_property_apdu(s.invoke_id);
                return rig::ack_apdu(s.invoke_id, s.request,
                                     {bacstack::Value{bacstack::CharacterString{0, "Supply air"}}});
            case 77:
                return rig::ack_apdu(
                    s.invoke_id, s.request,
                    {bacstack::Value{bacstack::CharacterString{
                        0, o.type == 8 ? "AHU-1" : "AV-" + std::to_string(o.instance)}}});
            default:
                return read_answer(s);
        }
    };
    gw.engine.poll_pass(gw.cache);
    // Units are read through the engine so the expected text is the engine's own rendering of
    // enumeration 62; this read also counts among the sends.
    const outcome::Answer units = gw.engine.readProperty(rig::kDeviceId, kAnalogValue, 1, 117);
    ASSERT_EQ(units.values.size(), 1u);
    // Seven retained topics: the device name, plus writable, units and description for each
    // channel.
    EXPECT_THAT(
        gw.outlet.retained,
        UnorderedElementsAre(Publication{"/devices/ahu/meta/name", "AHU-1"},
                             Publication{kA1 + "/meta/writable", "true"},
                             Publication{kA1 + "/meta/units", units.values[0]},
                             Publication{kA1 + "/meta/description", "Supply air"},
                             Publication{"/devices/ahu/controls/a2/meta/writable", "false"},
                             Publication{"/devices/ahu/controls/a2/meta/units", units.values[0]},
                             Publication{"/devices/ahu/controls/a2/meta/description", "AV-2"}));
    // The values were polled as ever; the second pass reads values only.
    EXPECT_THAT(gw.outlet.published, Contains(Publication{kA1, gw.outlet.published[0].second}));
    // The second pass makes two reads, values only, and retains nothing more.
    const std::size_t reads = gw.count(rig::Sent::ReadProperty);
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), reads + 2);
    EXPECT_EQ(gw.outlet.retained.size(), 7u);
}

// A device silent at its first pass costs one lost description read a pass, and is described
// once it answers.
// Under loss a pass of descriptions stops at its first unanswered read; the next pass goes
// on from there instead of starting over, and what went out is not published again.
TEST(MetaTopics, ADescriptionCutShortGoesOnWhereItStopped) {
    engine::EngineOptions options;
    options.meta_topics = true;
    Gateway gw({parameter("a1", kAnalogValue, 1), parameter("a2", kAnalogValue, 2),
                parameter("a3", kAnalogValue, 3)},
               kTimings, options);
    gw.activate();
    bool lose_a2 = true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> described;  // (instance, property)
    gw.answer_read = [&](const rig::Sent& s) {
        if (s.request.property == 85) return read_answer(s);
        // An empty reply leaves the read unanswered. While lose_a2 holds, every read of a2 other
        // than its value goes unanswered.
        if (lose_a2 && s.request.object.instance == 2) return std::vector<std::uint8_t>{};
        described.emplace_back(s.request.object.instance, s.request.property);
        return rig::ack_apdu(s.invoke_id, s.request,
                             {bacstack::Value{bacstack::CharacterString{0, "X"}}});
    };
    // First pass: the device name and a1's units and description, then a2's first read goes
    // unanswered and the descriptions stop.
    gw.engine.poll_pass(gw.cache);
    const std::size_t first_pass = described.size();
    EXPECT_EQ(first_pass, 3u) << "the device's name, a1's units and description";
    lose_a2 = false;
    // a2 answers now, and the pass goes on from a2 instead of reading the name or a1 again.
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(described.size() - first_pass, 4u) << "a2's and a3's units and descriptions";
    gw.engine.poll_pass(gw.cache);
    EXPECT_EQ(described.size() - first_pass, 4u) << "described once";
    // writable is retained once per channel, even though a2's and a3's descriptions came a pass
    // later.
    for (const char* c : {"a1", "a2", "a3"}) {
        const Publication writable{std::string("/devices/ahu/controls/") + c + "/meta/writable",
                                   "true"};
        EXPECT_EQ(std::count(gw.outlet.retained.begin(), gw.outlet.retained.end(), writable), 1)
            << c;
    }
}

TEST(MetaTopics, ADeviceSilentAtFirstIsDescribedOnceItAnswers) {
    engine::EngineOptions options;
    options.meta_topics = true;
    Gateway gw({parameter("a1", kAnalogValue, 1), parameter("a2", kAnalogValue, 2)}, kTimings,
               options);
    gw.activate();
    gw.engine.poll_pass(gw.cache);  // nobody answers
    // With nothing answering, each of the three reads is sent four times.
    EXPECT_EQ(gw.count(rig::Sent::ReadProperty), 3u * 4u) << "the name and two values, 4 sends";
    // From now on names and descriptions answer X, and values go to read_answer.
    gw.answer_read = [](const rig::Sent& s) {
        if (s.request.property == 85) return read_answer(s);
        return rig::ack_apdu(s.invoke_id, s.request,
                             {bacstack::Value{bacstack::CharacterString{0, "X"}}});
    };
    gw.engine.poll_pass(gw.cache);
    // The second pass describes the device and a1, although the first pass got nothing.
    EXPECT_THAT(gw.outlet.retained, Contains(Publication{"/devices/ahu/meta/name", "X"}));
    EXPECT_THAT(gw.outlet.retained, Contains(Publication{kA1 + "/meta/description", "X"}));
}

}  // namespace
