/*
 * Picks the IPv6 address the BACnet/IPv6 link speaks from by reading the kernel's address table as
 * text. interface_ipv6_address reads the file up to a size cap and passes the text to
 * choose_ipv6_address. That function scans every line for the interface, drops unusable addresses
 * and keeps the best-ranked one, and parse_ip turns the table's 32-digit hex address into 16
 * octets.
 */
#include "bacstack/ipv6_interface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include "support/unique_fd.hpp"

namespace bacstack {

namespace {

// Address flags of the table (the kernel's IFA_F_*).
constexpr unsigned long kTemporary = 0x01;
constexpr unsigned long kDadFailed = 0x08;
constexpr unsigned long kDeprecated = 0x20;
constexpr unsigned long kTentative = 0x40;
// Scopes of the table.
constexpr unsigned long kScopeGlobal = 0x00;
constexpr unsigned long kScopeLink = 0x20;

// Two hex digits per octet, high digit first, so "fe80" at the start gives octets 0xfe and 0x80;
// letters of either case are taken, and any other character fails the line.
bool parse_ip(const std::string& hex, std::array<std::uint8_t, 16>& ip) {
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < ip.size(); ++i) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            value = value << 4 | digit;
        }
        ip[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

}  // namespace

bool choose_ipv6_address(std::string_view table, const std::string& iface,
                         Ipv6InterfaceAddress& out, std::string& reason) {
    // Lower rank wins: stable global, temporary global, link-local.
    std::optional<Ipv6InterfaceAddress> best;
    // 3 is worse than any real rank, so the first usable address always replaces it; the strict
    // comparison below then keeps the first address seen at each rank.
    int best_rank = 3;
    // Tells an interface absent from the table apart from one whose addresses were all skipped,
    // for the reason given.
    bool seen = false;
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hex, index, prefix, scope, flags, name;
        // Six whitespace-separated fields per line: address, then interface index, prefix length,
        // scope and flags in hex, then the name; short lines and other interfaces are skipped.
        if (!(fields >> hex >> index >> prefix >> scope >> flags >> name) || name != iface)
            continue;
        seen = true;
        Ipv6InterfaceAddress candidate;
        unsigned long scope_value = 0, flag_value = 0, index_value = 0;
        // std::stoul throws on text that is not hex; such a line is skipped instead of ending the
        // scan.
        try {
            index_value = std::stoul(index, nullptr, 16);
            scope_value = std::stoul(scope, nullptr, 16);
            flag_value = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        if (!parse_ip(hex, candidate.ip)) continue;
        // Tentative, failed-duplicate and deprecated addresses are never chosen, whatever their
        // scope.
        if ((flag_value & (kDadFailed | kDeprecated | kTentative)) != 0) continue;
        int rank;
        if (scope_value == kScopeGlobal) {
            // Rank 0 for a stable global address, 1 for a temporary one, so with both present the
            // stable one wins.
            rank = (flag_value & kTemporary) != 0 ? 1 : 0;
        } else if (scope_value == kScopeLink) {
            rank = 2;
            candidate.link_local = true;
        } else {
            continue;  // host or site scope
        }
        candidate.ifindex = static_cast<unsigned>(index_value);
        if (rank < best_rank) {
            best = candidate;
            best_rank = rank;
        }
    }
    if (!best) {
        reason = seen ? "no usable IPv6 address (a global, unique-local or link-local one that "
                        "is neither tentative nor deprecated)"
                      : "no IPv6 address";
        return false;
    }
    out = *best;
    return true;
}

bool interface_ipv6_address(const std::string& iface, Ipv6InterfaceAddress& out,
                            std::string& reason, const std::string& table_path) {
    // The table is a few lines per interface; a host with thousands of addresses is cut
    // short rather than read without end.
    constexpr std::size_t kMaxTable = 1 << 20;
    const auto unreadable = [&] {
        reason = "cannot read " + table_path + ": " + std::strerror(errno) + " (IPv6 disabled?)";
        return false;
    };
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    support::UniqueFd fd(::open(table_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unreadable();
    std::string text;
    char chunk[4096];
    // Reads in 4096-octet chunks until end of file or the cap; the text may pass the cap by less
    // than one chunk, and whatever was read is still scanned.
    while (text.size() < kMaxTable) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A read interrupted by a signal is retried; any other error reports the file as
        // unreadable with errno's text.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable();
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return choose_ipv6_address(text, iface, out, reason);
}

}  // namespace bacstack
