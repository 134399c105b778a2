// The two logging set-ups (gateway and data collector) and the look-up every subsystem
// uses to fetch its named logger.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/console_sink.hpp"

namespace logging {

// Pattern of the collector's log file and console lines, and of its debug file.
inline constexpr std::string_view kCollectorPattern = "[%Y-%m-%d %H:%M:%S.%e] %^[%n]%$ %v";
inline constexpr std::string_view kBarePattern = "%v";

// Registers "main", "bacnet", "cache", "config" and "mqtt" over one log file (appended)
// and the console, sets the level to debug and flushes every second. The console is
// standard output, as detect_console() finds it; on the journal it takes warnings and
// errors only, while the file keeps every line.
// Returns nullopt on success, otherwise a message naming the file and the reason; nothing
// is registered then and the caller must not go on.
[[nodiscard]] std::optional<std::string> setup_gateway(const std::string& log_path);
[[nodiscard]] std::optional<std::string> setup_gateway(const std::string& log_path,
                                                       const Console& console);

// Registers "console", "all", "file" and "error" over the debug file, the log file and the
// console; same level, flushing and failure report as the gateway set-up. An operator runs
// it: its console takes every line, also on the journal. The debug file is rotated like the
// gateway's log; the log file is the gateway's, and the collector never rotates it.
[[nodiscard]] std::optional<std::string> setup_collector(const std::string& debug_path,
                                                         const std::string& log_path);
[[nodiscard]] std::optional<std::string> setup_collector(const std::string& debug_path,
                                                         const std::string& log_path,
                                                         const Console& console);

// Creates a logger that writes only to the colour console and registers it under `name`,
// replacing one of that name. The configuration reader reports through it before the log
// file is known, and before a flusher runs: its lines are written at once.
std::shared_ptr<spdlog::logger> register_console(const std::string& name);

// The registered logger `name`; before a set-up has registered it, a console-only stand-in
// (not registered), so that early messages of the cache still reach the operator.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Writes out the lines every logger has gathered and waits for the log compressions in
// flight: before the process replaces its image, which would lose the first and never reap
// the second.
void finish_compressions();

}  // namespace logging
