#include "app/gateway.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bacstack/environment.hpp"
#include "bacstack/stack.hpp"
#include "cache/database.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "discovery/announcer.hpp"
#include "engine/engine.hpp"
#include "engine/outlet.hpp"
#include "logging/logging.hpp"

namespace app {

std::shared_ptr<Mqtt::Client> mqtt_client;

namespace {

// The engine's outlet over the MQTT client.
class MqttOutlet final : public engine::Outlet {
  public:
    explicit MqttOutlet(std::shared_ptr<Mqtt::Client> client) : client_(std::move(client)) {}
    void publish(const std::string& topic, const std::string& payload) override {
        client_->publish(topic, payload);
    }
    void publish_retained(const std::string& topic, const std::string& payload) override {
        client_->publish_retained(topic, payload);
    }
    bool receive(engine::Command& command) override {
        if (!client_->receive()) return false;
        command.topic = client_->topic;
        command.payload = client_->payload;
        command.refused_size = client_->refused_size;
        return true;
    }

  private:
    std::shared_ptr<Mqtt::Client> client_;
};

// Parameters of a device read at a time at start-up: the walk holds one page, however many
// parameters the device has.
constexpr std::size_t kStartupPage = 256;

// Subscribes the command topic of every writable parameter of the device, in row-id order,
// and names the read-only ones.
void subscribe_commands(std::uint32_t device_id) {
    const auto log = logging::get("main");
    std::vector<Parameter> page;
    std::int32_t after = 0;
    for (;;) {
        page.clear();
        const int read = database.readParameters(device_id, after, kStartupPage, page);
        for (const Parameter& p : page) {
            if (p.read_only) {
                log->info("Параметр {0} только для чтения", p.name);
            } else {
                mqtt_client->subscribe(p.topic_in);
            }
        }
        if (read != 0 || page.size() < kStartupPage) return;
        after = page.back().id;
    }
}

}  // namespace

int start_gateway(const std::string& db_path) {
    const auto log = logging::get("main");

    Mqtt::Options mqtt_options;
    if (!settings.mqtt_username.empty() && !settings.mqtt_password.empty()) {
        log->info("Установка защищенного соединения по mqtt");
        mqtt_options.credentials =
            Mqtt::Credentials{settings.mqtt_username, settings.mqtt_password};
    } else {
        log->info("Установка незащищенного соединения по mqtt");
    }
    if (settings.mqtt_tls) {
        const MqttTls& tls = *settings.mqtt_tls;
        mqtt_options.tls = Mqtt::TlsOptions{tls.ca_file, tls.ca_dir, tls.cert_file, tls.key_file,
                                            tls.verify_hostname};
    }
    mqtt_options.availability_topic = settings.mqtt_availability_topic;
    mqtt_client =
        std::make_shared<Mqtt::Client>(settings.mqtt_host, settings.mqtt_port, mqtt_options);

    if (::setenv("BACNET_IFACE", settings.bacnet_iface.c_str(), 1) != 0) {
        log->error("Ошибка установки переменной окружения BACNET_IFACE");
        return 0;
    }
    const char* iface = std::getenv("BACNET_IFACE");
    log->info("Переменная среды BACNET_IFACE установлена в {}", iface != nullptr ? iface : "");

    // Both live as long as the process: this frame never returns once the threads run.
    static bacstack::Stack stack;
    static MqttOutlet outlet(mqtt_client);
    engine::EngineOptions options;
    options.read_multiple = settings.read_multiple;
    options.parallel_devices = settings.parallel_devices;
    options.cov = settings.cov;
    options.cov_lifetime_s = settings.cov_lifetime;
    options.cov_confirmed = settings.cov_confirmed;
    options.meta_topics = settings.meta_topics;
    // A fixed address is a BACnet/IP one; on BACnet/IPv6 the device is bound from its
    // I-Am like any other, and the entry says so once at start.
    bacstack::LinkSettings link;
    std::string link_error;
    const bool bip6 = bacstack::read_link_environment(
                          [](const char* name) { return std::getenv(name); }, link, link_error) &&
                      link.kind == bacstack::DatalinkKind::Bip6;
    for (const auto& [device, o] : settings.devices) {
        if (o.ip && bip6) {
            logging::get("bacnet")->warn(
                "[device:{0}] the fixed address is for BACnet/IP and is ignored on BACnet/IPv6: "
                "the device is bound from its I-Am",
                device);
        } else if (o.ip) {
            options.fixed_addresses[device] = bacstack::Address::ipv4(*o.ip, o.port);
        }
        if (o.poll_interval) options.poll_intervals[device] = *o.poll_interval;
    }
    // The data link keeps its identity (the BACnet/IPv6 VMAC) beside the cache.
    stack.set_state_directory(std::filesystem::path(db_path).parent_path().string());
    // Each device's availability goes with the other topics about the devices themselves,
    // and front ends that discover the channels take theirs from it.
    options.availability = settings.meta_topics || settings.discovery.has_value();
    static engine::Engine engine(stack, database, outlet,
                                 engine::EngineTimings{settings.poll_interval, settings.timeout,
                                                       settings.timeout_tsm, settings.delay},
                                 options);
    // A data link with an identity of its own (BACnet/SC) keeps it beside the cache.
    const std::string_view cache = paths::kDatabase;
    stack.set_state_directory(std::string(cache.substr(0, cache.rfind('/'))));
    if (!engine.initStack()) return 1;
    // The configured devices' bindings are watched from their first I-Am on.
    database.loadDevices(DeviceFilter::All);
    for (const Device& d : database.all_devices) engine.expect_device(d.id);
    database.releaseDevices(DeviceFilter::All);

    if (settings.db_update) {
        engine.discoverDevices(-1, -1);
        database.loadDevices(DeviceFilter::Active);
        for (Device& d : database.active_devices) {
            log->info("Добавлено {0} объект(ов)", database.countObjects(d));
        }
        database.releaseDevices(DeviceFilter::Active);
    }

    database.loadDevices(DeviceFilter::All);
    log->info("Общее колическо устройств для опроса {0}", database.all_devices.size());
    if (settings.read_multiple || settings.parallel_devices > 1) {
        // The field-speed options hold no device's whole list of parameters at any time.
        for (const Device& d : database.all_devices) {
            log->info("Параметров для опроса {0} по устройству {1}",
                      std::max(database.countObjects(d), 0), d.id);
            subscribe_commands(d.id);
        }
    } else {
        for (Device& d : database.all_devices) {
            database.loadObjects(d);
            log->info("Параметров для опроса {0} по устройству {1}", d.parameters.size(), d.id);
            for (const Parameter& p : d.parameters) {
                if (p.read_only) {
                    log->info("Параметр {0} только для чтения", p.name);
                } else {
                    mqtt_client->subscribe(p.topic_in);
                }
            }
            database.releaseObjects(d);
        }
    }
    database.releaseDevices(DeviceFilter::All);
    // What the start-up read and let go (the configuration, the cache rebuild, the pages)
    // lies in free chunks between live ones; give their pages back before the threads start.
    ::malloc_trim(0);

    std::thread([] { engine.pollLoop(database); }).detach();
    std::thread([] { engine.writeLoop(database); }).detach();
    // Home Assistant discovery, when asked for, on this otherwise idle thread.
    discovery::announce_home_assistant(database, *mqtt_client, settings);

    for (;;) std::this_thread::sleep_for(std::chrono::seconds(3));
}

}  // namespace app
