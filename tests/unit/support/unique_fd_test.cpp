// The descriptor owner: each descriptor closed exactly once, by whoever holds it last.
#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace support {
namespace {

// F_GETFD fails on a descriptor that is not open, so this checks for a closed descriptor without
// changing anything.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, close-on-exec.
std::pair<int, int> make_pipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {ends[0], ends[1]};
}

// Any negative descriptor, whether -1 from the failed open or an arbitrary -7, makes an empty
// owner.
TEST(UniqueFd, AFailedCallMakesAnEmptyOwner) {
    const UniqueFd failed(::open("/nonexistent/quillon", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), -1);
    EXPECT_FALSE(UniqueFd(-7).valid());
    EXPECT_FALSE(UniqueFd().valid());
}

// The descriptor moves from first to second to third and stays open through both moves; it is
// closed only when third leaves its scope.
TEST(UniqueFd, TheLastHolderClosesAndOnlyIt) {
    const auto [r, w] = make_pipe();
    {
        UniqueFd first(r);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), r);
        {
            UniqueFd third;
            third = std::move(second);
            EXPECT_FALSE(second.valid());
            EXPECT_TRUE(is_open(r));
        }
        EXPECT_FALSE(is_open(r));
    }
    ::close(w);
}

TEST(UniqueFd, ReplacingClosesTheOldDescriptor) {
    const auto [r, w] = make_pipe();
    UniqueFd held(r);
    // Move-assigning a new owner closes the descriptor held before at once.
    held = UniqueFd(w);
    EXPECT_FALSE(is_open(r));
    EXPECT_TRUE(is_open(w));
    held.reset();
    EXPECT_FALSE(held);
    EXPECT_FALSE(is_open(w));
    // A second reset on an empty owner must not close anything.
    held.reset();  // empty: nothing to close
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
    const auto [r, w] = make_pipe();
    UniqueFd held(r);
    const int given = held.release();
    EXPECT_EQ(given, r);
    EXPECT_FALSE(held.valid());
    EXPECT_TRUE(is_open(r));
    ::close(r);
    ::close(w);
}

// Resetting to the descriptor already held, and self-move assignment, must both leave it open and
// still owned.
TEST(UniqueFd, TakingTheHeldDescriptorAgainKeepsItOpen) {
    const auto [r, w] = make_pipe();
    UniqueFd held(r);
    held.reset(r);
    EXPECT_TRUE(is_open(r));
    UniqueFd& alias = held;
    held = std::move(alias);
    EXPECT_TRUE(is_open(r));
    EXPECT_EQ(held.get(), r);
    ::close(w);
}

}  // namespace
}  // namespace support
