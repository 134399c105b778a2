// The self-restart: the configuration watcher's thread body replaces the running image
// by a fresh copy of itself, with the same arguments, whenever the file changes.
#pragma once

#include <string>

#include "config/inotifier.hpp"

namespace app {

// Absolute path of the running executable, from /proc/<pid>/exe; empty when unreadable.
std::string self_exe_path();

// Marks every descriptor above the standard streams close-on-exec, so that the new image
// holds nothing it did not open itself (libraries such as libmosquitto open their sockets
// without the flag).
void close_on_exec_above_stdio();

// Thread body: watch, and on a change log "Перезапуск программы {0}", wait 3 seconds and
// execv; a failed watch or execv is tried again after 5 seconds. Never returns.
[[noreturn]] void watch_and_restart(config::Inotifier& watcher, char** argv);

}  // namespace app
