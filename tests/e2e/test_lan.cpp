/*
 * Provides the machinery of the end-to-end tests: child processes with captured output, a LAN of
 * network namespaces built by shell scripts, a device simulator, a packet capture, an MQTT broker,
 * subscriber and publisher, and the gateway in its own mount namespace. Process underlies all of
 * them: each child gets its own process group, and a reader thread splits its merged stdout and
 * stderr into lines that waiters receive through a mutex and condition variable. The other helpers
 * wrap Process in "ip netns exec" into a namespace the Lan names. A Lan must exist first, because
 * both its namespace prefix and the scratch directory are keyed on this process's pid.
 */
#include "test_lan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

// The parent's environment, copied into every child before extra_env overrides it.
extern char** environ;

namespace testlan {

namespace {

// Namespaces of every LAN start with this; the owner's pid follows.
constexpr const char* kPrefixBase = "qlt";

// True when stat succeeds; it serves for files and, through /proc/<pid>, for checking that a
// process is alive.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string sim_dir() { return source_dir() + "/tests/sim"; }

}  // namespace

// QUILLON_SOURCE_DIR must be defined when this file is compiled.
std::string source_dir() { return QUILLON_SOURCE_DIR; }

// A mkdir that fails because the directory already exists is ignored, so every call returns the
// same path.
std::string scratch_dir() {
    // Made again on every call: a LAN that went away took the directory with it.
    const std::string dir = "/tmp/quillon-e2e-" + std::to_string(getpid());
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

// --- processes -----------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& extra_env) {
    // The pipes are close-on-exec so their parent ends never leak into later children; the dup2
    // copies made in the child do not carry the flag.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout and stderr share one pipe, so lines_ holds them interleaved in the order the child
    // wrote them.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // Only the three standard descriptors reach the child: whatever the test runner leaked
    // into this process stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a kill reaches whatever the command starts in turn.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id, which lets kill(-pid_) reach the whole group.
    posix_spawnattr_setpgroup(&attr, 0);

    // Entries whose name appears in extra_env are dropped and appended again with the new value,
    // so each name occurs once; with PATH in environ and {"PATH", "/x"} passed, the child sees
    // only PATH=/x.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (extra_env.count(name) == 0) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
    // envp and cargs point into env_strings and args, so those vectors must stay alive until
    // posix_spawnp returns; argv is copied because data() on a const string is not writable.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    pid_t pid;
    // posix_spawnp looks cargs[0] up in PATH; a nonzero rc means nothing was started and both
    // pipes are closed.
    const int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copy of out[1], or the reader would never see end of file after the
    // child exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    pid_ = pid;
    stdin_ = in[1];
    const int read_fd = out[0];
    // Reads until end of file or an error, retrying EINTR; complete lines go to lines_ under the
    // lock, and a trailing fragment without a newline becomes the last line, so "ab\ncd" followed
    // by end of file yields "ab" and "cd".
    reader_ = std::thread([this, read_fd] {
        std::string partial;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(read_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            std::lock_guard<std::mutex> lock(mutex_);
            while ((nl = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!partial.empty()) lines_.push_back(partial);
        changed_.notify_all();
        close(read_fd);
    });
}

// SIGTERM goes to the whole group, SIGKILL follows after three seconds, and the reader is joined
// only after stdin is closed.
Process::~Process() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        if (wait(3s) < 0 && pid_ > 0) kill();
    }
    if (stdin_ >= 0) close(stdin_);
    if (reader_.joinable()) reader_.join();
}

// A short write counts as failure, as does a child whose start failed.
bool Process::write_line(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string text = line + "\n";
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Scans every line since the child started, not only new ones, so a line that arrived before the
// call matches at once; checked keeps each line from being tested twice.
bool Process::wait_for_line(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (; checked < lines_.size(); ++checked) {
            if (pred(lines_[checked])) return true;
        }
        // On timeout one last scan takes lines appended just before the deadline; spurious wakeups
        // only loop.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < lines_.size(); ++checked) {
                if (pred(lines_[checked])) return true;
            }
            return false;
        }
    }
}

