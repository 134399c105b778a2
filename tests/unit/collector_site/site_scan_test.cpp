// The site scan over the in-memory network against several scripted devices at once: a device
// that does not answer holds up only itself, each device's own fallbacks (single reads when it
// refuses ReadPropertyMultiple) stay its own, and the outcomes come in the order asked for.
#include "collector/site_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../engine/rig.hpp"

using bacstack::Value;
using rig::Sent;

namespace {

constexpr std::uint16_t kAnalogValue = 2;
constexpr std::uint32_t kObjectName = 77;
constexpr std::uint32_t kObjectList = 76;
constexpr std::uint32_t kPresentValue = 85;

// How a scripted device takes a ReadPropertyMultiple.
enum class Multiple { Answers, Rejects, Silent };

struct Peer {
    std::uint32_t instance = 0;
    Multiple multiple = Multiple::Answers;
    bool silent = false;  // answers nothing at all
};

bacstack::Endpoint endpoint_of(std::size_t k) {
    return bacstack::Endpoint{0x0A4E0020u + static_cast<std::uint32_t>(k), 47808};
}

// A device's property: its object-list (the device and two analog values), names, a real
// present-value; anything else is unknown.
std::optional<std::vector<Value>> property_of(const Peer& peer, const bacstack::ObjectId& object,
                                              std::uint32_t property) {
    if (object.type == bacstack::object_type::device) {
        if (object.instance != peer.instance) return std::nullopt;
        if (property == kObjectList)
            return std::vector<Value>{Value{bacstack::ObjectId{8, peer.instance}},
                                      Value{bacstack::ObjectId{kAnalogValue, 1}},
                                      Value{bacstack::ObjectId{kAnalogValue, 2}}};
        if (property == kObjectName)
            return std::vector<Value>{
                Value{bacstack::CharacterString{0, "dev " + std::to_string(peer.instance)}}};
        return std::nullopt;
    }
    if (object.type != kAnalogValue || object.instance < 1 || object.instance > 2)
        return std::nullopt;
    if (property == kObjectName)
        return std::vector<Value>{
            Value{bacstack::CharacterString{0, "av" + std::to_string(object.instance)}}};
    if (property == kPresentValue) return std::vector<Value>{Value{21.5f}};
    return std::nullopt;
}

// The ReadPropertyMultiple acknowledgement of every property asked for.
std::vector<std::uint8_t> rpm_ack(const Peer& peer, const Sent& s) {
    std::vector<std::uint8_t> apdu{0x30, s.invoke_id, bacstack::service::kReadPropertyMultiple};
    bacstack::Writer w(apdu);
    for (const bacstack::ReadAccessSpec& access : s.accesses) {
        bacstack::encode_ctx_object_id(w, 0, access.object);
        bacstack::encode_opening_tag(w, 1);
        for (const bacstack::PropertyReference& p : access.properties) {
            bacstack::encode_ctx_enumerated(w, 2, p.property);
            if (p.array_index != bacstack::kArrayAll)
                bacstack::encode_ctx_unsigned(w, 3, p.array_index);
            if (const auto values = property_of(peer, access.object, p.property)) {
                bacstack::encode_opening_tag(w, 4);
                for (const Value& v : *values) bacstack::encode_value(w, v);
                bacstack::encode_closing_tag(w, 4);
            } else {
                bacstack::encode_opening_tag(w, 5);
                bacstack::encode_value(w, Value{bacstack::Enumerated{2}});   // property
                bacstack::encode_value(w, Value{bacstack::Enumerated{32}});  // unknown-property
                bacstack::encode_closing_tag(w, 5);
            }
        }
        bacstack::encode_closing_tag(w, 1);
    }
    return apdu;
}

struct Site : rig::Rig {
    collector::Collector collector{stack};
    std::vector<Peer> peers;

