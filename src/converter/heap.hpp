// One conversion's Duktape heap, made before the conversion that spends it: the worker
// process builds the next heap while it waits, so a conversion pays only for its script.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "converter/converter.hpp"

struct duk_hthread;

namespace converter::detail {

struct HeapBudget;

class FreshHeap {
  public:
    // Creates the heap with no time or memory bound yet; a heap the engine could not
    // create is kept as a failed one, whose run reports heap_failure_text.
    FreshHeap();
    ~FreshHeap();
    FreshHeap(const FreshHeap&) = delete;
    FreshHeap& operator=(const FreshHeap&) = delete;

    // Runs `script` with the global `value` set to the number in `value_text`, bounded by
    // `time_limit` from now and `memory_limit` bytes in all (the engine's own tables
    // included), and returns what convertValue returns. Once only: the heap is spent.
    Conversion run(std::string_view value_text, std::string_view script,
                   std::chrono::milliseconds time_limit, std::size_t memory_limit);

  private:
    struct HeapDeleter {
        void operator()(duk_hthread* ctx) const noexcept;
    };
    // The budget is the heap's user data: it lives at a fixed address and outlives it.
    std::unique_ptr<HeapBudget> budget_;
    std::unique_ptr<duk_hthread, HeapDeleter> heap_;
};

}  // namespace converter::detail
