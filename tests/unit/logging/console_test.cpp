// The console output of the log set-ups: at once on a terminal, gathered for the flusher on
// a pipe, warnings and errors only on the journal, and nothing lost on the way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/append_file_sink.hpp"
#include "logging/console_sink.hpp"
#include "logging/logging.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using logging::Console;
using logging::ConsoleSink;
using Descriptor = support::UniqueFd;

namespace {

// A pipe whose read end never blocks.
struct Pipe {
    Descriptor read;
    Descriptor write;
};

// Callers assert that the write end is valid, because a failed pipe2 returns a default Pipe.
// O_CLOEXEC keeps both ends out of exec'd children. The forked death-test child still shares them.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    Pipe pipe{Descriptor(fds[0]), Descriptor(fds[1])};
    ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK);
    // Room for a few full buffers even when a test reads late.
    ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 1024 * 1024);
    return pipe;
}

// A pseudo-terminal in raw mode, so that what is written to it is read back unchanged.
struct Pty {
    Descriptor master;
    Descriptor terminal;
};

// Each failed step returns an empty Pty, which the tests catch by asserting that the terminal end
// is valid. O_NOCTTY stops the terminal from becoming the test process's controlling terminal. The
// master is made non-blocking so that read_now can tell that nothing is there yet.
Pty make_pty() {
    Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return {};
    std::array<char, 128> name{};
    if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return {};
    Descriptor terminal(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios mode {};
    if (terminal.get() < 0 || ::tcgetattr(terminal.get(), &mode) != 0) return {};
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal.get(), TCSANOW, &mode);
    ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
    return {std::move(master), std::move(terminal)};
}

// What can be read now. A pipe has it at once; a terminal passes it on through the kernel's
// line discipline, so `expected` bytes are waited for, up to a bound.
std::string read_now(int fd, std::size_t expected = 0) {
    // The descriptor must be non-blocking, or the read below would hang once everything has been
    // drained. Both the pipe's read end and the pty master are set up that way.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // An empty read stops the loop once `expected` bytes are in, or after five seconds.
        // Otherwise it polls for up to 50 ms and tries again. With `expected` 0 the first empty
        // read ends it, so "" means that nothing had been written at that moment.
        if (text.size() >= expected || std::chrono::steady_clock::now() >= deadline) break;
        struct pollfd ready {
            fd, POLLIN, 0
        };
        ::poll(&ready, 1, 50);
    }
    return text;
}

