// The worker process of the converter: how the gateway starts one, talks to it and ends
// it, and the worker's own side, entered before main.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "converter/converter.hpp"
#include "converter/heap.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace converter {

namespace {

using Clock = std::chrono::steady_clock;

// A worker is this program's own image executed anew with this variable in its
// environment (the parent's process id): the pre-main entry below recognises it before
// anything of the program runs. The worker's end of its socket is always this descriptor.
constexpr const char* worker_marker = "QUILLON_CONVERTER_WORKER";
constexpr int worker_fd = 3;
// What workers call themselves (a process name holds 15 bytes), so that a gateway that
// re-executed itself can tell its predecessor's workers among its children.
constexpr char worker_name[] = "quillon-convert";
static_assert(sizeof worker_name <= 16);
// The byte a new worker sends once its first heap is made; how long that may take.
constexpr char ready_byte = 'R';
constexpr std::chrono::seconds start_limit{10};
// A worker left with a conversion that nobody ends (its parent stopped, not dead) ends
// itself this long after the conversion's time limit.
constexpr std::chrono::seconds unattended_limit{2};
// Texts larger than this on the wire are a broken peer, not a request.
constexpr std::uint64_t wire_text_limit = std::uint64_t{1} << 30;

// One request: this header, then the value text and the script text.
struct RequestHeader {
    std::uint64_t value_size;
    std::uint64_t script_size;
    std::uint64_t memory_limit;
    std::int64_t time_limit_ms;
};

// One reply: this header, then the payload or the error text.
struct ReplyHeader {
    std::uint64_t size;
    std::uint64_t failed;
};

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// ---- The gateway's side: every wait ends at the conversion's deadline.

enum class Exchange { done, overrun, broken };

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Ready or hung up: the call that follows tells which.
Exchange wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd watched{fd, events, 0};
        const int n = ::poll(&watched, 1, milliseconds_until(deadline));
        if (n > 0) return Exchange::done;
        if (n == 0) return Exchange::overrun;
        if (errno != EINTR) return Exchange::broken;
    }
}

// Each call is tried first and waited for only when it would block: the socket has room
// for a request, and most replies come within the wait of one poll.
Exchange send_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return Exchange::broken;
            if (const Exchange ready = wait_for(fd, POLLOUT, deadline); ready != Exchange::done) {
                return ready;
            }
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return Exchange::done;
}

// Reads at least `size` bytes and at most `capacity`; returns how many in `got`.
Exchange receive_at_least(int fd, char* data, std::size_t size, std::size_t capacity,
                          std::size_t& got, Clock::time_point deadline) {
    got = 0;
    while (got < size) {
        if (const Exchange ready = wait_for(fd, POLLIN, deadline); ready != Exchange::done) {
            return ready;
        }
        const ssize_t n = ::recv(fd, data + got, capacity - got, MSG_DONTWAIT);
        if (n == 0) return Exchange::broken;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return Exchange::broken;
        }
        got += static_cast<std::size_t>(n);
    }
    return Exchange::done;
}

Exchange receive_all(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    return receive_at_least(fd, data, size, size, got, deadline);
}

// ---- The worker's side: blocking, and any failure of its socket ends the worker.

