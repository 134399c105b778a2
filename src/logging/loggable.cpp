#include "logging/loggable.hpp"

#include <fmt/format.h>

namespace logging {

std::string loggable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t used = 0;
    for (; used < text.size(); ++used) {
        const auto c = static_cast<unsigned char>(text[used]);
        std::string piece;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            piece = fmt::format("\\x{:02X}", c);
        } else {
            piece.assign(1, static_cast<char>(c));
        }
        if (out.size() + piece.size() > limit) break;
        out += piece;
    }
    if (used == text.size()) return out;
    // Octets from 0x80 up are copied one for one, so the cut moves back over them to the
    // start of the character it fell in.
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (int back = 0;
         back < 3 && used > 0 && (octet(used) & 0xC0) == 0x80 && octet(used - 1) >= 0x80; ++back) {
        --used;
        out.pop_back();
    }
    return fmt::format("{}... (всего {} байт)", out, text.size());
}

}  // namespace logging
