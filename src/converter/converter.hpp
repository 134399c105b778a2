// Converter scripts: a numeric value text run through a per-topic JavaScript snippet
// in a fresh Duktape heap, giving the payload of a converted value topic. Scripts run in
// a worker process, the one place where a script that will not stop can be stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace converter {

// How long one conversion may run before the engine takes it back. A script that runs
// past it yields "RangeError: execution timeout" as its payload.
inline constexpr std::chrono::milliseconds conversion_time_limit{1000};
inline constexpr std::string_view timeout_text = "RangeError: execution timeout";

// The engine's bound is an error thrown into the script, and a script can catch it for
// ever. So a conversion whose answer has not come back this long after its time limit
// is ended with its worker process: it yields timeout_text all the same, and the next
// conversion starts a new worker.
inline constexpr std::chrono::milliseconds conversion_grace{200};

// How many bytes one conversion's heap may hold, the engine's own tables included. An
// allocation past it is refused: the script gets "Error: alloc failed" (after the
// engine's emergency collection) and that text becomes its payload. Memory is refused
// after the deadline too, so the time bound holds inside long native calls.
inline constexpr std::size_t conversion_memory_limit = 8 * 1024 * 1024;

// Text of the one failure a conversion reports: the heap could not be created (nor a
// worker process to hold it started).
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

// Runs conversions one at a time in a worker process of its own: this program's image
// executed anew, started at the first conversion and again after one was ended. The
// worker dies with the thread that started it and with the process (an execv included).
// Callable from any thread.
class Runner {
  public:
    Runner();
    // Ends and reaps the worker, if one runs.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // As convertValue below.
    Conversion convert(std::string_view value_text, std::string_view script,
                       std::chrono::milliseconds time_limit = conversion_time_limit,
                       std::size_t memory_limit = conversion_memory_limit);

    // The worker's process id, 0 while none runs.
    pid_t worker() const;

  private:
    class Worker;
    mutable std::mutex mutex_;
    std::unique_ptr<Worker> worker_;
};

// Runs `script` with the global `value` set to the number in `value_text`, in a heap of
// its own, and returns the completion value as text. Script errors (syntax, run time,
// the time and memory limits) are not failures: their text becomes the payload. An
// empty script gives an empty payload. The process's one shared Runner does the work.
Conversion convertValue(std::string_view value_text, std::string_view script,
                        std::chrono::milliseconds time_limit = conversion_time_limit,
                        std::size_t memory_limit = conversion_memory_limit);

}  // namespace converter
