/*
 * Runs a private mosquitto broker for tests. The constructor claims a temporary directory and a
 * free loopback port. start() writes a configuration there through prepare(), spawns mosquitto
 * with its output in broker.log, and polls until the port accepts a TCP connection or the process
 * exits. stop() sends SIGTERM, then SIGKILL after a limit, and the destructor stops the broker
 * before removing the directory. Helpers find programs in four fixed directories and run openssl
 * to make two CAs and a server certificate signed by the first.
 */
#include "broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Passed to posix_spawn so the child inherits the test process's environment.
extern char** environ;

namespace quillon::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto start_limit = std::chrono::seconds(5);
constexpr auto stop_limit = std::chrono::seconds(5);
constexpr auto poll_step = std::chrono::milliseconds(10);

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Directories are tried in the listed order and the first executable match wins; an empty string
// means none was found, which callers test with empty().
std::string find_program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + name;
        if (executable(path.c_str())) return path;
    }
    return {};
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A successful connect is the readiness signal; the socket is closed at once, so the broker sees a
// connection open and close.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Starts a program with its standard output and error appended to `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    // The strings in argv outlive the spawn, so pointers into them stay valid; the trailing
    // nullptr ends the list posix_spawn expects.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened on `output` for appending and then duplicated onto 2, so stdout and
    // stderr share one file and successive runs add to it.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Descriptors of the test process (client sockets above all) stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a full path, as find_program gives; an
    // empty path makes the spawn fail and -1 is returned.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool run(const std::vector<std::string>& argv, const std::string& output) {
    const pid_t pid = spawn(argv, output);
    if (pid < 0) return false;
    int status = 0;
    // Retried only when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string user_name() {
    // getpwuid gives null when the effective uid has no passwd entry; "root" is written instead.
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back; 0 on
// any failure, which prepare() reports as no port.
int free_loopback_port() {
    // Ephemeral ports come and go; asking the kernel for one and letting it go again
    // leaves a small window, which the broker start reports if it is ever hit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool openssl_available() { return !find_program("openssl").empty(); }

std::string make_test_certificates(const std::string& dir) {
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) return "openssl is not installed";
    const std::string log = dir + "/openssl.log";
    // Each call describes a new P-256 EC key without a passphrase (-nodes) and a signing request
    // for `subject`.
    const auto key_and_request = [&](const std::string& name, const std::string& subject) {
        return std::vector<std::string>{openssl,
                                        "req",
                                        "-newkey",
                                        "ec",
                                        "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1",
                                        "-nodes",
                                        "-subj",
                                        subject,
                                        "-keyout",
                                        dir + "/" + name + ".key",
                                        "-out",
                                        dir + "/" + name + ".csr"};
    };
    const auto self_signed = [&](const std::string& name) {
        return std::vector<std::string>{openssl,
                                        "x509",
                                        "-req",
                                        "-in",
                                        dir + "/" + name + ".csr",
                                        "-signkey",
                                        dir + "/" + name + ".key",
                                        "-days",
                                        "1",
                                        "-out",
                                        dir + "/" + name + ".pem"};
    };
    { std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\n"; }
    // Order matters: each CA is self-signed from the key and request made just before it, and the
    // server certificate needs ca.pem and ca.key, so the CA steps come first; server.ext above
    // gives it its IP subject alternative name.
    const std::vector<std::vector<std::string>> steps = {
        key_and_request("ca", "/CN=quillon test CA"),
        self_signed("ca"),
        key_and_request("other-ca", "/CN=quillon other CA"),
        self_signed("other-ca"),
        key_and_request("server", "/CN=127.0.0.1"),
        {openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", dir + "/server.ext", "-out",
         dir + "/server.pem"},
    };
    std::error_code ec;
    // A failure here is not reported itself; it shows later as a failed copy or rehash.
    std::filesystem::create_directories(dir + "/ca.d", ec);
    for (const auto& step : steps) {
        if (!run(step, log)) {
            std::ifstream in(log);
            std::stringstream text;
            // Every step appends to the same log, so the message carries the output of all steps
            // so far.
            text << in.rdbuf();
            return "openssl failed: " + text.str();
        }
        // Only the step whose output is ca.pem matches, so ca.d is filled as soon as the CA
        // certificate exists.
        if (step.size() > 1 && step[1] == "x509" && step.back() == dir + "/ca.pem") {
            // A CA directory holds its certificates under their hash names.
            std::filesystem::copy_file(dir + "/ca.pem", dir + "/ca.d/ca.pem",
                                       std::filesystem::copy_options::overwrite_existing, ec);
            if (ec || !run({openssl, "rehash", dir + "/ca.d"}, log)) return "openssl rehash failed";
        }
    }
    return {};
}

bool Broker::available() {
    return !find_program("mosquitto").empty() && !find_program("mosquitto_passwd").empty();
}

Broker::Broker() : Broker(Options{}) {}

Broker::Broker(Options options) : options_(std::move(options)) {
    // mkdtemp rewrites the XXXXXX in place; on failure dir_ stays empty and prepare() reports it.
    char pattern[] = "/tmp/quillon-broker-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    port_ = free_loopback_port();
}

Broker::~Broker() {
    // The broker must be gone before remove_all, or it could still write its log or persistence
    // files into the directory.
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool Broker::prepare() {
    if (dir_.empty() || port_ == 0) {
        error_ = "no temporary directory or port";
        return false;
    }
    const std::string config = dir_ + "/mosquitto.conf";
    std::ofstream out(config, std::ios::trunc);
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        out << "listener " << port_ << " " << address << "\n";
        if (!options_.tls) break;
        out << "certfile " << options_.tls->cert_file << "\n"
            << "keyfile " << options_.tls->key_file << "\n";
    }
    if (options_.persistent) {
        // The trailing slash puts mosquitto's persistence file inside dir_, so it is removed with
        // the directory.
        out << "persistence true\npersistence_location " << dir_ << "/\n";
    } else {
        out << "persistence false\n";
    }
    out << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        // Running as root, mosquitto would otherwise drop to its own user and lose
        // access to the files here.
        << "user " << user_name() << "\n";
    if (options_.username.empty()) {
        out << "allow_anonymous true\n";
    } else {
        const std::string passwords = dir_ + "/passwords";
        // -c creates the password file anew on every prepare, holding only this one user; the
        // tool's output goes to passwd.log.
        if (!run({find_program("mosquitto_passwd"), "-b", "-c", passwords, options_.username,
                  options_.password},
                 dir_ + "/passwd.log")) {
            error_ = "mosquitto_passwd failed";
            return false;
        }
        out << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    return static_cast<bool>(out.flush());
}

bool Broker::start() {
    // After stop(), start() rewrites the configuration but keeps the port and directory, so a
    // persistent broker finds its retained messages again.
    if (running()) return true;
    if (!prepare()) return false;
    pid_ = spawn({find_program("mosquitto"), "-c", dir_ + "/mosquitto.conf"}, dir_ + "/broker.log");
    if (pid_ < 0) {
        error_ = "cannot start mosquitto";
        return false;
    }
    const auto deadline = Clock::now() + start_limit;
    while (Clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the pid comes back only if mosquitto has already exited, e.g. on a bad
        // configuration or a taken port; it is reaped here, so pid_ is cleared without stop().
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "mosquitto exited: " + log();
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(poll_step);
    }
    // The process that never listened is killed before its log is read into the error.
    stop();
    error_ = "mosquitto did not come up: " + log();
    return false;
}

void Broker::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + stop_limit;
    int status = 0;
    // 0 means the child still runs; its pid or -1 both end the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(poll_step);
    }
    // Reset on every path, so running() turns false and a later start() spawns a new process.
    pid_ = -1;
}

std::string Broker::log() const {
    // The whole log as it stands at the call; a missing file gives an empty string.
    std::ifstream in(dir_ + "/broker.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillon::testing
