#include "converter/heap.hpp"

#include <duktape.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "converter/duk_exec_timeout.h"

namespace converter::detail {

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

namespace {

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

}  // namespace

void FreshHeap::HeapDeleter::operator()(duk_hthread* ctx) const noexcept { duk_destroy_heap(ctx); }

FreshHeap::FreshHeap()
    : budget_(std::make_unique<HeapBudget>(HeapBudget{
          {std::numeric_limits<long long>::max()}, std::numeric_limits<std::size_t>::max(), 0, 0})),
      heap_(duk_create_heap(budget_alloc, budget_realloc, budget_free, budget_.get(), nullptr)) {}

FreshHeap::~FreshHeap() {
    // Whatever the script left to run at teardown (finalizers) gets no time at all: the
    // conversion's answer has gone out already.
    budget_->deadline = quillon_duk_deadline_after(0);
    heap_.reset();
}

Conversion FreshHeap::run(std::string_view value_text, std::string_view script,
                          std::chrono::milliseconds time_limit, std::size_t memory_limit) {
    // The engine's own tables count against the budget: a heap that already holds more
    // than the bound could not have been made under it.
    if (!heap_ || budget_->used > memory_limit) {
        return Conversion{{}, std::string(heap_failure_text)};
    }
    budget_->limit = memory_limit;
    budget_->deadline = quillon_duk_deadline_after(time_limit.count());
    duk_context* ctx = heap_.get();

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
        quillon_duk_exec_timeout(budget_.get()) != 0) {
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

}  // namespace converter::detail