bool read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The reply's header and text in one call when the socket takes them.
bool write_reply(int fd, const ReplyHeader& header, const std::string& text) {
    iovec parts[2] = {{const_cast<ReplyHeader*>(&header), sizeof header},
                      {const_cast<char*>(text.data()), text.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = 0;
    do {
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    const auto sent = static_cast<std::size_t>(n);
    if (sent < sizeof header) {
        return write_exact(fd, reinterpret_cast<const char*>(&header) + sent,
                           sizeof header - sent) &&
               write_exact(fd, text.data(), text.size());
    }
    return write_exact(fd, text.data() + (sent - sizeof header),
                       text.size() - (sent - sizeof header));
}

void arm_backstop(std::chrono::milliseconds after) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(after).count();
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// One heap is made ahead, while the worker waits for the next request: a conversion
// pays for its own script only, and the spent heap is torn down after the reply.
[[noreturn]] void serve(int fd) {
    // An overrun the gateway does not end is ended by the default action of SIGALRM.
    ::signal(SIGALRM, SIG_DFL);
    std::optional<detail::FreshHeap> heap;
    heap.emplace();
    if (!write_exact(fd, &ready_byte, 1)) ::_exit(0);
    std::string texts;
    for (;;) {
        RequestHeader request{};
        if (!read_exact(fd, reinterpret_cast<char*>(&request), sizeof request)) ::_exit(0);
        if (request.value_size > wire_text_limit || request.script_size > wire_text_limit ||
            request.time_limit_ms < 0) {
            ::_exit(1);
        }
        texts.resize(request.value_size + request.script_size);
        if (!read_exact(fd, texts.data(), texts.size())) ::_exit(0);
        const std::string_view value(texts.data(), request.value_size);
        const std::string_view script(texts.data() + request.value_size, request.script_size);
        const std::chrono::milliseconds time_limit{request.time_limit_ms};
        arm_backstop(time_limit + conversion_grace + unattended_limit);
        const Conversion result =
            heap->run(value, script, time_limit, static_cast<std::size_t>(request.memory_limit));
        arm_backstop(std::chrono::milliseconds{0});
        const std::string& text = result.ok() ? result.payload : result.error;
        if (!write_reply(fd, ReplyHeader{text.size(), result.ok() ? 0U : 1U}, text)) ::_exit(0);
        heap.reset();
        heap.emplace();
    }
}

// A line of /proc/<pid>/stat: "pid (name) state ppid ...". The name may hold anything,
// parentheses included, so it ends at the last one.
bool read_child_status(pid_t pid, std::string& name, pid_t& parent) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char buffer[512];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    const std::string_view line(buffer, static_cast<std::size_t>(n));
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 4 >= line.size()) {
        return false;
    }
    name.assign(line.substr(open + 1, close - open - 1));
    // After ") " come the state letter and a space.
    parent = static_cast<pid_t>(std::strtol(buffer + close + 4, nullptr, 10));
    return true;
}

// A process that re-executed itself keeps its children: its predecessor's workers,
// ended by then or about to be, would stay in the process table for ever. A program that
// has just started has no children of its own yet, so a worker among them is one of
// those: end it for certain and reap it.
void reap_inherited_workers() {
    siginfo_t info{};
    // The rule: no children at all.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return;
    const pid_t self = ::getpid();
    std::vector<pid_t> workers;
    while (const dirent* entry = ::readdir(proc.get())) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        std::string name;
        pid_t parent = 0;
        if (pid > 0 && read_child_status(pid, name, parent) && parent == self &&
            name == worker_name) {
            workers.push_back(pid);
        }
    }
    for (const pid_t pid : workers) {
        ::kill(pid, SIGKILL);
        reap(pid);
    }
}

// Runs before every static constructor of the program: a worker never starts any of the
// program's machinery, and every program that converts (the gateway, the tests) serves
// as its own worker without a word in its main.
[[gnu::constructor(101)]] void enter_as_worker() {
    const char* marker = std::getenv(worker_marker);
    if (marker == nullptr) {
        reap_inherited_workers();
        return;
    }
    const pid_t parent = static_cast<pid_t>(std::strtol(marker, nullptr, 10));
    ::unsetenv(worker_marker);
    // Set by someone else, without the socket: not a worker after all.
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(worker_fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return;
    }
    ::prctl(PR_SET_NAME, worker_name);
    // The parent may have gone before the death signal was asked for (or even before the
    // look above): then this worker has no one to serve, and never runs the program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    serve(worker_fd);
}

}  // namespace

