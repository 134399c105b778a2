/*
 * Walks the text one UTF-8 sequence at a time, copying each sequence unchanged or hex-escaping all
 * its octets.
 */
#include "logging/printable.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace logging {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view octets) {
        for (const char c : octets)
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(c));
    };
    while (!text.empty()) {
        const std::size_t length = support::utf8_sequence_length(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        // A zero length is treated as a stray octet: only that octet is escaped, and the next one
        // is tried as a fresh start.
        if (length == 0) {
            escape(text.substr(0, 1));
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        const bool control =
            (length == 1 && (lead < 0x20 || lead == 0x7f)) ||
            (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0);
        if (control) {
            escape(sequence);
        } else {
            out.append(sequence);
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace logging
