// The gateway engine over the in-memory network with the hand clock: a cache with device
// 1234 ("ahu") and its parameters, an outlet that records what is published, and the
// engine over the rig's stack.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "rig.hpp"
#include "unit/cache/support.hpp"

namespace gateway_rig {

using Publication = std::pair<std::string, std::string>;

inline constexpr engine::EngineTimings kTimings{1000, 1000, 300, 100};

// Converted values are published from the converter threads: the engine's
// settle_conversions() makes them visible to the test.
class Recorder final : public engine::Outlet {
  public:
    void publish(const std::string& topic, const std::string& payload) override {
        const std::lock_guard lock(mutex_);
        published.emplace_back(topic, payload);
    }
    void publish_retained(const std::string& topic, const std::string& payload) override {
        retained.emplace_back(topic, payload);
    }
    bool receive(engine::Command&) override { return false; }
    std::vector<Publication> published;
    std::vector<Publication> retained;

  private:
    std::mutex mutex_;
};

inline Parameter parameter(const std::string& name, std::uint32_t type, std::uint32_t instance,
                           std::uint32_t property = 85) {
    Parameter p;
    p.name = name;
    p.object_type = type;
    p.object_name = type == 2 ? "analog-value" : "binary-input";
    p.instance = instance;
    p.property = property;
    p.tag = "real";
    p.read_only = false;
    p.topic_out = "/devices/ahu/controls/" + name;
    p.topic_in = p.topic_out + "/on";
    p.topic_error = p.topic_out + "/meta/error";
    return p;
}

inline DeviceAddress device_address() {
    DeviceAddress a;
    a.mac_len = 6;
    a.mac = {0x0A, 0x4E, 0x00, 0x0B, 0xBA, 0xC0};
    return a;
}

// A cache with device 1234 ("ahu") and the given parameters, and the engine over the rig.
struct Gateway : rig::Rig {
    test_support::TempDir dir;
    test_support::RecordedLogger bacnet_log{"bacnet"};
    test_support::RecordedLogger cache_log{"cache"};
    DatabaseBacnet cache;
    Recorder outlet;
    engine::Engine engine;

    explicit Gateway(const std::vector<Parameter>& parameters,
                     engine::EngineTimings timings = kTimings)
        : Gateway(parameters, timings, {}) {}
    Gateway(const std::vector<Parameter>& parameters, engine::EngineTimings timings,
            engine::EngineOptions options)
        : engine(stack, cache, outlet, timings, options, rig::clock) {
        EXPECT_EQ(cache.create_database((dir.path() / "q.db").string()), 0);
        cache.insert(rig::kDeviceId, false, "ahu");
        for (const Parameter& p : parameters) cache.insert(rig::kDeviceId, p);
        EXPECT_TRUE(engine.initStack());
        cache_log.take();
    }
    // The device as an I-Am would leave it: active in the cache and bound.
    void activate() {
        cache.update(rig::kDeviceId, true, 1476, 999, device_address());
        bind();
    }
    // A command as the command thread takes it, and its writes run by the engine thread.
    void write(const std::string& topic, const std::string& payload, std::size_t refused = 0) {
        engine.write_command(cache, topic, payload, refused);
        engine.serve_writes();
    }
    std::vector<std::string> log() {
        std::vector<std::string> lines = bacnet_log.take();
        return lines;
    }
};

}  // namespace gateway_rig
