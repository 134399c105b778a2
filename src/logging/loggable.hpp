// Text from outside (MQTT payloads, strings a device sends) as it may go into a log line:
// one line, bounded, with nothing in it that a terminal or a log reader would act on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace logging {

// Control characters written as \n, \r, \t or \xHH, so the text stays on its line and cannot
// forge lines of its own, and octets that are not well-formed UTF-8 as \xHH; cut to `limit`
// octets (never inside a UTF-8 sequence) and then followed by its full size.
std::string loggable(std::string_view text, std::size_t limit);

// Whether loggable() would return the text unchanged (the common case, checked cheaply).
inline bool loggable_as_is(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return false;
    bool plain = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
        plain = plain && c < 0x80;
    }
    return plain || support::valid_utf8(text);
}

}  // namespace logging