std::vector<std::string> Process::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// A start index at or beyond the end gives an empty vector.
std::vector<std::string> Process::lines_from(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= lines_.size()) return {};
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from),
                                    lines_.end());
}

// Polls waitpid every 10 ms. It returns -1 both on timeout and after death by a signal, so callers
// check running() to tell the two apart; after reaping, the reader is joined, so lines() is
// complete.
int Process::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // waitpid failing, for example because the child was already reaped, ends the wait with
        // the stored status.
        if (r < 0) {
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
}

void Process::signal(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
}

// Blocks in waitpid until the group is gone, then joins the reader so all output is kept.
void Process::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = -1;
    if (reader_.joinable()) reader_.join();
}

// Output lines are joined with newlines; -1 means the command could not start, ran past limit and
// was killed, or died from a signal.
int run(const std::vector<std::string>& argv, std::string* output,
        std::chrono::milliseconds limit) {
    Process p(argv);
    if (!p.running()) {
        if (output) *output = "cannot start " + argv.at(0);
        return -1;
    }
    int status = p.wait(limit);
    if (status < 0 && p.running()) p.kill();
    if (output) {
        output->clear();
        for (const auto& l : p.lines()) *output += l + "\n";
    }
    return status;
}

// --- prerequisites ---------------------------------------------------------------------------

std::string missing_prerequisites() {
    // An empty string means every check passed; the last check really creates and deletes a
    // namespace, named with the same prefix and pid that remove_stale recognises.
    if (geteuid() != 0) return "needs root (network namespaces)";
    std::string out;
    if (run({"ip", "netns", "list"}, &out, 10s) != 0)
        return "needs iproute2 with 'ip netns': " + out;
    if (run({"node", "--version"}, &out, 10s) != 0) return "needs node (the device simulator)";
    if (!exists(sim_dir() + "/node_modules/@bacnet-js/client")) {
        return "needs the simulator's packages: run scripts/install-deps.sh (npm ci in tests/sim)";
    }
    const std::string probe = std::string(kPrefixBase) + std::to_string(getpid()) + "Probe";
    if (run({"ip", "netns", "add", probe}, &out, 10s) != 0)
        return "cannot create network namespaces: " + out;
    run({"ip", "netns", "del", probe}, nullptr, 10s);
    return {};
}

std::string missing_tshark() {
    std::string out;
    if (run({"tshark", "--version"}, &out, 20s) != 0) return "needs tshark";
    return {};
}

// --- the LAN ----------------------------------------------------------------------------------

void Lan::remove_stale(const std::string& base) {
    // A namespace name is taken as base, then the owner's pid in digits, then anything; when
    // /proc/<pid> is gone, that owner's LAN and probe namespace are torn down, so qlt4242x with no
    // process 4242 runs netns-down.sh for qlt4242. An owner with several namespaces is listed once
    // per namespace.
    DIR* dir = opendir("/var/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(base, 0) != 0) continue;
        std::size_t i = base.size();
        std::string digits;
        while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])))
            digits += name[i++];
        if (digits.empty()) continue;
        if (exists("/proc/" + digits)) continue;  // its owner still runs
        stale.push_back(base + digits);
    }
    closedir(dir);
    for (const auto& prefix : stale) {
        run({"bash", sim_dir() + "/netns-down.sh", prefix}, nullptr, 30s);
        run({"ip", "netns", "del", prefix + "Probe"}, nullptr, 10s);
    }
}

// Leftovers under this pid are torn down first, since a dead process may have used the same pid; a
// failed netns-up.sh leaves the reason in error_ and removes any half-built namespaces.
Lan::Lan() : prefix_(std::string(kPrefixBase) + std::to_string(getpid())) {
    remove_stale(kPrefixBase);
    run({"bash", sim_dir() + "/netns-down.sh", prefix_}, nullptr, 30s);
    std::string out;
    if (run({"bash", sim_dir() + "/netns-up.sh", prefix_}, &out, 60s) != 0) {
        error_ = "netns-up.sh failed: " + out;
        run({"bash", sim_dir() + "/netns-down.sh", prefix_}, nullptr, 30s);
    }
}

