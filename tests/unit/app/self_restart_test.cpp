// The self-restart with its system calls made to fail: which path it runs after the
// executable was replaced, and how a failed execv ends the process.
#include "app/self_restart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "unit/cache/support.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Thrown by FakeCalls::exit, so that restart_self, which may not go on after calling exit, hands
// control back to the test together with the status it asked for.
struct Exited {
    int status;
};

// Replaces the system calls restart_self makes. readlink answers from `link`, exists answers from
// `files`, and execv always fails with exec_errno. Each call is recorded for the checks after the
// run.
class FakeCalls : public app::RestartCalls {
  public:
    std::optional<std::string> link;  // nullopt: readlink fails
    std::set<std::string> files;
    int exec_errno = ENOENT;
    std::vector<std::string> link_read;
    std::vector<std::string> executed;  // path, then the arguments
    int exec_calls = 0;

    ssize_t readlink(const char* path, char* buffer, std::size_t size) override {
        link_read.push_back(path);
        // With no link, this fails the way readlink does. The comma expression sets errno to
        // EACCES and then returns -1.
        if (!link) return errno = EACCES, -1;
        // Copies at most `size` bytes and adds no terminating zero, as readlink does, so the
        // caller must go by the returned length.
        const std::size_t n = std::min(size, link->size());
        std::memcpy(buffer, link->data(), n);
        return static_cast<ssize_t>(n);
    }
    bool exists(const char* path) override { return files.count(path) != 0; }
    int execv(const char* path, char* const argv[]) override {
        ++exec_calls;
        // assign drops anything recorded earlier, so `executed` holds only the last call's path
        // and its arguments.
        executed.assign({path});
        for (char* const* a = argv; *a != nullptr; ++a) executed.push_back(*a);
        errno = exec_errno;
        return -1;
    }
    // Throwing keeps the [[noreturn]] promise without ending the test process itself.
    [[noreturn]] void exit(int status) override { throw Exited{status}; }
};

TEST(SelfRestart, TheExecutableNowAtThePathRunsAndAFailedExecvEndsTheProcess) {
    struct Case {
        const char* what;
        std::optional<std::string> link;
        std::set<std::string> files;
        int exec_errno;
        std::string executed;
        std::string reason;
    };
    // The cases set which path execv gets. When the link ends in " (deleted)" and a file exists at
    // the path without that suffix, the suffix is dropped. When no file exists there, or a file is
    // literally named with the suffix, the link is used as read. When readlink fails, execv gets
    // an empty path.
    const Case cases[] = {
        {"replaced by an upgrade: the new file",
         "/opt/q/quillon (deleted)",
         {"/opt/q/quillon"},
         ENOEXEC,
         "/opt/q/quillon",
         "Exec format error"},
        {"deleted and not replaced",
         "/opt/q/quillon (deleted)",
         {},
         ENOENT,
         "/opt/q/quillon (deleted)",
         "No such file or directory"},
        {"a file that is called so",
         "/opt/q/x (deleted)",
         {"/opt/q/x (deleted)", "/opt/q/x"},
         EACCES,
         "/opt/q/x (deleted)",
         "Permission denied"},
        {"in place",
         "/usr/bin/quillon",
         {"/usr/bin/quillon"},
         E2BIG,
         "/usr/bin/quillon",
         "Argument list too long"},
        {"the link cannot be read", std::nullopt, {}, ENOENT, "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::RecordedLogger log("config");
        FakeCalls calls;
        calls.link = c.link;
        calls.files = c.files;
        calls.exec_errno = c.exec_errno;
        std::string arg0 = "quillon", arg1 = "-c", arg2 = "/etc/q.json";
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

        std::optional<int> status;
        try {
            // FakeCalls::exit throws Exited, which is caught below. If restart_self returned
            // instead, `status` would stay nullopt and the check after it would fail.
            app::restart_self(argv, calls, 0ms);
        } catch (const Exited& e) {
            status = e.status;
        }
        EXPECT_EQ(status, 1) << "a failed execv must end the process with a failure";
        // Exactly one link is read, and it is this process's own /proc/<pid>/exe.
        EXPECT_THAT(calls.link_read, ElementsAre("/proc/" + std::to_string(::getpid()) + "/exe"));
        EXPECT_EQ(calls.exec_calls, 1);
        EXPECT_THAT(calls.executed, ElementsAre(c.executed, "quillon", "-c", "/etc/q.json"));
        // The logger on "config" records level and text. The error line ends with the reason text
        // for exec_errno, for example "Exec format error" for ENOEXEC.
        EXPECT_THAT(log.take(), ElementsAre("info Перезапуск программы " + c.executed,
                                            "error Не удалось перезапустить программу " +
                                                c.executed + ": " + c.reason));
    }
}

// Runs on the real system with no fakes. The link of the running test binary must carry no deleted
// suffix and must end in the test program's name.
TEST(SelfRestart, TheRealLinkNamesThisTestProgram) {
    const std::string path = app::self_exe_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.find(" (deleted)"), std::string::npos);
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "self_restart_test");
}

}  // namespace