    explicit Site(std::vector<Peer> p) : peers(std::move(p)) {
        // The collector's table times its requests by the steady clock: each receive lets a
        // little of it pass, so that a silent device's time-outs come after a bounded number
        // of receives.
        net->before_receive = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        for (std::size_t k = 0; k < peers.size(); ++k) {
            const bacstack::Endpoint e = endpoint_of(k);
            stack.add_binding(peers[k].instance, 1476, bacstack::Address::ipv4(e.ip, e.port));
        }
        answer_read = [this](const Sent& s) -> std::vector<std::uint8_t> {
            const Peer* peer = peer_at(s.to);
            if (peer == nullptr || peer->silent) return {};
            const auto values = property_of(*peer, s.request.object, s.request.property);
            if (!values) return rig::unknown_property_apdu(s.invoke_id);
            if (s.request.array_index == 0)
                return rig::ack_apdu(s.invoke_id, s.request,
                                     {Value{std::uint64_t{values->size()}}});
            return rig::ack_apdu(s.invoke_id, s.request, *values);
        };
        answer_rpm = [this](const Sent& s) -> std::vector<std::uint8_t> {
            const Peer* peer = peer_at(s.to);
            if (peer == nullptr || peer->silent) return {};
            switch (peer->multiple) {
                case Multiple::Answers:
                    return rpm_ack(*peer, s);
                case Multiple::Rejects:
                    return {0x60, s.invoke_id, bacstack::reject_reason::unrecognized_service};
                case Multiple::Silent:
                    return {};
            }
            return {};
        };
    }

    const Peer* peer_at(const bacstack::Endpoint& e) const {
        for (std::size_t k = 0; k < peers.size(); ++k) {
            const bacstack::Endpoint own = endpoint_of(k);
            if (own.ip == e.ip && own.port == e.port) return &peers[k];
        }
        return nullptr;
    }
    // The hand-clock times of the requests that went to device `k`.
    std::vector<std::int64_t> request_times(std::size_t k) const {
        std::vector<std::int64_t> out;
        const bacstack::Endpoint e = endpoint_of(k);
        for (const Sent& s : sent) {
            if ((s.kind == Sent::ReadProperty || s.kind == Sent::ReadPropertyMultiple) &&
                s.to.ip == e.ip && s.to.port == e.port)
                out.push_back(s.at);
        }
        return out;
    }
};

constexpr std::int64_t kBindingWait = 500;

TEST(SiteScan, ASilentDeviceHoldsUpOnlyItself) {
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        std::vector<bool> scanned;  // per peer: whether it makes the file
    };
    const std::vector<Case> cases{
        {"silent first",
         {{5001, Multiple::Answers, true}, {5002}, {5003, Multiple::Rejects}},
         {false, true, true}},
        {"silent among many",
         {{6001},
          {6002, Multiple::Rejects},
          {6003},
          {6004, Multiple::Answers, true},
          {6005},
          {6006},
          {6007},
          {6008},
          {6009, Multiple::Rejects},
          {6010}},
         {true, true, true, false, true, true, true, true, true, true}},
        {"no ReadPropertyMultiple answer: read one by one",
         {{7001, Multiple::Silent}, {7002}},
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(c.peers);
        std::vector<std::uint32_t> devices;
        for (const Peer& p : c.peers) devices.push_back(p.instance);
        std::vector<std::uint32_t> told;
        collector::SiteScanner scanner(site.collector, kBindingWait);
        const auto outcomes =
            scanner.scan(devices, collector::ScanFilter{},
                         [&](std::uint32_t device, const std::optional<collector::ScannedDevice>&) {
                             told.push_back(device);
                         });
        // Told in the order asked for, whichever finished first.
        EXPECT_EQ(told, devices);
        ASSERT_EQ(outcomes.size(), c.peers.size());
        for (std::size_t k = 0; k < c.peers.size(); ++k) {
            SCOPED_TRACE(c.peers[k].instance);
            ASSERT_EQ(outcomes[k].has_value(), c.scanned[k]);
            if (!outcomes[k]) continue;
            const collector::ScannedDevice& d = *outcomes[k];
            EXPECT_EQ(d.instance, c.peers[k].instance);
            EXPECT_EQ(d.name, "dev " + std::to_string(c.peers[k].instance));
            ASSERT_EQ(d.objects.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(d.objects[i].instance, i + 1);
                EXPECT_EQ(d.objects[i].name, "av" + std::to_string(i + 1));
                EXPECT_EQ(d.objects[i].value_tag, std::optional<std::uint8_t>{4});  // REAL
                EXPECT_FALSE(d.objects[i].has_priority_array);
            }
        }
        // Devices that answer at once were through before a silent one's first request
        // timed out: the hand clock moves only while nothing arrives.
        const bool any_silent =
            std::any_of(c.peers.begin(), c.peers.end(), [](const Peer& p) { return p.silent; });
        for (std::size_t k = 0; k < c.peers.size() && any_silent; ++k) {
            if (c.peers[k].silent || c.peers[k].multiple == Multiple::Silent) continue;
            for (const std::int64_t at : site.request_times(k))
                EXPECT_LT(at, collector::kCollectorStepMs) << c.peers[k].instance;
        }
    }
}

}  // namespace