class Runner::Worker {
  public:
    Worker(pid_t pid, support::UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
    // Idle or not, the worker is ended for certain and reaped.
    ~Worker() {
        ::kill(pid_, SIGKILL);
        reap(pid_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    static std::unique_ptr<Worker> start();

    pid_t pid() const { return pid_; }

    // Sends one request and reads its reply into `result`, all before `deadline`.
    Exchange exchange(const std::string& request, Clock::time_point deadline,
                      std::size_t reply_limit, Conversion& result) {
        const int fd = socket_.get();
        if (const Exchange sent = send_all(fd, request.data(), request.size(), deadline);
            sent != Exchange::done) {
            return sent;
        }
        // The header and, mostly, the whole text come in one receive.
        char first[4096];
        std::size_t got = 0;
        if (const Exchange header =
                receive_at_least(fd, first, sizeof(ReplyHeader), sizeof first, got, deadline);
            header != Exchange::done) {
            return header;
        }
        ReplyHeader reply{};
        std::memcpy(&reply, first, sizeof reply);
        const std::size_t early = got - sizeof reply;
        if (reply.size > reply_limit || reply.size < early) return Exchange::broken;
        std::string text(static_cast<std::size_t>(reply.size), '\0');
        std::memcpy(text.data(), first + sizeof reply, early);
        if (const Exchange rest =
                receive_all(fd, text.data() + early, text.size() - early, deadline);
            rest != Exchange::done) {
            return rest;
        }
        if (reply.failed != 0) {
            result = Conversion{{}, std::move(text)};
        } else {
            result = Conversion{std::move(text), {}};
        }
        return Exchange::done;
    }

  private:
    pid_t pid_;
    support::UniqueFd socket_;
};

std::unique_ptr<Runner::Worker> Runner::Worker::start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    support::UniqueFd ours(pair[0]);
    support::UniqueFd theirs(pair[1]);

    const std::string prefix = std::string(worker_marker) + "=";
    std::string marker = prefix + std::to_string(::getpid());
    std::vector<char*> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) env.push_back(*entry);
    }
    env.push_back(marker.data());
    env.push_back(nullptr);

    // The worker gets its socket, /dev/null for input and the gateway's outputs (for the
    // sanitizers' reports), nothing else; signals as a new program has them.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), worker_fd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, worker_fd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[sizeof worker_name];
    std::memcpy(name, worker_name, sizeof worker_name);
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return nullptr;
    theirs.reset();

    auto worker = std::make_unique<Worker>(pid, std::move(ours));
    char ready = 0;
    if (receive_all(worker->socket_.get(), &ready, 1, Clock::now() + start_limit) !=
            Exchange::done ||
        ready != ready_byte) {
        return nullptr;
    }
    return worker;
}

Runner::Runner() = default;
Runner::~Runner() = default;

pid_t Runner::worker() const {
    const std::lock_guard lock(mutex_);
    return worker_ ? worker_->pid() : 0;
}

Conversion Runner::convert(std::string_view value_text, std::string_view script,
                           std::chrono::milliseconds time_limit, std::size_t memory_limit) {
    const RequestHeader header{value_text.size(), script.size(), memory_limit,
                               static_cast<std::int64_t>(time_limit.count())};
    std::string request(sizeof header + value_text.size() + script.size(), '\0');
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + sizeof header, value_text.data(), value_text.size());
    std::memcpy(request.data() + sizeof header + value_text.size(), script.data(), script.size());
    // A payload is a string of the script's heap: it fits the heap's bound.
    const std::size_t reply_limit = memory_limit + 4096;

    const std::lock_guard lock(mutex_);
    for (bool retried = false;; retried = true) {
        bool fresh = false;
        if (!worker_) {
            worker_ = Worker::start();
            if (!worker_) return Conversion{{}, std::string(heap_failure_text)};
            fresh = true;
        }
        Conversion result;
        const Exchange outcome = worker_->exchange(
            request, Clock::now() + time_limit + conversion_grace, reply_limit, result);
        if (outcome == Exchange::done) return result;
        worker_.reset();
        if (outcome == Exchange::overrun) return Conversion{std::string(timeout_text), {}};
        // A worker can be gone before the request reached it: ended from outside, or with
        // the thread that started it (the death signal follows that thread). One new
        // worker gets the request again; when that one fails too, it is the script.
        if (fresh || retried) return Conversion{{}, std::string(heap_failure_text)};
    }
}

}  // namespace converter
