// The codec keeps no state: several threads converting at once see their own results.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "valuetext/text_value.hpp"
#include "valuetext/value_text.hpp"

namespace valuetext {
namespace {

// Each thread converts numbers of its own: thread 2 in round 7 sends 2007.5 and expects
// 2007.500000. Every value is a half below 4000, so a float holds it exactly and any difference
// would come from another thread.
TEST(CodecThreads, ConvertsOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string payload = std::to_string(t * 1000 + i) + ".5";
                const auto r = textToValue(4, payload);
                if (!r.ok() || r.values.size() != 1) {
                    ++mismatches;
                    continue;
                }
                const std::string text = valueToText(DecodedValue{r.values[0], 85, 0, 1});
                if (text != std::to_string(t * 1000 + i) + ".500000") ++mismatches;
                // A conversion of a different kind alternates with the real-number ones in every
                // round.
                const bacstack::Value id{bacstack::ObjectId{8, static_cast<std::uint32_t>(i)}};
                if (valueToText(DecodedValue{id, 76, 8, 1}).find("device") == std::string::npos)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Mismatches are counted atomically and read only after every thread has joined.
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace valuetext
