// The one owner of a file descriptor: closes it when dropped or replaced, moves but never
// copies. Empty holds -1, so a failed open() or socket() is simply an empty owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace support {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    // Takes ownership of `fd`; any negative value (a failed call) makes an empty owner.
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? kEmpty : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ != kEmpty; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the caller owns what is returned.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, kEmpty); }

    // Closes the descriptor held, if any, and takes `fd` (empty by default). Taking the
    // descriptor already held changes nothing rather than closing it under our feet.
    void reset(int fd = kEmpty) noexcept {
        if (fd < 0) fd = kEmpty;
        if (fd == fd_) return;
        const int old = std::exchange(fd_, fd);
        // Not retried on EINTR: Linux has released the descriptor whatever close() returns,
        // and a retry could close one that another thread has just been given.
        if (old != kEmpty) (void)::close(old);
    }

  private:
    static constexpr int kEmpty = -1;
    int fd_ = kEmpty;
};

}  // namespace support