// Removing the scratch directory is why scratch_dir creates it again on every call.
Lan::~Lan() {
    run({"bash", sim_dir() + "/netns-down.sh", prefix_}, nullptr, 30s);
    run({"rm", "-rf", scratch_dir()}, nullptr, 30s);
}

// Only the calling thread changes namespace, so the per-thread path from gettid is kept for the
// way back.
InNamespace::InNamespace(const std::string& ns) {
    const std::string self = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/ns/net";
    original_ = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ >= 0 && target >= 0) ok_ = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

// Switches back only when the switch itself succeeded.
InNamespace::~InNamespace() {
    if (ok_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
}

// --- simulator ----------------------------------------------------------------------------------

nlohmann::json Simulator::load_config(const std::string& file_in_sim_dir) {
    // Parsing without exceptions yields a discarded value for a missing or malformed file rather
    // than throwing.
    std::ifstream in(sim_dir() + "/" + file_in_sim_dir);
    return nlohmann::json::parse(in, nullptr, false);
}

// The static counter gives each simulator config file in this process its own name.
Simulator::Simulator(const Lan& lan, char ns, const nlohmann::json& config) {
    static int counter = 0;
    const std::string path = scratch_dir() + "/sim-" + std::to_string(++counter) + ".json";
    std::ofstream(path) << config.dump(2);
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "ip", "netns", "exec", lan.sim(ns), "node", sim_dir() + "/bacsim.js", path});
    // One listening event is expected per device, one more for a broadcastListener and one per
    // router; a single device alone gives 1.
    std::size_t expected = config.value("devices", nlohmann::json::array()).size();
    if (config.contains("broadcastListener")) ++expected;
    if (config.contains("routers")) expected += config["routers"].size();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (process_->running() && std::chrono::steady_clock::now() < deadline) {
        if (events("listening").size() >= expected) {
            ready_ = true;
            break;
        }
        // This serves only as a short pause: its result is ignored and the event count decides
        // readiness.
        process_->wait_for_line(
            [](const std::string& l) { return l.find("listening") != std::string::npos; }, 100ms);
    }
}

// Success means one more ok event than before the write, within five seconds.
bool Simulator::command(const nlohmann::json& cmd) {
    const std::size_t before = events("ok").size();
    if (!process_->write_line(cmd.dump())) return false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (events("ok").size() > before) return true;
        process_->wait_for_line(
            [](const std::string& l) { return l.find("\"ok\"") != std::string::npos; }, 50ms);
    }
    return false;
}

// Every output line is parsed again on each call; lines that are not JSON objects, such as stderr
// text, are dropped.
std::vector<nlohmann::json> Simulator::events() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : process_->lines()) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

// Keeps events whose "ev" equals name and which hold every key of match with an equal value; a
// match that is not an object filters nothing.
std::vector<nlohmann::json> Simulator::events(const std::string& name,
                                              const nlohmann::json& match) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
        if (e.value("ev", "") != name) continue;
        bool all = true;
        if (match.is_object()) {
            for (const auto& [k, v] : match.items()) all = all && e.contains(k) && e[k] == v;
        }
        if (all) out.push_back(e);
    }
    return out;
}

bool Simulator::wait_event(const std::string& name, const nlohmann::json& match,
                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (!events(name, match).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // With a predicate that is always false this is a 20 ms pause.
        process_->wait_for_line([](const std::string&) { return false; }, 20ms);
    }
}

// --- capture
// ---------------------------------------------------------------------------------------

Capture::Capture(const Lan& lan)
    : path_(scratch_dir() + "/capture-" + std::to_string(getpid()) + ".pcap") {
    // Captures in the bridge namespace on br0, only UDP ports 47808 and 47809, straight to a pcap
    // file.
    tshark_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", lan.bridge(), "tshark", "-q", "-i", "br0",
                                 "-f", "udp portrange 47808-47809", "-w", path_});
    started_ = tshark_->wait_for_line(
        [](const std::string& l) { return l.find("Capturing on") != std::string::npos; }, 20s);
}

