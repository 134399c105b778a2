// Another process that locks a cache file the way an operator's sqlite3 shell does with
// BEGIN EXCLUSIVE: a forked child with a connection of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace test_support {

class LockHolder {
  public:
    struct Pattern {
        std::chrono::milliseconds hold;  // each lock lasts this long unless let go earlier
        std::chrono::milliseconds gap{0};
        int times = 1;
    };

    // Returns once the child holds its first lock (see locked()). The child is forked
    // before it touches SQLite, so the caller must not be inside SQLite in another thread.
    LockHolder(const std::string& path, Pattern pattern) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            run_child(path, pattern, to_child[0], from_child[1]);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_child_ = to_child[1];
        if (pid_ > 0) {
            pollfd p{from_child[0], POLLIN, 0};
            char c = 0;
            locked_ = ::poll(&p, 1, 10000) == 1 && ::read(from_child[0], &c, 1) == 1 && c == 'L';
        }
        ::close(from_child[0]);
    }
    ~LockHolder() { let_go(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return locked_; }

    // Ends the lock in hand and the pattern, and waits for the child to exit.
    void let_go() {
        if (to_child_ >= 0) {
            ::close(to_child_);
            to_child_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // Waits for the pattern to run out by itself.
    void wait() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        let_go();
    }

  private:
    [[noreturn]] static void run_child(const std::string& path, Pattern pattern, int from_parent,
                                       int to_parent) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ::_exit(1);
        // The parent's reads finish quickly; the lock itself must not be refused for them.
        sqlite3_busy_timeout(db, 5000);
        bool told_to_stop = false;
        for (int i = 0; i < pattern.times && !told_to_stop; ++i) {
            if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
                ::_exit(2);
            if (i == 0) {
                const char c = 'L';
                if (::write(to_parent, &c, 1) != 1) ::_exit(3);
            }
            // Readable (or hung up) only when the parent lets go.
            pollfd p{from_parent, POLLIN, 0};
            told_to_stop = ::poll(&p, 1, static_cast<int>(pattern.hold.count())) != 0;
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (!told_to_stop && pattern.gap.count() > 0) {
                told_to_stop = ::poll(&p, 1, static_cast<int>(pattern.gap.count())) != 0;
            }
        }
        sqlite3_close(db);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    bool locked_ = false;
};

}  // namespace test_support
