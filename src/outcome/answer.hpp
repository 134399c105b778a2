// Answer: the texts one transaction's end gives one parameter (error, warning, success,
// the value texts), as the log and the topics show them.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bacstack/address.hpp"
#include "bacstack/limits.hpp"

namespace outcome {

struct Answer {
    std::string error;
    std::string warning;
    std::string success;
    std::vector<std::string> values;
    std::uint32_t property = bacstack::kNoProperty;
    std::uint32_t tag = 0;
    // Reason of an Abort that ended the transaction (the collector reads large object lists
    // element by element after a segmentation-not-supported abort).
    std::optional<std::uint8_t> abort_reason;
};

inline void resetAnswer(Answer& answer) {
    answer.error.clear();
    answer.warning.clear();
    answer.success.clear();
    answer.values.clear();
    answer.property = bacstack::kNoProperty;
    answer.tag = 0;
    answer.abort_reason.reset();
}

// A device-address-binding answer lists (device, network, address) triples: each triple
// whose three texts are all non-empty is one line, the network left-aligned in four columns
// and a tab before the address. False (nothing emitted) when the values are not triples.
template <class Emit>
bool for_each_binding_line(const std::vector<std::string>& values, Emit&& emit) {
    if (values.size() % 3 != 0) return false;
    fmt::memory_buffer line;
    for (std::size_t i = 0; i + 2 < values.size(); i += 3) {
        if (values[i].empty() || values[i + 1].empty() || values[i + 2].empty()) continue;
        line.clear();
        fmt::format_to(std::back_inserter(line), FMT_COMPILE("{0}{1:<4}\t{2}"), values[i],
                       values[i + 1], values[i + 2]);
        emit(std::string_view(line.data(), line.size()));
    }
    return true;
}

}  // namespace outcome