Capture::~Capture() { stop(); }

// Can be called more than once: after the reset, the tshark_ check skips the shutdown.
std::string Capture::stop() {
    if (tshark_ && tshark_->running()) {
        std::this_thread::sleep_for(300ms);  // let the last packets reach the file
        tshark_->signal(SIGINT);             // tshark closes its capture file cleanly on SIGINT
        if (tshark_->wait(10s) < 0 && tshark_->running()) tshark_->kill();
    }
    tshark_.reset();
    return path_;
}

// Stops the capture first, so no later packets are recorded; each non-empty output line except the
// "Running as user" notice counts as one matching packet, and -1 means tshark failed.
int Capture::count(const std::string& display_filter) {
    stop();
    std::string out;
    if (run({"tshark", "-r", path_, "-Y", display_filter}, &out, 60s) != 0) return -1;
    int n = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Running as user") != std::string::npos || line.empty()) continue;
        ++n;
    }
    return n;
}

// The text is returned even when tshark fails.
std::string Capture::decode() {
    stop();
    std::string out;
    run({"tshark", "-r", path_, "-V"}, &out, 60s);
    return out;
}

// --- MQTT ----------------------------------------------------------------------------------------

Broker::Broker(const Lan& lan, int port)
    : ns_(lan.client()),
      port_(port),
      config_(scratch_dir() + "/mosquitto-" + std::to_string(port) + ".conf") {
    // The broker listens only on loopback inside the client namespace, and without persistence
    // each start begins with no retained state.
    std::ofstream(config_) << "listener " << port_ << " 127.0.0.1\n"
                           << "allow_anonymous true\n"
                           << "persistence false\n";
    start();
}

// The broker is killed outright rather than asked to stop.
void Broker::stop() {
    if (process_) process_->kill();
    process_.reset();
    ready_ = false;
}

// Any earlier broker is killed first; ready only when a line containing " running" appears within
// ten seconds.
bool Broker::start() {
    stop();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "mosquitto", "-c", config_});
    ready_ = process_->running() &&
             process_->wait_for_line(
                 [](const std::string& l) { return l.find(" running") != std::string::npos; }, 10s);
    return ready_;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "topic hex-of-payload" as printed with -F '%t %x'; false for any other line (errors).
bool parse_message_line(const std::string& line, MqttMessage& out) {
    // Splits at the last space because the hex payload has none while a topic may; a space at
    // position 0 means an empty topic and is refused, and "a/b 3332" gives topic "a/b" with
    // payload "32".
    const auto space = line.rfind(' ');
    if (space == std::string::npos || space == 0) return false;
    const std::string hex = line.substr(space + 1);
    if (hex.size() % 2 != 0) return false;
    std::string payload;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        payload += static_cast<char>(hi * 16 + lo);
    }
    out.topic = line.substr(0, space);
    out.payload = std::move(payload);
    return true;
}

}  // namespace

// The probe topic is the filter up to its first '#', ending in a slash, plus "_probe":
// "/devices/soak3003/controls/p333/#" gives "/devices/soak3003/controls/p333/_probe". The probe is
// published every 300 ms until the subscriber echoes it, which proves the subscription is live.
MqttSubscriber::MqttSubscriber(const Lan& lan, int port, const std::string& filter) {
    const std::string root = filter.substr(0, filter.find('#'));
    probe_topic_ = (root.empty() || root.back() != '/' ? root + "/" : root) + "_probe";
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "ip", "netns", "exec", lan.client(), "mosquitto_sub", "-h", "127.0.0.1", "-p",
        std::to_string(port), "-t", filter, "-F", "%t %x"});
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    const std::string probe_line = probe_topic_ + " ";
    while (process_->running() && std::chrono::steady_clock::now() < deadline) {
        mqtt_publish(lan, probe_topic_, "probe", port);
        if (process_->wait_for_line(
                [&](const std::string& l) { return l.rfind(probe_line, 0) == 0; }, 300ms)) {
            ready_ = true;
            break;
        }
    }
}

