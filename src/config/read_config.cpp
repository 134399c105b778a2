#include "config/read_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>

#include "bacstack/limits.hpp"
#include "bacstack/names.hpp"
#include "bacstack/protocol_numbers.hpp"
#include "logging/logging.hpp"
#include "support/unique_fd.hpp"

namespace {

using json = nlohmann::json;
using Logger = std::shared_ptr<spdlog::logger>;

// "delay" starts and steps the request timer of the transaction state machine, which counts
// milliseconds in 16 bits.
constexpr std::uint64_t kMaxDelay = 65535;
constexpr std::uint64_t kMaxTiming = UINT32_MAX;
constexpr std::uint64_t kMaxPort = 65535;
// Devices in flight at once: each holds one invoke id of 255, and a few stay free for writes.
constexpr std::uint64_t kMaxParallelDevices = 128;
// Subscriptions live 1 s to a day: 0 would ask the device for one that never ends, which
// outlives the gateway and is never cleaned up.
constexpr std::uint64_t kMaxCovLifetime = 86400;
constexpr std::uint64_t kMaxPriority = 16;

// Keys read from something that is not an object (or walked in something that is not an
// array) end the reading with the JSON library's own type error, as any value of the wrong
// type does.
const json& as_object(const json& j) {
    if (!j.is_object()) {
        (void)j.get<json::object_t>();
    }
    return j;
}

const json& as_array(const json& j) {
    if (!j.is_array()) {
        (void)j.get<json::array_t>();
    }
    return j;
}

// The text that names an incomplete device or channel entry in "Данные отсутствуют : {0}":
// present values are appended, the names of absent keys put in front.
class ErrorContext {
  public:
    void add(std::string_view key, const std::optional<std::string>& value) {
        if (first_) {
            first_ = false;
            text_ = value ? *value : std::string(key);
        } else if (value) {
            text_ += " : ";
            text_ += *value;
        } else {
            text_ = fmt::format("{} : {}", key, text_);
        }
        complete_ = complete_ && value.has_value();
    }
    bool complete() const { return complete_; }
    const std::string& text() const { return text_; }

