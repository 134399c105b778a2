/*
 * Checks whether a text is a plain decimal number in one pass with flags for digit, point and
 * exponent, and sends every conversion to one Runner the whole process shares.
 */
#include "converter/converter.hpp"

namespace converter {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }

}  // namespace

bool isNumber(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && is_sign(text[i])) ++i;
    // An empty text or a lone sign is not a number.
    if (i == text.size()) return false;

    bool digit_seen = false;
    bool point_seen = false;
    bool exponent_seen = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            digit_seen = true;
        } else if (c == '.' && !point_seen) {
            if (exponent_seen) return false;
            point_seen = true;
        } else if (c == 'e' || c == 'E') {
            if (exponent_seen || !digit_seen || i + 1 == text.size()) return false;
            exponent_seen = true;
            if (is_sign(text[i + 1])) {
                ++i;
                if (i + 1 == text.size()) return false;
            }
            // The exponent needs digits of its own for the final check: "1.5e-3" passes, while
            // "1e" and "1e+" fail above.
            digit_seen = false;
        } else {
            return false;
        }
    }
    return digit_seen;
}

Conversion convertValue(std::string_view value_text, std::string_view script,
                        std::chrono::milliseconds time_limit, std::size_t memory_limit) {
    // Built at the first call; after that, callers on any thread take turns on its one lock.
    static Runner shared;
    return shared.convert(value_text, script, time_limit, memory_limit);
}

}  // namespace converter