// lines_seen_ counts raw lines, unparsed ones and probes included, while parsed_ holds only real
// messages; both change inside const methods.
void MqttSubscriber::take_new_lines() const {
    // Each line is parsed once: a flood of large payloads (hex on the line) would otherwise
    // be copied and decoded again by every wait.
    const std::lock_guard lock(parsed_mutex_);
    for (const auto& line : process_->lines_from(lines_seen_)) {
        ++lines_seen_;
        MqttMessage m;
        if (parse_message_line(line, m) && m.topic != probe_topic_) parsed_.push_back(std::move(m));
    }
}

std::vector<MqttMessage> MqttSubscriber::messages() const {
    take_new_lines();
    const std::lock_guard lock(parsed_mutex_);
    return parsed_;
}

// The value serves as a from mark for payloads and wait_for, which index parsed_ the same way.
std::size_t MqttSubscriber::count() const {
    take_new_lines();
    const std::lock_guard lock(parsed_mutex_);
    return parsed_.size();
}

std::vector<std::string> MqttSubscriber::payloads(const std::string& topic,
                                                  std::size_t from) const {
    take_new_lines();
    const std::lock_guard lock(parsed_mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < parsed_.size(); ++i) {
        if (parsed_[i].topic == topic) out.push_back(parsed_[i].payload);
    }
    return out;
}

// Each pass tests every payload on the topic from index from onward, then pauses 20 ms until
// limit.
bool MqttSubscriber::wait_for(const std::string& topic,
                              const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds limit, std::size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (const auto& p : payloads(topic, from)) {
            if (pred(p)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        process_->wait_for_line([](const std::string&) { return false; }, 20ms);
    }
}

bool MqttSubscriber::wait_for(const std::string& topic, const std::string& payload,
                              std::chrono::milliseconds limit, std::size_t from) const {
    return wait_for(
        topic, [&](const std::string& p) { return p == payload; }, limit, from);
}

// An empty payload is sent as a null message with -n; any other goes through a file with -f, so
// bytes such as newlines or a leading dash arrive unchanged. The counter under its mutex keeps
// file names distinct across threads, and the file is removed afterwards.
int mqtt_publish(const Lan& lan, const std::string& topic, const std::string& payload, int port) {
    std::vector<std::string> argv{"ip", "netns",     "exec", lan.client(),         "mosquitto_pub",
                                  "-h", "127.0.0.1", "-p",   std::to_string(port), "-t",
                                  topic};
    if (payload.empty()) {
        argv.push_back("-n");
        return run(argv, nullptr, 20s);
    }
    static std::mutex counter_mutex;
    static int counter = 0;
    int n;
    {
        std::lock_guard<std::mutex> lock(counter_mutex);
        n = ++counter;
    }
    const std::string file = scratch_dir() + "/payload-" + std::to_string(n);
    std::ofstream(file, std::ios::binary) << payload;
    argv.insert(argv.end(), {"-f", file});
    const int status = run(argv, nullptr, 20s);
    ::unlink(file.c_str());
    return status;
}

// --- the gateway ------------------------------------------------------------------------------

std::string sanitizer_report(const std::vector<std::string>& lines) {
    // The first line holding any of the marks starts the report, which includes up to 80 lines
    // from there; no match gives an empty string.
    static const char* const kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer",
                                         "ThreadSanitizer: ", "runtime error: "};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const char* mark : kMarks) {
            if (lines[i].find(mark) == std::string::npos) continue;
            std::string report;
            for (std::size_t j = i; j < lines.size() && j < i + 80; ++j) report += lines[j] + "\n";
            return report;
        }
    }
    return {};
}

