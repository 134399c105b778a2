// Well-formed UTF-8 as Unicode defines it (table 3-7): no overlong forms, no surrogates,
// nothing above U+10FFFF. Texts from outside (MQTT payloads, device strings) are checked
// with it before they are written to a device or to the log.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// The length (1 to 4) of the well-formed sequence that `text` starts with; 0 when it starts
// with none (empty text, a stray continuation octet, a truncated or ill-formed sequence).
constexpr std::size_t utf8_sequence_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = octet(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second octet
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;  // continuation octets, C0, C1 and F5..FF never lead
    }
    if (text.size() < length || octet(1) < low || octet(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((octet(i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

constexpr bool valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace support
