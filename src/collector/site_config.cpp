/*
 * Turns scanned devices into the gateway's JSON configuration text. writeSiteConfig sorts devices
 * by instance and objects by type and instance. It builds one channel line for each object whose
 * present-value tag has a name. Devices with equal vendor, model and channel lines share one
 * group, so that group's channels are written once under its class name. Every name passes through
 * topicSafe and then UniqueNames, which keeps device names, class names and each device's channel
 * names distinct within their set. The text is assembled by hand with fixed indentation, so the
 * same input always gives the same bytes.
 */
#include "collector/site_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "bacstack/names.hpp"
#include "bacstack/protocol_numbers.hpp"

namespace collector {

namespace {

namespace object_type = bacstack::object_type;

// The one character that every refused octet becomes in topicSafe.
constexpr char kReplacement = '_';

// Length of the UTF-8 sequence that starts `text` (1..4), or 0 when it is not one: overlong
// forms, surrogates and code points beyond U+10FFFF are refused, as MQTT refuses them.
std::size_t utf8_length(std::string_view text) {
    // Octets are read as unsigned so that masks and comparisons above 0x7F work whatever the
    // signedness of char. The caller must pass a non-empty text, because b(0) is read
    // unconditionally; topicSafe only calls while its name is non-empty.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // The lead octet's high bits give the sequence length and its low bits the first bits of the
    // code point. For example, 0xC3 matches 110xxxxx, so n = 2 and cp = 0x03.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07u;
    } else {
        // A continuation octet (10xxxxxx) or 0xF8..0xFF cannot start a sequence.
        return 0;
    }
    // A sequence cut short by the end of the text is refused rather than read past the end.
    if (text.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        // Each continuation octet adds six bits. For C3 A9 this gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b(i) & 0x3Fu);
    }
    // kLeast[n] is the smallest code point that needs n octets, so anything below it was encoded
    // overlong. For example, C0 80 decodes to 0, which is below 0x80, and is refused.
    constexpr std::array<std::uint32_t, 5> kLeast{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Octets that cannot stand in one topic level: the two wildcards, the level separator, NUL, space
// and every control octet below it, and DEL.
bool unfit_in_topic(unsigned char c) {
    return c == '+' || c == '#' || c == '/' || c <= 0x20 || c == 0x7F;
}

// A JSON string literal; the texts written are valid UTF-8 already (topicSafe, the tables).
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// "analog-input" when the gateway reads the name back as this type, else the number
// (proprietary and reserved types).
std::string value_type_json(std::uint32_t type) {
    // The name is used only when it maps back to the same number. Otherwise the type is written
    // unquoted, as a JSON number.
    const std::string_view name = bacstack::object_type_name(type);
    const auto back = bacstack::object_type_from_name(name);
    std::string out;
    if (back && *back == type) {
        append_json_string(out, name);
    } else {
        out = std::to_string(type);
    }
    return out;
}

// Channel name used when the object's own name is empty: the type name and the instance joined by
// '_'. The type number is used instead when the name does not map back to the type.
std::string channel_fallback(std::uint32_t type, std::uint32_t instance) {
    const std::string_view name = bacstack::object_type_name(type);
    const auto back = bacstack::object_type_from_name(name);
    return back && *back == type ? fmt::format("{}_{}", name, instance)
                                 : fmt::format("{}_{}", type, instance);
}

// One channel as one line of the file, without indentation.
std::string channel_line(const ScannedObject& o, const std::string& name, bool cov,
                         const SiteSettings& settings) {
    std::string line = "{ \"name\": ";
    append_json_string(line, name);
    line += fmt::format(", \"object_number\": {}, \"value_type\": {}, \"tag\": ", o.instance,
                        value_type_json(o.object_type));
    // Callers reach this only for objects whose value_tag is set and has a name, so the
    // dereference and tagName are both defined here.
    append_json_string(line, tagName(*o.value_tag));
    line += ", \"scale\": 1";
    // Only commandable objects become writable and carry the configured priority; all others are
    // marked read-only.
    if (commandable(o)) {
        line += fmt::format(", \"read_only\": false, \"priority\": {}", settings.priority);
    } else {
        line += ", \"read_only\": true";
    }
    // The key is left out, rather than written as false, when the device lacks SubscribeCOV.
    if (cov) line += ", \"cov\": true";
    if (o.units) {
        line += ", \"units\": ";
        append_json_string(line, bacstack::engineering_unit_name(*o.units));
    }
    line += " }";
    return line;
}

// A device's unique name, its instance, and the index of its group within `groups`.
struct DeviceEntry {
    std::string name;
    std::uint32_t instance = 0;
    std::size_t group = 0;
};

// A group's unique class name and the channel lines shared by every device in it.
struct Group {
    std::string cname;
    std::vector<std::string> channels;
};

}  // namespace

// Walks the name one UTF-8 sequence at a time and keeps valid multi-octet sequences whole. For
// example, "a/b" becomes "a_b".
std::string topicSafe(std::string_view name, std::string_view fallback) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const std::size_t n = utf8_length(name);
        if (n == 0 || (n == 1 && unfit_in_topic(static_cast<unsigned char>(name[0])))) {
            // An invalid sequence loses only its first octet, and the octets after it are examined
            // afresh. So a stray lead octet followed by "ab" gives "_ab".
            out.push_back(kReplacement);
            name.remove_prefix(1);
        } else {
            out.append(name.substr(0, n));
            name.remove_prefix(n);
        }
    }
    // Every input octet yields at least one output character, so the fallback is used only for an
    // empty name.
    return out.empty() ? std::string(fallback) : out;
}

