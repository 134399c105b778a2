// Wakeup: how the command thread tells the engine thread that work was handed over. An
// eventfd that the engine thread's one wait watches beside the data link's socket.
#pragma once

#include "support/unique_fd.hpp"

namespace engine {

class Wakeup {
  public:
    Wakeup();

    // Any thread: the next (or current) wait of the engine thread ends.
    void signal() noexcept;
    // Engine thread: takes the signals given so far.
    void drain() noexcept;
    // The descriptor to wait on; -1 when none could be made (the waits then end by time).
    int fd() const { return fd_.get(); }

  private:
    support::UniqueFd fd_;
};

}  // namespace engine
