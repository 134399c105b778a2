// The console output of the log set-ups: each line at once on a terminal, where an operator
// watches it, otherwise gathered and written by the once-a-second flusher, so that a busy
// gateway does not make one write (and, under systemd, one journal entry) per line.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace logging {

// Lines gathered before they are written early, without waiting for the flusher: a few
// hundred lines, so that memory stays small at any rate.
inline constexpr std::size_t kConsoleBuffer = 64 * 1024;

// What the console is. The sink takes it as given, so tests can drive every kind.
struct Console {
    int fd = STDOUT_FILENO;  // not owned
    bool terminal = false;   // lines written at once
    bool colour = false;     // the level in colour, as spdlog's colour sink does; terminals only
    bool journal = false;    // the service manager's journal: the gateway sends warnings up only
};

// Looks at `fd`: a terminal, and whether it is the journal stream that `journal_stream`
// (the value of JOURNAL_STREAM, "device:inode", or null) names, which is how systemd tells
// its services that their output goes to the journal.
Console detect_console(int fd, const char* journal_stream);

// Standard output, with this process's JOURNAL_STREAM.
Console detect_console();

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit ConsoleSink(const Console& console, std::size_t capacity = kConsoleBuffer);
    ~ConsoleSink() override;
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    // Writes the gathered lines; a console that fails drops them, as spdlog's console sinks
    // do, since there is nowhere left to report it.
    void write_pending();

    int fd_;
    bool immediate_;
    bool colour_;
    std::size_t capacity_;
    std::string pending_;  // whole lines
};

}  // namespace logging