// Tries name, then name_2, name_3 and so on until one is free. If "pump" and "pump_2" are already
// taken, a third "pump" gets "pump_3".
std::string UniqueNames::take(const std::string& name) {
    std::string candidate = name;
    for (unsigned k = 2; taken_.count(candidate) != 0; ++k)
        candidate = fmt::format("{}_{}", name, k);
    taken_.insert(candidate);
    return candidate;
}

// Input objects are never commandable, even with a priority array; every other type is commandable
// exactly when a priority array was read.
bool commandable(const ScannedObject& object) {
    switch (object.object_type) {
        case object_type::analog_input:
        case object_type::binary_input:
        case object_type::multi_state_input:
            return false;
        default:
            return object.has_priority_array;
    }
}

std::string_view tagName(std::uint8_t tag) {
    // The names the gateway's channels take in "tag", by application tag 0..12.
    static constexpr std::array<std::string_view, 13> kNames{
        "null",  "bool",  "uint",       "sint", "real", "double",   "o_str",
        "c_str", "b_str", "enumerated", "date", "time", "object_id"};
    // Tags 13 and above give an empty name, which writeSiteConfig and the channel count treat as
    // "no channel".
    return tag < kNames.size() ? kNames[tag] : std::string_view{};
}

// The devices are taken by value, so sorting them and their objects leaves the caller's vector
// untouched.
std::string writeSiteConfig(std::vector<ScannedDevice> devices, const SiteSettings& settings) {
    std::sort(devices.begin(), devices.end(), [](const ScannedDevice& a, const ScannedDevice& b) {
        return a.instance < b.instance;
    });

    UniqueNames device_names;
    UniqueNames class_names;
    std::vector<DeviceEntry> entries;
    std::vector<Group> groups;
    // Devices of the same vendor and model whose channels come out the same share a group.
    std::map<std::tuple<std::uint32_t, std::string, std::vector<std::string>>, std::size_t> by_kind;
    entries.reserve(devices.size());
    for (ScannedDevice& d : devices) {
        // Sorting objects fixes the channel order, and with it both the group key and which object
        // keeps an unsuffixed name.
        std::sort(
            d.objects.begin(), d.objects.end(), [](const ScannedObject& a, const ScannedObject& b) {
                return std::tie(a.object_type, a.instance) < std::tie(b.object_type, b.instance);
            });
        // Channel names only need to be unique within one device, so each device starts a fresh
        // set.
        UniqueNames channel_names;
        std::vector<std::string> channels;
        for (const ScannedObject& o : d.objects) {
            // Objects without a present-value, or whose tag has no name, get no channel.
            if (!o.value_tag || tagName(*o.value_tag).empty()) continue;
            const std::string name =
                channel_names.take(topicSafe(o.name, channel_fallback(o.object_type, o.instance)));
            channels.push_back(channel_line(o, name, d.subscribe_cov, settings));
        }
        // The key holds the full channel lines, so two devices of the same model with different
        // points get separate groups. The channels are moved into the key.
        auto key = std::make_tuple(d.vendor_id, d.model, std::move(channels));
        auto found = by_kind.find(key);
        // The first device of a new kind names its group after its model, or "device" when the
        // model is empty. A later kind with the same model gets "_2", "_3" and so on.
        if (found == by_kind.end()) {
            Group g;
            g.cname = class_names.take(topicSafe(d.model, "device"));
            // The channels are copied out of the key before the key itself is moved into the map.
            g.channels = std::get<2>(key);
            groups.push_back(std::move(g));
            found = by_kind.emplace(std::move(key), groups.size() - 1).first;
        }
        // The device name comes from its object-name, or "device_<instance>" when that is empty.
        entries.push_back(
            DeviceEntry{device_names.take(topicSafe(d.name, fmt::format("device_{}", d.instance))),
                        d.instance, found->second});
    }

    std::string out;
    // The estimate only sizes the reservation; it has no effect on the text.
    std::size_t estimate = 1024;
    for (const Group& g : groups) {
        for (const std::string& c : g.channels) estimate += c.size() + 16;
    }
    out.reserve(estimate + entries.size() * 96);
    out += "{\n  \"log\": { \"is_debug\": false },\n";
    out += "  \"mqtt\": { \"url\": \"localhost\", \"port\": 1883 },\n";
    out += "  \"ports\": [\n    {\n      \"connection\": {\n";
    out += "        \"type\": \"bacnet\",\n        \"enabled\": true,\n        \"bacnet_iface\": ";
    append_json_string(out, settings.iface);
    out += fmt::format(
        ",\n        \"db_update\": true,\n        \"poll_interval\": {},\n"
        "        \"timeout\": {},\n        \"timeout_tsm\": {},\n        \"delay\": {},\n"
        "        \"read_multiple\": true,\n        \"parallel_devices\": {}\n      }},\n",
        settings.poll_interval, settings.timeout, settings.timeout_tsm, settings.delay,
        settings.parallel_devices);
    out += "      \"devices\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += i == 0 ? "\n        { \"name\": " : ",\n        { \"name\": ";
        append_json_string(out, entries[i].name);
        out += fmt::format(", \"sid\": {}, \"cname\": ", entries[i].instance);
        append_json_string(out, groups[entries[i].group].cname);
        out += " }";
    }
    out += entries.empty() ? "],\n" : "\n      ],\n";
    out += "      \"parameters\": [";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        out +=
            i == 0 ? "\n        {\n          \"cname\": " : ",\n        {\n          \"cname\": ";
        append_json_string(out, groups[i].cname);
        out += ",\n          \"config\": {\n            \"channels\": [";
        const auto& channels = groups[i].channels;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            out += c == 0 ? "\n              " : ",\n              ";
            out += channels[c];
        }
        // An empty channel list is written as "[]"; otherwise the closing bracket goes on its own
        // indented line.
        out += channels.empty() ? "]\n" : "\n            ]\n";
        out += "          }\n        }";
    }
    out += groups.empty() ? "]\n" : "\n      ]\n";
    out += "    }\n  ]\n}\n";
    return out;
}

}  // namespace collector
