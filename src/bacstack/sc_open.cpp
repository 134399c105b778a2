/*
 * Builds a BACnet/SC data link from environment variables. It reads the hub URIs, the operational
 * certificate and key, and up to two issuer files, and insists on the ones a link cannot work
 * without. Timing overrides are taken in whole seconds. The node's identity is loaded or created
 * in the state directory, and then the link is opened and given a bounded wait for its first
 * connection outcome before it is returned. On any failure the function leaves a one-line message
 * in `error` and returns nullptr.
 */
#include <cerrno>
#include <cstdlib>

#include "bacstack/link_open.hpp"
#include "bacstack/sc_link.hpp"

namespace bacstack {

namespace {

// A whole number of seconds within [low, high] from `name`, or the default when unset.
bool seconds_from(const Getenv& getenv, const char* name, long low, long high,
                  std::chrono::milliseconds& out, std::string& error) {
    const char* text = getenv(name);
    // An unset or empty variable leaves `out` as it was, so the ScTimings defaults stay in force.
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    // strtol sets errno only on failure such as overflow, so errno is cleared first. A stale value
    // would otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Trailing text fails the `*end` test, as in "10s" or "1.5". So does a number outside the
    // range, such as BACNET_SC_HEARTBEAT_S=2 against the low bound of 3.
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        error = std::string("BACnet/SC: ") + name + "=\"" + text + "\": not a whole number of " +
                "seconds from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    out = std::chrono::seconds(value);
    return true;
}

std::string variable(const Getenv& getenv, const char* name) {
    const char* value = getenv(name);
    // A null from getenv becomes the empty string, so callers only ever test for empty.
    return value ? value : "";
}

}  // namespace

std::unique_ptr<Datalink> open_sc_link(const LinkContext& context, std::string& error) {
    const Getenv& getenv = context.getenv;
    ScLinkConfig config;
    config.primary_uri = variable(getenv, "BACNET_SC_PRIMARY_HUB_URI");
    config.failover_uri = variable(getenv, "BACNET_SC_FAILOVER_HUB_URI");
    config.certificate_file = variable(getenv, "BACNET_SC_OPERATIONAL_CERTIFICATE_FILE");
    config.private_key_file =
        variable(getenv, "BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE");
    // An empty issuer variable is skipped. Setting only ISSUER_2 still leaves one file and passes
    // the check below.
    for (const char* name :
         {"BACNET_SC_ISSUER_1_CERTIFICATE_FILE", "BACNET_SC_ISSUER_2_CERTIFICATE_FILE"}) {
        std::string file = variable(getenv, name);
        if (!file.empty()) config.issuer_files.push_back(std::move(file));
    }
    const auto required = [&](const std::string& value, const char* name) {
        if (!value.empty()) return true;
        error = std::string("BACnet/SC: ") + name + " is not set";
        return false;
    };
    if (!required(config.primary_uri, "BACNET_SC_PRIMARY_HUB_URI") ||
        !required(config.certificate_file, "BACNET_SC_OPERATIONAL_CERTIFICATE_FILE") ||
        !required(config.private_key_file, "BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE"))
        return nullptr;
    if (config.issuer_files.empty()) {
        error = "BACnet/SC: BACNET_SC_ISSUER_1_CERTIFICATE_FILE is not set";
        return nullptr;
    }
    // The configurable ranges of AB.6.
    if (!seconds_from(getenv, "BACNET_SC_CONNECT_WAIT_S", 5, 300, config.timings.connect_wait,
                      error) ||
        !seconds_from(getenv, "BACNET_SC_HEARTBEAT_S", 3, 300, config.timings.heartbeat, error) ||
        !seconds_from(getenv, "BACNET_SC_RECONNECT_S", 2, 300, config.timings.reconnect_min, error))
        return nullptr;
    // The minimum may be raised above the maximum, for example BACNET_SC_RECONNECT_S=200 against a
    // lower maximum. In that case the maximum is lifted to 200, so the backoff range never
    // inverts.
    config.timings.reconnect_max =
        std::max(config.timings.reconnect_max, config.timings.reconnect_min);
    std::string reason;
    // The identity must be in `config` before ScLink::open copies the configuration into the I/O
    // thread.
    if (!load_sc_identity(context.state_directory, system_random_bytes, config.identity, reason)) {
        error = "BACnet/SC: cannot keep the node's identity: " + reason;
        return nullptr;
    }
    auto link = ScLink::open(config, context.diagnostics, error);
    if (!link) return nullptr;
    // The first messages of a short run (a collector's Who-Is) go out once a hub is there.
    link->wait_first_outcome(config.timings.connect_wait + std::chrono::seconds(1));
    return link;
}

}  // namespace bacstack
