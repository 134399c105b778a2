// Converter scripts: a numeric value text run through a per-topic JavaScript snippet
// in a fresh Duktape heap, giving the payload of a converted value topic.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace converter {

// How long one conversion may run before the engine takes it back. A script that runs
// past it yields "RangeError: execution timeout" as its payload.
inline constexpr std::chrono::milliseconds conversion_time_limit{1000};
inline constexpr std::string_view timeout_text = "RangeError: execution timeout";

// How many bytes one conversion's heap may hold, the engine's own tables included. An
// allocation past it is refused: the script gets "Error: alloc failed" (after the
// engine's emergency collection) and that text becomes its payload. Memory is refused
// after the deadline too, so the time bound holds inside long native calls.
inline constexpr std::size_t conversion_memory_limit = 8 * 1024 * 1024;

// Text of the one failure a conversion reports: the heap could not be created.
inline constexpr std::string_view heap_failure_text = "duktape : ошибка инициализации";

// True when the text is a plain decimal number: optional sign, digits with at most one
// point, optional exponent with its own optional sign and at least one digit.
bool isNumber(std::string_view text);

// Outcome of one conversion. A failed one carries its error text and no payload; the
// caller skips that topic and logs the text.
struct Conversion {
    std::string payload;
    std::string error;

    bool ok() const { return error.empty(); }
};

// Runs `script` with the global `value` set to the number in `value_text`, in a heap of
// its own, and returns the completion value as text. Script errors (syntax, run time,
// the time and memory limits) are not failures: their text becomes the payload. An
// empty script gives an empty payload.
Conversion convertValue(std::string_view value_text, std::string_view script,
                        std::chrono::milliseconds time_limit = conversion_time_limit,
                        std::size_t memory_limit = conversion_memory_limit);

}  // namespace converter
