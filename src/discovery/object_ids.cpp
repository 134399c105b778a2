/*
 * Turns device and control names into topic levels and ids: escape_id rewrites each octet, node_id
 * adds the node prefix, and unique_id joins the two escaped parts.
 */
#include "discovery/object_ids.hpp"

namespace discovery {

namespace {

bool kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string escape_id(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (kept(c)) {
            out += c;
            continue;
        }
        // The cast makes octets above 0x7f index kHex by their value, not as a negative char:
        // octet 0xd0 gives '-', then kHex[0xd] 'd', then kHex[0] '0'.
        const auto octet = static_cast<unsigned char>(c);
        out += '-';
        out += kHex[octet >> 4];
        out += kHex[octet & 0x0f];
    }
    return out;
}

std::string node_id(std::string_view device_name) {
    return std::string(kNodePrefix) + escape_id(device_name);
}

std::string object_id(std::string_view control_name) { return escape_id(control_name); }

std::string unique_id(std::string_view device_name, std::string_view control_name) {
    return node_id(device_name) + "--" + object_id(control_name);
}

}  // namespace discovery
