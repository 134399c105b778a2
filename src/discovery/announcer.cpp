#include "discovery/announcer.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "discovery/channel_units.hpp"
#include "discovery/published_topics.hpp"
#include "discovery/text_file.hpp"
#include "logging/logging.hpp"
#include "mqtt/client.hpp"

namespace discovery {

namespace {

using json = nlohmann::json;

// Parameters read from the cache at a time: memory follows the page, not the device.
constexpr std::size_t kPage = 256;

// Publications waiting in the client beyond which discovery holds back: the values keep
// their way to the broker, and the queue never comes near its bound.
constexpr std::size_t kClientRoom = 64;

// How often the client's accepted connections are looked at for a broker that came back.
constexpr std::chrono::seconds kReconnectionLook{1};

class ClientPublisher final : public Publisher {
  public:
    explicit ClientPublisher(Mqtt::Client& client) : client_(client) {}
    void publish_retained(const std::string& topic, const std::string& payload) override {
        client_.publish_retained(topic, payload);
    }
    bool has_room() override {
        const Mqtt::Outgoing outgoing = client_.outgoing();
        return outgoing.waiting + outgoing.in_library < kClientRoom;
    }

  private:
    Mqtt::Client& client_;
};

ChannelUnits read_units(const std::string& path) {
    const auto log = logging::get("main");
    std::string error;
    const std::optional<std::string> text = read_text_file(path, Missing::Error, error);
    if (!text) {
        log->warn("Обнаружение: единицы измерения не прочитаны : {0}", error);
        return {};
    }
    const json root = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    UnitsReading reading = channel_units(root);
    for (const std::string& unknown : reading.unknown) {
        log->warn("Обнаружение: неизвестные единицы измерения : {0}", unknown);
    }
    return std::move(reading.units);
}

// False when the cache could not be read to the end: what was read is in `out`.
bool devices(DatabaseBacnet& cache, std::vector<DeviceInfo>& out) {
    const int read = cache.loadDevices(DeviceFilter::All);
    for (const Device& d : cache.all_devices) out.push_back({d.name, d.id});
    cache.releaseDevices(DeviceFilter::All);
    return read == 0;
}

// Calls `take` with every entity of every channel, a page of the cache at a time. False
// when a page could not be read.
template <typename Take>
bool each_entity(DatabaseBacnet& cache, const std::vector<DeviceInfo>& list,
                 const ChannelUnits& units, const Context& context, Take&& take) {
    bool complete = true;
    std::vector<Parameter> page;
    for (const DeviceInfo& device : list) {
        std::int32_t after = 0;
        for (;;) {
            page.clear();
            const int read = cache.readParameters(device.id, after, kPage, page);
            for (const Parameter& p : page) {
                const auto unit = units.find({device.name, p.name});
                const std::string_view unit_name =
                    unit == units.end() ? std::string_view() : std::string_view(unit->second);
                for (Entity& e : entities(device, p, unit_name, context)) take(e);
            }
            if (read != 0) complete = false;
            if (read != 0 || page.size() < kPage) break;
            after = page.back().id;
        }
    }
    return complete;
}

void publish_when_room(Publisher& publisher, const AnnounceOptions& options,
                       const std::string& topic, const std::string& payload) {
    while (!publisher.has_room()) std::this_thread::sleep_for(options.room_wait);
    publisher.publish_retained(topic, payload);
}

}  // namespace

Announced announce(DatabaseBacnet& cache, Publisher& publisher, const AnnounceOptions& options) {
    const auto log = logging::get("main");
    Announced result;
    const ChannelUnits units = read_units(options.config_path);
    std::string error;
    std::optional<TopicSet> before = load_topics(options.state_path, error);
    if (!before) {
        log->error("Обнаружение: список опубликованных топиков не прочитан : {0}", error);
    }
    std::vector<DeviceInfo> list;
    bool complete = devices(cache, list);

    // The topics first, so that withdrawn entities go before the new ones come (a channel
    // that turned writable moves from sensor to number under the same unique_id).
    TopicSet now;
    complete =
        each_entity(cache, list, units, options.context, [&](Entity& e) { now.insert(e.topic); }) &&
        complete;
    if (!complete) {
        // A channel the cache did not give is not a channel taken out of the configuration:
        // nothing is withdrawn, and the list keeps the earlier topics for the next start.
        log->error("Обнаружение: кэш прочитан не полностью, удаление описаний отложено");
    }
    if (before && complete) {
        for (const std::string& topic : removed_topics(*before, now)) {
            publish_when_room(publisher, options, topic, std::string());
            ++result.removed;
        }
    }
    each_entity(cache, list, units, options.context, [&](Entity& e) {
        publish_when_room(publisher, options, e.topic,
                          e.payload.dump(-1, ' ', false, json::error_handler_t::replace));
        ++result.published;
    });

    if (before) {
        if (!complete) now.insert(before->begin(), before->end());
        result.saved = save_topics(options.state_path, now, error);
        if (!result.saved) {
            log->error("Обнаружение: список опубликованных топиков не записан : {0}", error);
        }
    }
    log->info("Обнаружение Home Assistant: опубликовано описаний {0}, удалено {1}",
              result.published, result.removed);
    return result;
}

void announce_home_assistant(DatabaseBacnet& cache, Mqtt::Client& client,
                             const Settings& settings) {
    if (!settings.discovery) return;
    ClientPublisher publisher(client);
    AnnounceOptions options;
    options.state_path = settings.discovery->state_path;
    options.config_path = settings.discovery->config_path;
    options.context.gateway_availability_topic = settings.mqtt_availability_topic;
    // The first announcement is queued until the first connection: that one needs no second.
    std::uint64_t announced_for = std::max<std::uint64_t>(client.accepted_connections(), 1);
    announce(cache, publisher, options);
    for (;;) {
        std::this_thread::sleep_for(kReconnectionLook);
        const std::uint64_t connections = client.accepted_connections();
        if (connections <= announced_for) continue;
        announced_for = connections;
        logging::get("main")->info("Обнаружение Home Assistant: брокер подключен заново");
        announce(cache, publisher, options);
    }
}

}  // namespace discovery
