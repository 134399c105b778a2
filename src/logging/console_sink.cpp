/*
 * Turns formatted spdlog lines into writes on a console descriptor. detect_console inspects the
 * descriptor once, and ConsoleSink takes that result as fixed. Each line is formatted, wrapped in
 * its level's colour codes when colour is on, and appended to a buffer. The buffer is written when
 * the next line would overflow the capacity, after every line on a terminal, on flush and on
 * destruction; base_sink's mutex serialises sink_it_ and flush_ around it.
 */
#include "logging/console_sink.hpp"

#include <spdlog/details/os.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace logging {
namespace {

// spdlog's colour sink's codes per level, so that a terminal shows what it showed before.
constexpr std::array<std::string_view, spdlog::level::n_levels> kLevelColour = {
    "\033[37m",         // trace: white
    "\033[36m",         // debug: cyan
    "\033[32m",         // info: green
    "\033[33m\033[1m",  // warning: yellow, bold
    "\033[31m\033[1m",  // error: red, bold
    "\033[1m\033[41m",  // critical: bold on red
    "\033[m",           // off
};
constexpr std::string_view kResetColour = "\033[m";

// "device:inode" as systemd writes it into JOURNAL_STREAM.
bool names_stream(const char* journal_stream, const struct stat& st) {
    const std::string_view text(journal_stream);
    const std::size_t colon = text.find(':');
    // Both halves must parse whole as decimal numbers: "8:1234" gives device 8, inode 1234, while
    // "8", ":5" or "8:12x" fail.
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const char* end = text.data() + text.size();
    const auto [device_end, device_error] =
        std::from_chars(text.data(), text.data() + colon, device);
    const auto [inode_end, inode_error] = std::from_chars(text.data() + colon + 1, end, inode);
    if (device_error != std::errc() || device_end != text.data() + colon ||
        inode_error != std::errc() || inode_end != end)
        return false;
    return device == static_cast<unsigned long long>(st.st_dev) &&
           inode == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace

Console detect_console(int fd, const char* journal_stream) {
    Console console;
    console.fd = fd;
    console.terminal = ::isatty(fd) == 1;
    console.colour = console.terminal && spdlog::details::os::is_color_terminal();
    // The variable alone is not enough: a service's child may have its output elsewhere.
    struct stat st {};
    // Only a descriptor whose own device and inode match the variable counts as the journal.
    console.journal =
        journal_stream != nullptr && ::fstat(fd, &st) == 0 && names_stream(journal_stream, st);
    return console;
}

Console detect_console() { return detect_console(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")); }

ConsoleSink::ConsoleSink(const Console& console, std::size_t capacity)
    : fd_(console.fd),
      immediate_(console.terminal),
      colour_(console.terminal && console.colour),
      capacity_(capacity) {}

ConsoleSink::~ConsoleSink() { write_pending(); }

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Set by the formatter when the pattern has %^ and %$.
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view line(formatted.data(), formatted.size());
    // A single line longer than the capacity is still appended whole, so the buffer can exceed the
    // capacity by one line.
    if (pending_.size() + line.size() > capacity_) write_pending();
    if (colour_ && msg.color_range_end > msg.color_range_start) {
        pending_.append(line.substr(0, msg.color_range_start));
        // Indexed by level; the table has one entry per spdlog level, off included.
        pending_.append(kLevelColour[static_cast<std::size_t>(msg.level)]);
        pending_.append(
            line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        pending_.append(kResetColour);
        pending_.append(line.substr(msg.color_range_end));
    } else {
        pending_.append(line);
    }
    if (immediate_) write_pending();
}

void ConsoleSink::flush_() { write_pending(); }

void ConsoleSink::write_pending() {
    std::string_view rest(pending_);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        // An interrupted write is retried; any other failure or a zero-byte write ends the loop,
        // and the clear below drops the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pending_.clear();
}

}  // namespace logging