std::string read_file(const fs::path& file) {
    // The file is read in binary, so the bytes compare exactly with the console's, including
    // non-ASCII text.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Flushing every registered logger is what makes a pipe console write the lines it has gathered.
void flush_all() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

// One message of each level the set-ups use, with a fixed time, so that two sinks given
// the same message must produce the same bytes.
struct Message {
    spdlog::level::level_enum level;
    std::string text;
};
// The five levels are dealt round-robin over a set-up's loggers, and the file must end with one
// line for each.
const std::vector<Message> kMessages = {
    {spdlog::level::debug, "[request][device:2222][property:present-value]"},
    {spdlog::level::info, "[response][device:2222] analog-value:3 present-value = 21.5"},
    {spdlog::level::warn, "[warning][timeout:TSM]"},
    {spdlog::level::err, "Брокер отказал в соединении : not authorised (5)"},
    {spdlog::level::critical, "critical"},
};

spdlog::details::log_msg message(const Message& m) {
    // A fixed time and logger name give both sinks the same input, so any pattern with a timestamp
    // still yields identical bytes.
    const auto at = spdlog::log_clock::time_point(std::chrono::seconds(1765300501));
    return spdlog::details::log_msg(at, {}, "bacnet", m.level, m.text);
}

// What spdlog's own colour sink, which the console was before, writes for `m`.
std::string spdlog_colour_sink(const Message& m, bool colour, const std::string& pattern) {
    char* data = nullptr;
    std::size_t size = 0;
    // open_memstream gives a FILE that writes into a growing heap buffer. `data` and `size` are
    // only final after fclose, which is why the buffer is copied after that call and then released
    // with free.
    FILE* out = ::open_memstream(&data, &size);
    {
        spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex> sink(
            out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        sink.set_pattern(pattern);
        sink.log(message(m));
    }
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

struct SinkCase {
    const char* name;
    bool terminal;
    bool colour;
    std::string pattern;
};

TEST(ConsoleSinkTest, TerminalLinesAppearAtOncePipeLinesByTheFlushAndAllAsBefore) {
    const SinkCase cases[] = {
        {"terminal", true, false, "%+"},
        {"colour terminal", true, true, "%+"},
        {"colour terminal, collector pattern", true, true, std::string(logging::kCollectorPattern)},
        {"pipe", false, false, "%+"},
        {"pipe, collector pattern", false, false, std::string(logging::kCollectorPattern)},
    };
    for (const SinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty = make_pty();
        Pipe pipe = make_pipe();
        ASSERT_GE(pty.terminal.get(), 0);
        ASSERT_GE(pipe.write.get(), 0);
        // A terminal case writes into the pty and reads from its master. A pipe case writes into
        // the pipe and reads its other end.
        const int out = c.terminal ? pty.terminal.get() : pipe.write.get();
        const int in = c.terminal ? pty.master.get() : pipe.read.get();
        // The last field is the journal flag, which is off for all of these cases.
        ConsoleSink sink(Console{out, c.terminal, c.colour, false});
        sink.set_pattern(c.pattern);

        std::string expected_all;
        for (const Message& m : kMessages) {
            const std::string expected = spdlog_colour_sink(m, c.colour, c.pattern);
            expected_all += expected;
            sink.log(message(m));
            // On a terminal each line must be readable in full right after it is logged. On a pipe
            // nothing may appear until the flush.
            if (c.terminal) {
                EXPECT_EQ(read_now(in, expected.size()), expected);
            } else {
                EXPECT_EQ(read_now(in), "") << "written before the flush: " << m.text;
            }
        }
        sink.flush();
        // A terminal has had every line already.
        EXPECT_EQ(read_now(in), c.terminal ? "" : expected_all);
    }
}

TEST(ConsoleSinkTest, AFullBufferIsWrittenEarlyInWholeLinesAndNothingIsLost) {
    Pipe pipe = make_pipe();
    ASSERT_GE(pipe.write.get(), 0);
    ConsoleSink sink(Console{pipe.write.get(), false, false, false});
    sink.set_pattern("%v");
    std::string sent;
    std::string received;
    std::vector<std::size_t> writes;
    // The loop logs until more than three buffers plus 1000 bytes have been sent. Line lengths
    // vary with i % 97, so the lines never divide the buffer evenly.
    for (int i = 0; sent.size() < 3 * logging::kConsoleBuffer + 1000; ++i) {
        const std::string line = "value " + std::to_string(i) + " " + std::string(i % 97, 'x');
        // The bytes logged but not yet read are the bytes the sink is still holding.
        const std::size_t gathered = sent.size() - received.size();
        sink.log(spdlog::details::log_msg("bacnet", spdlog::level::info, line));
        sent += line + "\n";
        const std::string chunk = read_now(pipe.read.get());
        if (chunk.empty()) {
            // When nothing came out, the sink kept the new line, so the held bytes plus this line
            // and its newline must still fit the buffer.
            EXPECT_LE(gathered + line.size() + 1, logging::kConsoleBuffer) << "kept past full";
            continue;
        }
        // Exactly what was gathered before this line, which would not have fitted.
        EXPECT_EQ(chunk.size(), gathered);
        EXPECT_GT(gathered + line.size() + 1, logging::kConsoleBuffer);
        EXPECT_EQ(chunk.back(), '\n');
        received += chunk;
        writes.push_back(chunk.size());
    }
    sink.flush();
    received += read_now(pipe.read.get());
    // Three early writes, then the flush writes the remainder. The concatenation must equal
    // everything sent, in order, so nothing is dropped or reordered.
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(received, sent);
}

TEST(ConsoleSinkTest, ConsoleKindIsFoundFromTheDescriptorAndJournalStream) {
    Pty pty = make_pty();
    Pipe pipe = make_pipe();
    Pipe other = make_pipe();
    ASSERT_GE(pty.terminal.get(), 0);
    // The value is the descriptor's device and inode as "dev:ino", the form that the journal
    // stream value is compared in.
    const auto stream_of = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    const std::string pipe_stream = stream_of(pipe.write.get());
    const std::string other_stream = stream_of(other.write.get());
    const std::string malformed = pipe_stream + "x";
    const std::string device_only = pipe_stream.substr(0, pipe_stream.find(':'));
    struct Case {
        const char* name;
        int fd;
        const char* journal_stream;
        bool terminal;
        bool journal;
    };
    // The console counts as journal only when the value names the descriptor's own stream and the
    // descriptor is not a terminal. Values that are malformed, partial or empty never match.
    const Case cases[] = {
        {"terminal", pty.terminal.get(), nullptr, true, false},
        {"pipe", pipe.write.get(), nullptr, false, false},
        {"journal", pipe.write.get(), pipe_stream.c_str(), false, true},
        // Inherited by a child whose own output goes elsewhere.
        {"another stream's journal", pipe.write.get(), other_stream.c_str(), false, false},
        {"terminal, another stream's journal", pty.terminal.get(), pipe_stream.c_str(), true,
         false},
        {"malformed", pipe.write.get(), malformed.c_str(), false, false},
        {"no inode", pipe.write.get(), device_only.c_str(), false, false},
        {"empty", pipe.write.get(), "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Console console = logging::detect_console(c.fd, c.journal_stream);
        EXPECT_EQ(console.fd, c.fd);
        EXPECT_EQ(console.terminal, c.terminal);
        EXPECT_EQ(console.journal, c.journal);
        // Colour is only asserted off for non-terminals. For a terminal it is left to
        // detect_console.
        if (!c.terminal) {
            EXPECT_FALSE(console.colour);
        }
    }
}

class ConsoleSetupTest : public ::testing::Test {
  protected:
    // Shutting spdlog down drops the registered loggers, so the next test's set-up can register
    // the same names again. The temporary directory holds each test's log files.
    void TearDown() override { spdlog::shutdown(); }
    test_support::TempDir dir;
};

TEST_F(ConsoleSetupTest, TheJournalTakesWarningsUpFromTheGatewayWhileTheFileKeepsEveryLine) {
    struct Case {
        const char* name;
        bool collector;
        bool journal;
        bool console_takes_info;
    };
    const Case cases[] = {
        {"gateway, pipe", false, false, true},
        {"gateway, journal", false, true, false},
        {"collector, pipe", true, false, true},
        // An operator runs the collector: its console keeps every line.
        {"collector, journal", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe = make_pipe();
        ASSERT_GE(pipe.write.get(), 0);
        const Console console{pipe.write.get(), false, false, c.journal};
        const fs::path log = dir.path() / (std::string(c.name) + ".log");
        std::vector<std::shared_ptr<spdlog::logger>> loggers;
        if (c.collector) {
            ASSERT_EQ(logging::setup_collector((dir.path() / "debug.log").string(), log.string(),
                                               console),
                      std::nullopt);
            loggers = {spdlog::get("all"), spdlog::get("console")};
        } else {
            ASSERT_EQ(logging::setup_gateway(log.string(), console), std::nullopt);
            loggers = {spdlog::get("main"), spdlog::get("bacnet"), spdlog::get("mqtt")};
        }
        for (std::size_t i = 0; i < kMessages.size(); ++i) {
            // The messages are spread round-robin over the set-up's loggers, so every logger
            // writes at least one line.
            loggers[i % loggers.size()]->log(kMessages[i].level, kMessages[i].text);
        }
        flush_all();

        std::istringstream file_lines(read_file(log));
        std::string expected_console;
        std::size_t in_file = 0;
        for (std::string line; std::getline(file_lines, line); ++in_file) {
            // A line counts as low by the level tag in the file's pattern. Info and debug lines
            // are dropped from the console only for the gateway on the journal.
            const bool low = line.find("[info]") != std::string::npos ||
                             line.find("[debug]") != std::string::npos;
            if (!low || c.console_takes_info) expected_console += line + "\n";
        }
        // The file keeps all five messages, debug included, whatever the console takes.
        EXPECT_EQ(in_file, kMessages.size());
        // The same bytes as in the file, for the lines the console takes.
        EXPECT_EQ(read_now(pipe.read.get()), expected_console);
        // Shutting down inside the loop lets the next case set up the same logger names.
        spdlog::shutdown();
    }
}

TEST_F(ConsoleSetupTest, GatheredLinesGoOutBeforeTheImageIsReplaced) {
    Pipe pipe = make_pipe();
    ASSERT_GE(pipe.write.get(), 0);
    const fs::path log = dir.path() / "quillon.log";
    ASSERT_EQ(logging::setup_gateway(log.string(), Console{pipe.write.get(), false, false, false}),
              std::nullopt);
    spdlog::get("config")->info("Перезапуск программы {0}", "/usr/bin/quillon");
    spdlog::get("bacnet")->info("logged during the pause");
    // After finish_compressions returns, both gathered lines must already be on the pipe. The
    // console must hold exactly the file's bytes, so nothing can remain in the console's buffer.
    logging::finish_compressions();
    const std::string console = read_now(pipe.read.get());
    EXPECT_NE(console.find("Перезапуск программы /usr/bin/quillon\n"), std::string::npos);
    EXPECT_NE(console.find("logged during the pause\n"), std::string::npos);
    EXPECT_EQ(read_file(log), console);
}

// The pipe is created before the fork, so the parent can read what the child's console wrote
// before it exited.
TEST_F(ConsoleSetupTest, GatheredLinesGoOutWhenTheCollectorExitsHoldingItsLogger) {
    Pipe pipe = make_pipe();
    ASSERT_GE(pipe.write.get(), 0);
    const std::string debug = (dir.path() / "debug.log").string();
    const std::string log = (dir.path() / "quillon.log").string();
    const int out = pipe.write.get();
    // The death test forks without exec, so the child writes into this pipe; it sets up its
    // own logging, so that the flusher thread its exit joins is its own.
    EXPECT_EXIT(
        {
            if (logging::setup_collector(debug, log, Console{out, false, false, false})) {
                // A failed set-up exits with 2, which fails the exit-code check instead of passing
                // unnoticed.
                std::exit(2);
            }
            const auto console = logging::get("console");
            console->error("datalink failed");
            std::exit(1);
        },
        ::testing::ExitedWithCode(1), "");
    // The logger name appears in the line through the collector's pattern. Finding it proves that
    // std::exit flushed the gathered line into the shared pipe.
    EXPECT_NE(read_now(pipe.read.get()).find("[console] datalink failed\n"), std::string::npos);
}

}  // namespace