  private:
    bool first_ = true;
    bool complete_ = true;
    std::string text_;
};

std::optional<std::string> read_text(const json& entry, const char* key, std::string& out) {
    if (!entry.contains(key)) {
        return std::nullopt;
    }
    out = entry.at(key).get<std::string>();
    return out;
}

std::optional<std::string> read_unsigned(const json& entry, const char* key, std::uint32_t& out) {
    if (!entry.contains(key)) {
        return std::nullopt;
    }
    out = entry.at(key).get<std::uint32_t>();
    return std::to_string(out);
}

// Whether a JSON number lies in 0..max, looked at before any conversion cuts it to the
// width of its field (4294967296 would be 0, -1 would be 4294967295). Anything but a number
// is left to the conversion, which throws the library's type error.
bool number_out_of_range(const json& j, std::uint64_t max) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>() > max;
    if (j.is_number_integer()) return true;  // the library keeps only negatives as signed
    if (j.is_number_float()) {
        const double d = j.get<double>();
        return !(d >= 0 && d <= static_cast<double>(max));
    }
    return false;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Reads the whole file through a close-on-exec descriptor; nullopt when it cannot be opened.
std::optional<std::string> slurp(const std::string& path) {
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return text;
}

enum class PathKind { File, Directory };

// True when the path names something of this kind that this process can open for reading.
bool readable(const std::string& path, PathKind kind) {
    const int flags = O_RDONLY | O_CLOEXEC | (kind == PathKind::Directory ? O_DIRECTORY : 0);
    const support::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        return false;
    }
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 &&
           (kind == PathKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// The keys the broker sections know. Any other key is warned about: a misspelt "tls" would
// otherwise give a plain TCP link, password included, without a word.
constexpr std::string_view kMqttKeys[] = {"url", "port",      "username",          "password",
                                          "tls", "discovery", "availability_topic"};
// The one front end whose discovery messages the gateway publishes.
constexpr std::string_view kHomeAssistant = "homeassistant";

// Beside the cache file: "quillon_eth0.db" -> "quillon_eth0.discovery".
std::string discovery_state_path(const std::string& db_path) {
    constexpr std::string_view kSuffix = ".db";
    std::string_view stem = db_path;
    if (stem.size() > kSuffix.size() && stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
    return std::string(stem) + ".discovery";
}
constexpr std::string_view kTlsKeys[] = {"ca_file", "ca_dir", "cert_file", "key_file",
                                         "verify_hostname"};

// One warning per key of `section` that is not in `known`; `path` names the section. The key
// is quoted as JSON, so that no control character of it reaches the log as it is.
void warn_unknown_keys(const json& section, std::span<const std::string_view> known,
                       std::string_view path, const Logger& log) {
    for (const auto& [key, value] : section.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        log->warn("Неизвестный ключ : {0} : {1} (не используется)", path,
                  json(key).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// "mqtt" → "tls". An empty path counts as absent. The message that makes the configuration
// unusable, or nothing when the section is complete and every file can be read.
std::optional<std::string> read_tls(const json& section, MqttTls& tls) {
    as_object(section);
    const auto path = [&](const char* key) {
        return section.contains(key) ? section.at(key).get<std::string>() : std::string();
    };
    tls.ca_file = path("ca_file");
    tls.ca_dir = path("ca_dir");
    tls.cert_file = path("cert_file");
    tls.key_file = path("key_file");
    tls.verify_hostname =
        section.contains("verify_hostname") ? section.at("verify_hostname").get<bool>() : true;

    if (tls.ca_file.empty() && tls.ca_dir.empty()) {
        return "Данные отсутствуют : mqtt : tls : ca_file";
    }
    if (!tls.cert_file.empty() && tls.key_file.empty()) {
        return "Данные отсутствуют : mqtt : tls : key_file";
    }
    if (tls.cert_file.empty() && !tls.key_file.empty()) {
        return "Данные отсутствуют : mqtt : tls : cert_file";
    }
    struct Entry {
        const char* key;
        const std::string& path;
        PathKind kind;
    };
    const Entry entries[] = {{"ca_file", tls.ca_file, PathKind::File},
                             {"ca_dir", tls.ca_dir, PathKind::Directory},
                             {"cert_file", tls.cert_file, PathKind::File},
                             {"key_file", tls.key_file, PathKind::File}};
    for (const Entry& e : entries) {
        if (e.path.empty() || readable(e.path, e.kind)) {
            continue;
        }
        return e.kind == PathKind::Directory
                   ? fmt::format("Не удалось открыть каталог {0} (mqtt : tls : {1})", e.path, e.key)
                   : fmt::format("Не удалось открыть файл {0} (mqtt : tls : {1})", e.path, e.key);
    }
    return std::nullopt;
}

// A topic to publish on: no wildcards, no NUL.
bool valid_publish_topic(const std::string& topic) {
    return topic.find_first_of(std::string_view("+#\0", 3)) == std::string::npos;
}

// Device and channel names are levels of the topics, and the command topics are subscribed
// to: a "+" or "#" there would subscribe to the commands of every other device or channel,
// and a NUL would cut the topic short. Text that is not UTF-8 never gets this far: the JSON
// parser refuses it.
bool valid_topic_level(const std::string& name) {
    return !name.empty() && name.find_first_of(std::string_view("+#\0", 3)) == std::string::npos;
}

// The name as it is logged: quoted and escaped, so an empty name or a NUL in it can be seen.
std::string as_logged(const std::string& name) {
    return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

constexpr const char* kInvalidName =
    "Недопустимое значение : {0} : name : {1} (допустимо непустое имя без +, # и NUL)";

// False (after its message) when the channel gives an option a value it cannot take: the
// reading fails like one with a bad port setting.
bool read_channel(const json& channel, const std::string& device_name, std::uint32_t sid,
                  DatabaseBacnet& cache, const Logger& log) {
    as_object(channel);
    Parameter p;
    ErrorContext context;
    context.add("name", read_text(channel, "name", p.name));
    context.add("object_number", read_unsigned(channel, "object_number", p.instance));
    if (channel.contains("scale")) {
        const float scale = channel.at("scale").get<float>();
        context.add("scale", fmt::sprintf("%f", static_cast<double>(scale)));
    } else {
        context.add("scale", std::nullopt);
    }
    if (!channel.contains("value_type")) {
        context.add("value_type", std::nullopt);
    } else if (const json& type = channel.at("value_type"); type.is_string()) {
        p.object_name = type.get<std::string>();
        p.object_type = bacstack::object_type_from_name(p.object_name).value_or(0);
        context.add("value_type", p.object_name);
    } else {
        p.object_type = type.get<std::uint32_t>();
        p.object_name = std::string(bacstack::object_type_name(p.object_type));
        context.add("value_type", std::to_string(p.object_type));
    }
    context.add("tag", read_text(channel, "tag", p.tag));
    p.property = channel.contains("property") ? channel.at("property").get<std::uint32_t>()
                                              : bacstack::property::present_value;
    p.read_only = channel.contains("read_only") ? channel.at("read_only").get<bool>() : true;
    if (!context.complete()) {
        log->error("Данные отсутствуют : {0}", context.text());
        return true;
    }
    if (!valid_topic_level(p.name)) {
        log->error(kInvalidName, context.text(), as_logged(p.name));
        return false;
    }
    // Numbers wider than the protocol's fields would be cut on the wire and read or write
    // another object (4194305 is instance 1).
    const struct {
        const char* key;
        std::uint64_t max;
    } identifiers[] = {{"object_number", bacstack::kMaxInstance},
                       {"value_type", bacstack::kMaxObjectType},
                       {"property", bacstack::kMaxInstance}};
    for (const auto& [key, max] : identifiers) {
        if (!channel.contains(key) || !channel.at(key).is_number()) continue;
        if (number_out_of_range(channel.at(key), max)) {
            log->error("Недопустимое значение : {0} : {1} : {2} (допустимо от 0 до {3})",
                       context.text(), key, channel.at(key).dump(), max);
            return false;
        }
    }
    if (channel.contains("cov")) {
        const json& value = channel.at("cov");
        if (!value.is_boolean()) {
            log->error("Недопустимое значение : {0} : cov : {1} (допустимо true или false)",
                       context.text(), value.dump());
            return false;
        }
        p.cov = value.get<bool>();
    }
    if (channel.contains("priority")) {
        const json& value = channel.at("priority");
        if (!value.is_number_integer() || number_out_of_range(value, kMaxPriority) ||
            value.get<std::int64_t>() < 1) {
            log->error("Недопустимое значение : {0} : priority : {1} (допустимо от 1 до {2})",
                       context.text(), value.dump(), kMaxPriority);
            return false;
        }
        p.priority = static_cast<std::uint8_t>(value.get<std::uint32_t>());
    }
    if (channel.contains("on_read")) {
        for (const json& entry : as_array(channel.at("on_read"))) {
            as_object(entry);
            const auto topic = entry.find("topic");
            const auto converter = entry.find("converter_read");
            if (topic == entry.end() || converter == entry.end() || !topic->is_string() ||
                !converter->is_string()) {
                continue;
            }
            p.topics.push_back({fmt::format("/devices/{0}/controls/{1}_{2}", device_name, p.name,
                                            topic->get<std::string>()),
                                converter->get<std::string>()});
        }
    } else {
        p.topic_out = fmt::format("/devices/{0}/controls/{1}", device_name, p.name);
    }
    p.topic_in = fmt::format("/devices/{0}/controls/{1}/on", device_name, p.name);
    p.topic_error = fmt::format("/devices/{0}/controls/{1}/meta/error", device_name, p.name);
    cache.insert(static_cast<std::int32_t>(sid), p);
    return true;
}

// The UDP port of BACnet/IP when an address gives none (0xBAC0).
constexpr std::uint16_t kDefaultBipPort = 47808;

// "a.b.c.d" or "a.b.c.d:port" of a single host (not 0.0.0.0, a broadcast or a multicast
// address), a port from 1 to 65535. `ip` in host order.
bool parse_ipv4_address(const std::string& text, std::uint32_t& ip, std::uint16_t& port) {
    std::string host = text;
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long number = std::stoul(digits);
        if (number < 1 || number > 65535) return false;
        port = static_cast<std::uint16_t>(number);
    }
    in_addr a{};
    if (host.find_first_not_of("0123456789.") != std::string::npos ||
        ::inet_pton(AF_INET, host.c_str(), &a) != 1)
        return false;
    ip = ntohl(a.s_addr);
    const bool multicast = (ip >> 28) == 0xE;
    return ip != 0 && ip != 0xFFFFFFFFu && !multicast;
}

// The options a device entry gives its own device: a fixed address ("10.0.0.5", or with a
// port, "10.0.0.5:47809") and its own poll interval. False (after its message) for a value
// the gateway cannot use.
bool read_device_options(const json& port, Settings& config, const Logger& log) {
    for (const json& device : as_array(port.at("devices"))) {
        if (!device.is_object() || !device.contains("sid")) continue;
        const json& sid = device.at("sid");
        if (!sid.is_number_unsigned() || number_out_of_range(sid, bacstack::kMaxInstance))
            continue;  // the cache build reports it
        if (device.contains("poll_interval")) {
            const json& value = device.at("poll_interval");
            if (!value.is_number_unsigned() || number_out_of_range(value, UINT32_MAX) ||
                value.get<std::uint64_t>() == 0) {
                log->error(
                    "Недопустимое значение : ports : devices : sid {0} : poll_interval : {1} "
                    "(допустимо от 1 до {2} мс)",
                    sid.dump(), value.dump(), UINT32_MAX);
                return false;
            }
            config.devices[sid.get<std::uint32_t>()].poll_interval = value.get<std::uint64_t>();
        }
        if (!device.contains("address")) continue;
        const json& value = device.at("address");
        std::uint32_t ip = 0;
        std::uint16_t udp = kDefaultBipPort;
        if (!value.is_string() || !parse_ipv4_address(value.get<std::string>(), ip, udp)) {
            log->error(
                "Недопустимое значение : ports : devices : sid {0} : address : {1} (допустимо "
                "IPv4-адрес устройства, например \"10.0.0.5\" или \"10.0.0.5:47808\")",
                sid.dump(), value.dump());
            return false;
        }
        DeviceOptions& options = config.devices[sid.get<std::uint32_t>()];
        options.ip = ip;
        options.port = udp;
    }
    return true;
}

// Inserts every complete device entry with the channels of every group of its "cname".
// False when the port section has no "parameters" or a channel option is out of range
// (the caller then resets and retries).
bool fill_cache(const json& port, DatabaseBacnet& cache, const Logger& log) {
    DatabaseBacnet::Batch batch(cache);
    for (const json& device : as_array(port.at("devices"))) {
        std::string name;
        std::uint32_t sid = 0;
        std::string cname;
        ErrorContext context;
        context.add("name", read_text(device, "name", name));
        context.add("sid", read_unsigned(device, "sid", sid));
        context.add("cname", read_text(device, "cname", cname));
        if (!context.complete()) {
            log->error("Данные отсутствуют : {0}", context.text());
            continue;
        }
        if (number_out_of_range(device.at("sid"), bacstack::kMaxInstance)) {
            log->error("Недопустимое значение : {0} : sid : {1} (допустимо от 0 до {2})",
                       context.text(), device.at("sid").dump(), bacstack::kMaxInstance);
            return false;
        }
        if (!valid_topic_level(name)) {
            log->error(kInvalidName, context.text(), as_logged(name));
            return false;
        }
        if (!port.contains("parameters")) {
            log->error("Данные отсутствуют : ports : parameters");
            return false;
        }
        cache.insert(sid, false, name);
        for (const json& group : as_array(port.at("parameters"))) {
            if (!group.is_object() || !group.contains("cname")) {
                log->error("Данные отсутствуют : ports : parameters : cname");
                continue;
            }
            if (group.at("cname").get<std::string>() != cname) {
                continue;
            }
            if (!group.contains("config")) {
                log->error("Данные отсутствуют : ports : parameters : config");
                continue;
            }
            const json& config = group.at("config");
            if (!config.is_object() || !config.contains("channels")) {
                log->error("Данные отсутствуют : ports : parameters : config : channels");
                continue;
            }
            for (const json& channel : as_array(config.at("channels"))) {
                if (!read_channel(channel, name, sid, cache, log)) return false;
            }
        }
    }
    return true;
}

// Where and why a text stops being JSON, found by parsing it once more with a handler that
// only keeps the parser's complaint. The parser's own text quotes the token it was reading
// ("last read: '...'", "number overflow parsing '...'"), which may be a password: that token
// is cut out, and the place is given as a line and column instead.
class ParseFailure final : public json::json_sax_t {
  public:
    // "строка L, столбец C: reason"; empty when the text parses.
    static std::string describe(const std::string& text) {
        ParseFailure probe;
        json::sax_parse(text, &probe, json::input_format_t::json, /*strict=*/false);
        if (!probe.failed_) return {};
        const auto [line, column] = line_and_column(text, probe.position_);
        return fmt::format("строка {0}, столбец {1}: {2}", line, column, probe.reason_);
    }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const json::exception& ex) override {
        failed_ = true;
        position_ = position;
        reason_ = without_token(ex.what(), last_token);
        return false;
    }

  private:
    // The parser counts the characters it has read, the one it stopped at included (one
    // past the end at the end of the text). Columns count bytes from 1; a line end that the
    // parser stopped at belongs to the line it ends.
    static std::pair<std::size_t, std::size_t> line_and_column(const std::string& text,
                                                               std::size_t read) {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i + 1 < read && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        if (read > text.size() + 1) column += read - text.size() - 1;
        return {line, column};
    }

    static std::string without_token(std::string what, const std::string& token) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
        if (what.rfind("[json.exception.", 0) == 0) {
            if (const auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
        }
        if (what.rfind("parse error", 0) == 0) {
            if (const auto colon = what.find(": "); colon != std::string::npos) {
                what.erase(0, colon + 2);
            }
        }
        for (const std::string& quoted : {"; last read: '" + token + "'", " '" + token + "'"}) {
            for (auto at = what.find(quoted); at != std::string::npos; at = what.find(quoted)) {
                what.erase(at, quoted.size());
            }
        }
        return what;
    }

    bool failed_ = false;
    std::size_t position_ = 0;
    std::string reason_;
};

bool is_bacnet_section(const json& port) {
    if (!port.is_object() || !port.contains("connection")) {
        return false;
    }
    const json& connection = port.at("connection");
    if (!connection.is_object() || !connection.contains("type")) {
        return false;
    }
    const json& type = connection.at("type");
    return type.is_string() && type.get_ref<const std::string&>() == "bacnet";
}

}  // namespace

bool read_config(Settings& config, const std::string& config_path, std::string& db_path,
                 std::string& log_path, DatabaseBacnet& cache, const FileNames& names) {
    const Logger log = logging::register_console("config");
    config.invalid = true;

    const std::optional<std::string> text = slurp(config_path);
    if (!text) {
        log->error("Не удалось открыть файл {0}", config_path);
        return false;
    }
    json root;
    try {
        // Stream extraction: whatever follows the first complete value is not examined.
        std::istringstream stream(*text);
        stream >> root;
    } catch (const json::exception&) {
        // Besides syntax errors, a number too large for a double (1e400) ends the parse.
        // The journal keeps what is printed here, so nothing of the file's text goes into it.
        std::string where = ParseFailure::describe(*text);
        if (where.empty()) where = "неизвестная ошибка";
        log->error("Ошибка разборки JSON: {0}", where);
        return false;
    }

    try {
        as_object(root);
        // An absent "log" is read as null, which is not an object either.
        static const json kNull;
        const json& log_section = as_object(root.contains("log") ? root.at("log") : kNull);
        config.is_debug =
            log_section.contains("is_debug") ? log_section.at("is_debug").get<bool>() : false;

        config.mqtt_port = 1883;
        config.mqtt_host = "localhost";
        config.mqtt_username.clear();
        config.mqtt_password.clear();
        config.mqtt_tls.reset();
        config.mqtt_availability_topic.clear();
        config.discovery.reset();
        if (root.contains("mqtt")) {
            const json& mqtt = as_object(root.at("mqtt"));
            warn_unknown_keys(mqtt, kMqttKeys, "mqtt", log);
            if (mqtt.contains("port")) {
                const json& port = mqtt.at("port");
                // The MQTT library refuses any other port once and never tries again.
                if (port.is_number() && (number_out_of_range(port, kMaxPort) ||
                                         port.get<double>() < 1 || !port.is_number_integer())) {
                    log->error("Недопустимое значение : mqtt : port : {0} (допустимо от 1 до {1})",
                               port.dump(), kMaxPort);
                    config.reset();
                    return true;
                }
                config.mqtt_port = port.get<std::int32_t>();
            }
            if (mqtt.contains("url")) config.mqtt_host = mqtt.at("url").get<std::string>();
            if (mqtt.contains("username")) {
                config.mqtt_username = mqtt.at("username").get<std::string>();
            }
            if (mqtt.contains("password")) {
                config.mqtt_password = mqtt.at("password").get<std::string>();
            }
            if (mqtt.contains("tls")) {
                warn_unknown_keys(as_object(mqtt.at("tls")), kTlsKeys, "mqtt : tls", log);
                MqttTls tls;
                if (const auto failure = read_tls(mqtt.at("tls"), tls)) {
                    log->error(*failure);
                    return true;
                }
                config.mqtt_tls = std::move(tls);
            }
            if (mqtt.contains("availability_topic")) {
                config.mqtt_availability_topic = mqtt.at("availability_topic").get<std::string>();
                if (!valid_publish_topic(config.mqtt_availability_topic)) {
                    log->error("Недопустимый топик {0} (mqtt : availability_topic)",
                               config.mqtt_availability_topic);
                    config.mqtt_availability_topic.clear();
                    return true;
                }
            }
            if (mqtt.contains("discovery")) {
                const json& value = mqtt.at("discovery");
                if (!value.is_string() || value.get_ref<const std::string&>() != kHomeAssistant) {
                    log->error("Недопустимое значение : mqtt : discovery : {0} (допустимо {1})",
                               value.dump(-1, ' ', false, json::error_handler_t::replace),
                               kHomeAssistant);
                    return true;
                }
                config.discovery = DiscoverySettings{{}, config_path};
            }
        }

        if (!root.contains("ports")) {
            log->error("Данные отсутствуют : read_config : ports");
            return true;
        }
        for (const json& port : as_array(root.at("ports"))) {
            if (!config.invalid) {
                break;
            }
            if (!is_bacnet_section(port)) {
                continue;
            }
            const json& connection = port.at("connection");
            config.invalid = false;
            config.connection_type = connection.at("type").get<std::string>();
            config.bacnet_iface = connection.contains("bacnet_iface")
                                      ? connection.at("bacnet_iface").get<std::string>()
                                      : "eth0";
            config.db_update =
                connection.contains("db_update") ? connection.at("db_update").get<bool>() : true;

            db_path = fmt::format(fmt::runtime(names.database_template), config.bacnet_iface);
            if (config.discovery) config.discovery->state_path = discovery_state_path(db_path);
            if (log_path == names.default_log) {
                log_path = fmt::format(fmt::runtime(names.log_template), config.bacnet_iface);
            }

            if (!connection.contains("enabled")) {
                log->error("Данные отсутствуют : ports : connection : enabled");
                config.reset();
                return true;
            }
            config.enabled = connection.at("enabled").get<bool>();
            struct Timing {
                const char* key;
                std::uint64_t& field;
                const char* missing;
            };
            const Timing timings[] = {
                {"poll_interval", config.poll_interval,
                 "Данные отсутствуют : ports : connection : poll_interval"},
                {"timeout", config.timeout, "Данные отсутствуют : ports : connection : timeout"},
                {"timeout_tsm", config.timeout_tsm,
                 "Данные отсутствуют : ports : connection : timeout_tsm"},
                {"delay", config.delay, "Данные отсутствуют : ports : connection : delay"},
            };
            for (const Timing& t : timings) {
                if (!connection.contains(t.key)) {
                    log->error(t.missing);
                    config.reset();
                    return true;
                }
                const json& value = connection.at(t.key);
                // The request timer counts "delay" in 16 bits; the others fit their fields.
                // A negative number is not a wait of 49 days.
                const std::uint64_t max = &t.field == &config.delay ? kMaxDelay : kMaxTiming;
                if (number_out_of_range(value, max)) {
                    log->error(
                        "Недопустимое значение : ports : connection : {0} : {1} (допустимо от 0 "
                        "до {2} мс)",
                        t.key, value.dump(), max);
                    config.reset();
                    return true;
                }
                t.field = value.get<std::uint32_t>();
            }

            // The field-speed options: checked like the timings, absent means off.
            config.read_multiple = false;
            config.parallel_devices = 1;
            if (connection.contains("read_multiple")) {
                const json& value = connection.at("read_multiple");
                if (!value.is_boolean()) {
                    log->error(
                        "Недопустимое значение : ports : connection : read_multiple : {0} "
                        "(допустимо true или false)",
                        value.dump());
                    config.reset();
                    return true;
                }
                config.read_multiple = value.get<bool>();
            }
            if (connection.contains("parallel_devices")) {
                const json& value = connection.at("parallel_devices");
                if (!value.is_number_integer() || number_out_of_range(value, kMaxParallelDevices) ||
                    value.get<std::int64_t>() < 1) {
                    log->error(
                        "Недопустимое значение : ports : connection : parallel_devices : {0} "
                        "(допустимо от 1 до {1})",
                        value.dump(), kMaxParallelDevices);
                    config.reset();
                    return true;
                }
                config.parallel_devices = value.get<std::uint32_t>();
            }
            // Live values and descriptions: checked the same way, absent means off.
            config.cov = false;
            config.cov_lifetime = 300;
            config.cov_confirmed = false;
            config.meta_topics = false;
            struct Switch {
                const char* key;
                bool& field;
            };
            const Switch switches[] = {{"cov", config.cov},
                                       {"cov_confirmed", config.cov_confirmed},
                                       {"meta_topics", config.meta_topics}};
            for (const Switch& sw : switches) {
                if (!connection.contains(sw.key)) continue;
                const json& value = connection.at(sw.key);
                if (!value.is_boolean()) {
                    log->error(
                        "Недопустимое значение : ports : connection : {0} : {1} (допустимо true "
                        "или false)",
                        sw.key, value.dump());
                    config.reset();
                    return true;
                }
                sw.field = value.get<bool>();
            }
            if (connection.contains("cov_lifetime")) {
                const json& value = connection.at("cov_lifetime");
                if (!value.is_number_integer() || number_out_of_range(value, kMaxCovLifetime) ||
                    value.get<std::int64_t>() < 1) {
                    log->error(
                        "Недопустимое значение : ports : connection : cov_lifetime : {0} "
                        "(допустимо от 1 до {1} с)",
                        value.dump(), kMaxCovLifetime);
                    config.reset();
                    return true;
                }
                config.cov_lifetime = value.get<std::uint32_t>();
            }

            if (!port.contains("devices")) {
                log->error("Данные отсутствуют : ports : devices");
                config.reset();
                return true;
            }
            if (!read_device_options(port, config, log)) {
                config.reset();
                return true;
            }

            const bool exists = file_exists(db_path);
            if (config.db_update && exists && std::remove(db_path.c_str()) != 0) {
                log->error("Не удалось удалить базу данных");
                return true;
            }
            if (cache.create_database(db_path) != 0) {
                log->error("Не удалось создать базу данных");
                return true;
            }
            if (!config.db_update) {
                if (exists) {
                    // The cache of an earlier run is used as it is.
                    return false;
                }
                config.db_update = true;
            }
            if (!fill_cache(port, cache, log)) {
                // A half-filled cache must not be taken for the site's next time round, when
                // "db_update" false would keep it (a first build with "parameters" missing
                // left an empty one that no mended file would ever fill).
                if (std::remove(db_path.c_str()) != 0) {
                    log->error("Не удалось удалить базу данных");
                }
                config.reset();
                return true;
            }
        }
        if (config.invalid) {
            log->error("ports : connection : модуль BacNet не найден");
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        log->error("Неизвестная ошибка : {0}", e.what());
        if (file_exists(db_path) && std::remove(db_path.c_str()) != 0) {
            log->error("Не удалось удалить базу данных");
        }
        return true;
    }
}
