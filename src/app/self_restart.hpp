// The self-restart: the configuration watcher's thread body replaces the running image
// by the executable now at its path, with the same arguments, whenever the file changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "config/inotifier.hpp"

namespace app {

// The system calls of the restart, one thin wrapper each, so that tests can make them fail.
class RestartCalls {
  public:
    virtual ~RestartCalls() = default;
    virtual ssize_t readlink(const char* path, char* buffer, std::size_t size);
    virtual bool exists(const char* path);
    virtual int execv(const char* path, char* const argv[]);
    // Leaves the process at once: the other threads still run, so no static object may be
    // destroyed under their feet.
    [[noreturn]] virtual void exit(int status);
};

// Absolute path of the running executable, from /proc/<pid>/exe; empty when unreadable.
// After the file was replaced (a package upgrade, `install`) the link reads
// "<path> (deleted)": then the path itself, when a file exists there.
std::string self_exe_path(RestartCalls& calls);
std::string self_exe_path();

// Marks every descriptor above the standard streams close-on-exec, so that the new image
// holds nothing it did not open itself (libraries such as libmosquitto open their sockets
// without the flag).
void close_on_exec_above_stdio();

// Logs "Перезапуск программы {0}", waits `pause` and execv's the executable's path with
// `argv`. When execv fails: "Не удалось перезапустить программу {0}: {1}" (path, the system's
// reason) on the "config" logger, every logger flushed, and exit status 1, so that the
// service manager starts the program afresh rather than it running on with the old
// configuration.
[[noreturn]] void restart_self(char** argv, RestartCalls& calls, std::chrono::milliseconds pause);

// Thread body: watch, and on a change restart_self after 3 seconds; a failed watch is tried
// again after 5 seconds. Never returns.
[[noreturn]] void watch_and_restart(config::Inotifier& watcher, char** argv);

}  // namespace app
