#include "logging/loggable.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace logging {

std::string loggable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t used = 0;
    while (used < text.size()) {
        const auto c = static_cast<unsigned char>(text[used]);
        std::string piece;
        std::size_t length = 1;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            piece = fmt::format("\\x{:02X}", c);
        } else if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else if (const std::size_t n = support::utf8_sequence_length(text.substr(used)); n > 0) {
            // A whole character: a cut never falls inside one.
            piece.assign(text.substr(used, n));
            length = n;
        } else {
            // An octet that is not part of well-formed UTF-8 would make the line unreadable
            // (or the log file a binary one to its readers).
            piece = fmt::format("\\x{:02X}", c);
        }
        if (out.size() + piece.size() > limit) break;
        out += piece;
        used += length;
    }
    if (used == text.size()) return out;
    return fmt::format("{}... (всего {} байт)", out, text.size());
}

}  // namespace logging