// Reads VmRSS, VmHWM and Threads from /proc/<pid>/status, then counts the entries of
// /proc/<pid>/fd other than "." and "..". Values not found, as when the process is gone, keep the
// defaults of ProcessStatus.
ProcessStatus process_status(int pid) {
    ProcessStatus status;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream in(base + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) status.rss_kib = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) status.peak_rss_kib = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) status.threads = std::stoi(line.substr(8));
    }
    if (DIR* dir = opendir((base + "/fd").c_str())) {
        int n = 0;
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(dir);
        status.descriptors = n;
    }
    return status;
}

GatewayProcess::GatewayProcess(const Lan& lan, const std::string& binary, const std::string& config,
                               const std::string& log, const std::string& dir,
                               const GatewayOptions& options) {
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/db").c_str(), 0755);
    ::mkdir((dir + "/log").c_str(), 0755);
    // A log_tmpfs_kib above zero puts the logs on a tmpfs capped at that many KiB; otherwise they
    // go to dir/log.
    const std::string log_mount =
        options.log_tmpfs_kib > 0
            ? "mount -t tmpfs -o size=" + std::to_string(options.log_tmpfs_kib) +
                  "k tmpfs /var/log/quillon || exit 97\n"
            : "mount --bind \"$1/log\" /var/log/quillon || exit 97\n";
    // In this script the "sh" after it becomes $0 and dir becomes $1; after shift, "$@" is the
    // binary with its arguments, and exec replaces the shell with it. Exit code 97 marks a failed
    // setup step, and the private propagation keeps these mounts out of the host.
    const std::string script =
        "mount -t tmpfs tmpfs /var || exit 97\n"
        "mkdir -p /var/morvel/quillon /var/log/quillon || exit 97\n"
        "mount --bind \"$1/db\" /var/morvel/quillon || exit 97\n" +
        log_mount +
        "cd \"$1\" || exit 97\n"
        "shift\n"
        "exec \"$@\"\n";
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", lan.client(), "unshare", "--mount",
                                 "--propagation", "private", "sh", "-c", script, "sh", dir, binary,
                                 "-c", config, "-l", log},
        options.env);
}

// The sanitizer check runs after shutdown, so the report is complete, and it adds a non-fatal test
// failure.
GatewayProcess::~GatewayProcess() {
    if (process_->running()) {
        process_->signal(SIGTERM);
        if (process_->wait(5s) < 0 && process_->running()) process_->kill();
    }
    const std::string report = sanitizer_report(process_->lines());
    if (!report.empty()) ADD_FAILURE() << "the gateway's sanitizer report:\n" << report;
}

// /proc/<pid>/root shows the gateway's private mounts from outside, including a tmpfs log
// directory, and holds only while the process runs.
std::string GatewayProcess::log_dir_outside() const {
    return "/proc/" + std::to_string(process_->pid()) + "/root/var/log/quillon";
}

// --- programs in the client namespace
// ----------------------------------------------------------------

int run_in_client(const Lan& lan, const std::vector<std::string>& argv, const std::string& log_dir,
                  const std::map<std::string, std::string>& env, std::string* output,
                  std::chrono::milliseconds limit) {
    ::mkdir(log_dir.c_str(), 0755);
    ::mkdir((log_dir + "/quillon").c_str(), 0755);
    // log_dir is bound over /var/log in a private mount namespace, so the program's
    // /var/log/quillon writes land in log_dir/quillon; timeout and output handling follow run().
    std::vector<std::string> cmd = {"ip",
                                    "netns",
                                    "exec",
                                    lan.client(),
                                    "unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "sh",
                                    "-c",
                                    "mount --bind \"$1\" /var/log && shift && exec \"$@\"",
                                    "sh",
                                    log_dir};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    Process p(cmd, env);
    if (!p.running()) return -1;
    int status = p.wait(limit);
    if (status < 0 && p.running()) p.kill();
    if (output) {
        output->clear();
        for (const auto& l : p.lines()) *output += l + "\n";
    }
    const std::string report = sanitizer_report(p.lines());
    if (!report.empty()) ADD_FAILURE() << argv.at(0) << ": sanitizer report:\n" << report;
    return status;
}

}  // namespace testlan
