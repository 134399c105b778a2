#include "converter/converter.hpp"

#include <duktape.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "converter/duk_exec_timeout.h"

namespace converter {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sign(char c) { return c == '+' || c == '-'; }

// The user data of a conversion's heap: its deadline, read by the execution-timeout
// hook, and its memory budget, kept by the allocation functions below.
struct HeapBudget {
    quillon_duk_deadline deadline;
    std::size_t limit;
    std::size_t used;
    unsigned growths;
};
static_assert(offsetof(HeapBudget, deadline) == 0,
              "the timeout hook reads the heap's user data as a deadline");

// Every block carries its size in front of it, so that a reallocation or a release knows
// how much it gives back; the header keeps the block maximally aligned.
constexpr std::size_t block_header = alignof(std::max_align_t);

unsigned char* block_start(void* block) {
    return static_cast<unsigned char*>(block) - block_header;
}

std::size_t block_size(void* block) {
    std::size_t size = 0;
    std::memcpy(&size, block_start(block), sizeof size);
    return size;
}

// The engine checks its deadline only every so many bytecode instructions, and a single
// instruction can be a long native call (a join of a large array); most of them allocate
// as they go. So the deadline refuses memory too: once it has passed, a native call that
// would go on fails at one of its next allocations. The clock is read at every 64th
// allocation only (and at large ones): a conversion makes thousands of small ones.
constexpr unsigned clock_every = 64;
constexpr std::size_t large_growth = 64 * 1024;

bool refused(HeapBudget& budget, std::size_t growth) {
    if (growth > budget.limit - budget.used) return true;
    if (++budget.growths % clock_every != 0 && growth < large_growth) return false;
    return quillon_duk_exec_timeout(&budget) != 0;
}

void* budget_alloc(void* udata, duk_size_t size) {
    auto& budget = *static_cast<HeapBudget*>(udata);
    if (refused(budget, size)) return nullptr;
    auto* start = static_cast<unsigned char*>(std::malloc(block_header + size));
    if (start == nullptr) return nullptr;
    std::memcpy(start, &size, sizeof size);
    budget.used += size;
    return start + block_header;
}

void budget_free(void* udata, void* block) {
    if (block == nullptr) return;
    auto& budget = *static_cast<HeapBudget*>(udata);
    budget.used -= block_size(block);
    std::free(block_start(block));
}

void* budget_realloc(void* udata, void* block, duk_size_t size) {
    if (block == nullptr) return budget_alloc(udata, size);
    if (size == 0) {
        budget_free(udata, block);
        return nullptr;
    }
    auto& budget = *static_cast<HeapBudget*>(udata);
    const std::size_t old_size = block_size(block);
    // A refused growth leaves the block as it was, as realloc does.
    if (size > old_size && refused(budget, size - old_size)) return nullptr;
    auto* start =
        static_cast<unsigned char*>(std::realloc(block_start(block), block_header + size));
    if (start == nullptr) return nullptr;
    std::memcpy(start, &size, sizeof size);
    budget.used = budget.used - old_size + size;
    return start + block_header;
}

struct HeapDeleter {
    void operator()(duk_context* ctx) const noexcept { duk_destroy_heap(ctx); }
};
using Heap = std::unique_ptr<duk_context, HeapDeleter>;

}  // namespace

bool isNumber(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && is_sign(text[i])) ++i;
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
            digit_seen = false;
        } else {
            return false;
        }
    }
    return digit_seen;
}

Conversion convertValue(std::string_view value_text, std::string_view script,
                        std::chrono::milliseconds time_limit, std::size_t memory_limit) {
    // The deadline and the budget are the heap's user data; they have to outlive the heap.
    HeapBudget budget{quillon_duk_deadline_after(time_limit.count()), memory_limit, 0, 0};
    const Heap heap{duk_create_heap(budget_alloc, budget_realloc, budget_free, &budget, nullptr)};
    if (!heap) return Conversion{{}, std::string(heap_failure_text)};
    duk_context* ctx = heap.get();

    // strtod wants a terminated string; value texts are short.
    const std::string value(value_text);
    duk_push_number(ctx, std::strtod(value.c_str(), nullptr));
    duk_put_global_string(ctx, "value");

    Conversion result;
    if (script.empty()) return result;

    // Compiled straight from our buffer, under protection: a script text larger than the
    // memory bound fails like any other allocation instead of ending the process.
    // Either the completion value or the thrown value is left on the stack; both go on
    // to ToString the same way. A script that failed once its time was up was stopped by
    // the time bound, whichever error the engine raised for it (an allocation refused
    // after the deadline inside a native call says "alloc failed", if anything).
    if (duk_peval_lstring(ctx, script.data(), script.size()) != 0 &&
        quillon_duk_exec_timeout(&budget) != 0) {
        result.payload = timeout_text;
        return result;
    }
    (void)duk_safe_to_string(ctx, -1);
    if (duk_is_string(ctx, -1)) {
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, -1, &length);
        result.payload.assign(text, length);
    }
    return result;
}

}  // namespace converter
