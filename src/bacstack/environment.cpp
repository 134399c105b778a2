/*
 * Reads the data-link settings from the environment through a caller-given lookup, so tests can
 * pass a table instead of the process environment. read_number_variable parses and range-checks
 * one C integer, the number template narrows it into a setting's field, and read_link_environment
 * fills a local LinkSettings variable by variable. It copies that into `out` only after every
 * variable has passed, so a refusal leaves the caller's settings as they were.
 */
#include "bacstack/environment.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

namespace bacstack {

bool read_number_variable(const Getenv& getenv, const char* name, long min, long max, long& out,
                          std::string& error) {
    // A refusal names the variable, its value and why, so that the operator finds the line
    // to mend.
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return true;
    const std::string refused = std::string(name) + "=\"" + text + "\" is refused: ";
    char* end = nullptr;
    // Cleared first so that an ERANGE seen below comes from this strtol and not from an earlier
    // call; base 0 takes "0x1F" as 31 and "010" as 8.
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    // No digits at all, or anything after them: "12abc" or a trailing space is refused rather than
    // read as its leading number.
    if (end == text || *end != '\0') {
        error = refused + "not a whole number (decimal, 0x hexadecimal or 0 octal)";
        return false;
    }
    if (errno == ERANGE || v < min || v > max) {
        error = refused + "out of range " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = v;
    return true;
}

namespace {

template <typename T>
bool number(const Getenv& getenv, const char* name, long min, long max, T& out,
            std::string& error) {
    // Seeded with the field's current value, so an unset or empty variable writes the default back
    // unchanged; each caller passes bounds that fit T (0 to 255 for an 8-bit field), so the cast
    // back cannot cut.
    long v = static_cast<long>(out);
    if (!read_number_variable(getenv, name, min, max, v, error)) return false;
    out = static_cast<T>(v);
    return true;
}

}  // namespace

bool read_link_environment(const Getenv& getenv, LinkSettings& out, std::string& error) {
    LinkSettings s;
    // Unset or empty keeps the default, BACnet/IP.
    if (const char* link = getenv("BACNET_DATALINK"); link != nullptr && *link != '\0') {
        const std::string name(link);
        if (name == "bip6") {
            s.kind = DatalinkKind::Bip6;
        } else if (name == "bsc") {
            s.kind = DatalinkKind::Sc;
        } else if (name != "bip") {
            error = "BACNET_DATALINK=\"" + name +
                    "\" is not supported: the data links are \"bip\" (BACnet/IP), \"bip6\" "
                    "(BACnet/IPv6) and \"bsc\" (BACnet Secure Connect)";
            return false;
        }
    }
    if (const char* iface = getenv("BACNET_IFACE"); iface != nullptr) s.iface = iface;
    if (!number(getenv, "BACNET_IP_PORT", 1, 65535, s.port, error)) return false;
    if (const char* bind = getenv("BACNET_IP_BROADCAST_BIND_ADDR");
        bind != nullptr && *bind != '\0') {
        in_addr a{};
        if (::inet_pton(AF_INET, bind, &a) != 1) {
            error = std::string("BACNET_IP_BROADCAST_BIND_ADDR=\"") + bind +
                    "\" is refused: not a dotted IPv4 address";
            return false;
        }
        // inet_pton gives network order; LinkSettings keeps the address in host order.
        s.broadcast_bind = ntohl(a.s_addr);
    }
    if (!number(getenv, "BACNET_APDU_TIMEOUT", 0, 65535, s.apdu_timeout, error) ||
        !number(getenv, "BACNET_APDU_RETRIES", 0, 255, s.apdu_retries, error) ||
        !number(getenv, "BACNET_INVOKE_ID", 0, 255, s.first_invoke_id, error)) {
        return false;
    }
    // Zero passes the range check but is replaced by 1, so the first invoke id is never 0.
    if (s.first_invoke_id == 0) s.first_invoke_id = 1;
    if (const char* bbmd = getenv("BACNET_BBMD_ADDRESS"); bbmd != nullptr) s.bbmd_address = bbmd;
    if (!number(getenv, "BACNET_BBMD_PORT", 1, 65535, s.bbmd_port, error) ||
        !number(getenv, "BACNET_BBMD_TIMETOLIVE", 0, 65535, s.bbmd_time_to_live, error)) {
        return false;
    }
    out = s;
    return true;
}

}  // namespace bacstack
