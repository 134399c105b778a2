/*
 * Reads the BACnet/IPv6 port and multicast scope into a local Bip6Settings and copies it to `out`
 * only at the end, so any refusal leaves `out` as it was.
 */
#include "bacstack/bip6_environment.hpp"

namespace bacstack {

bool read_bip6_environment(const Getenv& getenv, Bip6Settings& out, std::string& error) {
    Bip6Settings s;
    long port = s.port;
    if (!read_number_variable(getenv, "BACNET_BIP6_PORT", 1, 65535, port, error)) return false;
    s.port = static_cast<std::uint16_t>(port);
    if (const char* text = getenv("BACNET_BIP6_BROADCAST"); text != nullptr && *text != '\0') {
        const auto group = bip6_address(text, s.port);
        // Only the parsed 16-octet IP is compared with each group's, so the port plays no part and
        // text inet_pton cannot parse falls through to the refusal.
        if (group && group->ip == bip6_group(Bip6Scope::Site, s.port).ip) {
            s.scope = Bip6Scope::Site;
        } else if (group && group->ip == bip6_group(Bip6Scope::LinkLocal, s.port).ip) {
            s.scope = Bip6Scope::LinkLocal;
        } else {
            error = std::string("BACNET_BIP6_BROADCAST=\"") + text +
                    "\" is refused: the BACnet/IPv6 group is FF05::BAC0 (site scope) or "
                    "FF02::BAC0 (link-local scope)";
            return false;
        }
    }
    out = s;
    return true;
}

}  // namespace bacstack
