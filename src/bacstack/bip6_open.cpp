#include "bacstack/link_open.hpp"

namespace bacstack {

std::unique_ptr<Datalink> open_bip6_link(const LinkContext& /*context*/, std::string& error) {
    error = "BACnet/IPv6: this data link is not available in this build";
    return nullptr;
}

}  // namespace bacstack
