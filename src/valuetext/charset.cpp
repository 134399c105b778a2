/*
 * Converts octet sequences in several character sets into UTF-8 text and tests whether a sequence
 * has UTF-8 structure. append_utf8 is the single encoder: windows1251_to_utf8, ucs2_to_utf8 and
 * ucs4_to_utf8 each turn their input into code points and pass every one to it. Input kept in a
 * fixed high-half table, big-endian 16-bit units with surrogate pairing, or big-endian 32-bit
 * units all end up there.
 */
#include "valuetext/charset.hpp"

#include <array>

namespace valuetext {

namespace {

// Windows-1251, octets 0x80..0xFF.
constexpr std::array<char16_t, 128> kWindows1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98: 0x98 is undefined
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0: А..
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0: а..
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443,
    0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// True for the whole surrogate block U+D800..U+DFFF, high and low halves alike.
bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

// Walks the input one sequence at a time, classifying each lead octet by its high bits and then
// checking that many continuation octets. An empty span passes.
bool has_utf8_structure(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t follow;
        if (lead < 0x80) {
            follow = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3;
        } else {
            // Octets 0x80..0xBF as leads and 0xF8..0xFF match no pattern and end the check.
            return false;
        }
        // Since i is below size, size - i - 1 cannot underflow; it counts the octets left after
        // the lead. For example, with three octets and i = 1, a lead 0xE2 needs 2 but only 1
        // remains, so the check fails.
        if (follow > bytes.size() - i - 1) return false;
        for (std::size_t k = 1; k <= follow; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        // Skips the lead and its continuations together, so each continuation octet is examined
        // exactly once.
        i += follow + 1;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    // Values outside Unicode and surrogates are written as U+FFFD, which then takes the
    // three-octet branch.
    if (cp > 0x10FFFF || is_surrogate(cp)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Example: U+0416 gives 0x416 >> 6 = 0x10, so the lead is 0xD0; 0x416 & 0x3F = 0x16, so
        // the continuation is 0x96.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string windows1251_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Table entries reach 0x2122, which needs three octets, so doubling the input size is only a
    // capacity hint.
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes)
        append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kWindows1251High[b - 0x80]});
    return out;
}

std::string ucs2_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // An odd trailing octet is not part of any unit and is dropped.
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        // The high-order octet comes first, big-endian.
        return static_cast<char32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        // A high surrogate in the last unit has no partner to check and falls through to the lone
        // case.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Consumes the low unit so it is not encoded a second time.
                ++i;
                continue;
            }
        }
        append_utf8(out, u);  // a lone surrogate turns into U+FFFD there
    }
    return out;
}

std::string ucs4_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each four-octet unit produces at most four UTF-8 octets, so the input size is enough.
    out.reserve(bytes.size());
    // The i + 4 <= size test keeps reads within bounds and ignores a trailing partial unit.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const char32_t cp = static_cast<char32_t>(bytes[i]) << 24 |
                            static_cast<char32_t>(bytes[i + 1]) << 16 |
                            static_cast<char32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace valuetext
