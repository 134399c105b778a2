// Opening a data link other than BACnet/IP from its settings: what an opener gets from the
// stack, and one opener per link. Each returns the open link, or nullptr with a one-line
// `error` that names the link, the interface or hub, and the reason.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bacstack/datalink.hpp"
#include "bacstack/environment.hpp"
#include "bacstack/socket_calls.hpp"

namespace bacstack {

struct LinkContext {
    const LinkSettings& settings;
    // Where the link keeps its identity across restarts; empty: nowhere.
    std::string state_directory;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The link's own warnings (collisions, hub changes), already paced by the link.
    std::function<void(std::string_view)> diagnostics;
    SocketCalls& calls;
    // The environment, for the variables only one link reads.
    Getenv getenv;
};

// BACnet/IPv6 on settings.iface (bip6_open.cpp).
std::unique_ptr<Datalink> open_bip6_link(const LinkContext& context, std::string& error);
// BACnet/SC as a node of the hubs the environment names (sc_open.cpp).
std::unique_ptr<Datalink> open_sc_link(const LinkContext& context, std::string& error);

}  // namespace bacstack
