// The test LAN for end-to-end tests: private network namespaces joined by a bridge,
// device simulators in them, and ways to run code in the client namespace. Everything
// is torn down when the LAN object goes, and leftovers of crashed runs (namespaces of
// the same prefix whose process is gone) are removed before a new LAN is built.
//
//   client   <prefix>Cli  10.78.0.10 (default route on eth0)
//   sim A    <prefix>A    10.78.0.11 and 10.78.0.21
//   sim B    <prefix>B    10.78.0.12
//   sim C    <prefix>C    10.78.0.13
//   bridge   <prefix>Br   br0, where captures are taken
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testlan {

using namespace std::chrono_literals;

// Empty when this machine can build the LAN; otherwise what is missing (root, ip netns,
// node, the simulator's packages). Tests GTEST_SKIP() with this text.
std::string missing_prerequisites();
// Same for tshark.
std::string missing_tshark();

// Source tree root (for tests/sim) and a scratch directory of this test process.
std::string source_dir();
std::string scratch_dir();

// Runs argv (no shell) and waits; stdout and stderr go to `output` when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr,
        std::chrono::milliseconds limit = 60s);

// The whole file (empty when it cannot be read), and how often `what` occurs in `text`.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class Lan {
  public:
    // Builds the namespaces; check ok() / error().
    Lan();
    ~Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& prefix() const { return prefix_; }
    std::string client() const { return prefix_ + "Cli"; }
    std::string sim(char which) const { return prefix_ + which; }  // 'A', 'B', 'C'
    std::string bridge() const { return prefix_ + "Br"; }

    // Removes the LANs of processes that no longer exist.
    static void remove_stale(const std::string& base);

  private:
    std::string prefix_;
    std::string error_;
};

// Moves the calling thread into a network namespace and back again.
class InNamespace {
  public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

  private:
    int original_ = -1;
    bool ok_ = false;
};

// A child process with stdin/stdout pipes; stdout lines are collected by a reader thread.
class Process {
  public:
    Process(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& extra_env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    bool write_line(const std::string& line);
    // Waits until some output line satisfies `pred`; false after `limit`.
    bool wait_for_line(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds limit);
    std::vector<std::string> lines() const;
    // The lines from the `from`-th on (a reader that keeps what it has seen copies only the
    // new ones: a subscriber that has received megabytes would copy them all every time).
    std::vector<std::string> lines_from(std::size_t from) const;
    // Waits for the exit (killing the process after `limit`); the exit status, or -1.
    int wait(std::chrono::milliseconds limit = 10s);
    void kill();
    void signal(int sig);

  private:
    int pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// The device simulator (tests/sim/bacsim.js) in one namespace, with its event stream.
class Simulator {
  public:
    // `config` is the simulator's JSON configuration.
    Simulator(const Lan& lan, char ns, const nlohmann::json& config);
    // Started and listening (all devices and listeners).
    bool ready() const { return ready_; }
    bool command(const nlohmann::json& cmd);
    std::vector<nlohmann::json> events() const;
    // Events with ev == name (and, when given, the extra fields equal).
    std::vector<nlohmann::json> events(const std::string& name,
                                       const nlohmann::json& match = {}) const;
    bool wait_event(const std::string& name, const nlohmann::json& match,
                    std::chrono::milliseconds limit);
    static nlohmann::json load_config(const std::string& file_in_sim_dir);

  private:
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// tshark on the bridge, writing a capture file for BACnet/IP (UDP 47808-47809).
class Capture {
  public:
    explicit Capture(const Lan& lan);
    ~Capture();
    bool started() const { return started_; }
    // Stops the capture (idempotent) and returns the path of the file.
    std::string stop();
    // Packets of the stopped capture matching a display filter; -1 when tshark fails.
    int count(const std::string& display_filter);
    // The full decode (tshark -V) of the stopped capture.
    std::string decode();

  private:
    std::string path_;
    std::unique_ptr<Process> tshark_;
    bool started_ = false;
};

// A mosquitto broker in the client namespace, listening on 127.0.0.1:`port` there; its
// configuration file lives in the scratch directory. stop() and start() restart it on the
// same port.
class Broker {
  public:
    explicit Broker(const Lan& lan, int port = 1883);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;
    // Started and listening.
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // Kills the broker; clients lose their connections.
    void stop();
    // Starts it again (or the first time); true once it listens.
    bool start();

  private:
    std::string ns_;
    int port_;
    std::string config_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// One message as an MQTT client received it.
struct MqttMessage {
    std::string topic;
    std::string payload;  // the exact octets
};

// mosquitto_sub in the client namespace, subscribed to `filter` on the broker at
// 127.0.0.1:`port`, collecting every message in arrival order (payloads exactly, read
// through their hex form). It reconnects by itself when the broker comes back. Ready once a
// probe message on <filter root>/_probe came back through the broker; probes are left out
// of messages().
class MqttSubscriber {
  public:
    MqttSubscriber(const Lan& lan, int port = 1883, const std::string& filter = "/devices/#");
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;
    bool ready() const { return ready_; }

    std::vector<MqttMessage> messages() const;
    // Number of messages so far: a mark to wait for what comes after it.
    std::size_t count() const;
    // Payloads received on `topic`, from message number `from` on.
    std::vector<std::string> payloads(const std::string& topic, std::size_t from = 0) const;
    // Waits for a message on `topic` (from message number `from` on) whose payload
    // satisfies `pred`; false after `limit`.
    bool wait_for(const std::string& topic, const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit, std::size_t from = 0) const;
    bool wait_for(const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds limit, std::size_t from = 0) const;

  private:
    void take_new_lines() const;

    std::unique_ptr<Process> process_;
    std::string probe_topic_;
    bool ready_ = false;
    mutable std::mutex parsed_mutex_;
    mutable std::size_t lines_seen_ = 0;
    mutable std::vector<MqttMessage> parsed_;
};

// mosquitto_pub in the client namespace: publishes `payload` (any octets, empty included)
// on `topic` at QoS 0. The exit status of mosquitto_pub.
int mqtt_publish(const Lan& lan, const std::string& topic, const std::string& payload,
                 int port = 1883);

// The first line of a sanitizer's report (AddressSanitizer, LeakSanitizer, UBSan's
// "runtime error:", ThreadSanitizer) in `lines` and what follows it; empty when none.
std::string sanitizer_report(const std::vector<std::string>& lines);

// What /proc says about a running process: resident memory (now and its peak), threads and
// open descriptors (all -1 when the process is gone).
struct ProcessStatus {
    long rss_kib = -1;
    long peak_rss_kib = -1;
    int threads = -1;
    int descriptors = -1;
};
ProcessStatus process_status(int pid);

// Choices for a gateway process beyond the defaults.
struct GatewayOptions {
    // When non-zero, /var/log/quillon is a tmpfs of this many KiB of its own instead of
    // `dir`/log (a log directory that fills up); its files are seen from outside through
    // log_dir_outside().
    std::size_t log_tmpfs_kib = 0;
    // Variables added to its environment (BACNET_DATALINK and the like).
    std::map<std::string, std::string> env;
};

// The gateway binary running in the client namespace as `binary -c config -l log`, with a
// private mount namespace in which /var is a tmpfs holding /var/morvel/quillon (bound to
// `dir`/db) and /var/log/quillon (bound to `dir`/log); its working directory is `dir`. The
// pid is the gateway's own (the wrappers exec into it). Killed when the object goes; a
// sanitizer report on its console is then a test failure.
class GatewayProcess {
  public:
    GatewayProcess(const Lan& lan, const std::string& binary, const std::string& config,
                   const std::string& log, const std::string& dir,
                   const GatewayOptions& options = {});
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;
    bool running() const { return process_->running(); }
    int pid() const { return process_->pid(); }
    // Its standard output and error so far.
    std::vector<std::string> console() const { return process_->lines(); }
    // Exit status when it ended within `limit`, else -1 (it keeps running).
    int wait(std::chrono::milliseconds limit) { return process_->wait(limit); }
    void kill() { process_->kill(); }
    // /var/log/quillon as the gateway sees it, reached from outside through /proc (only
    // while it runs).
    std::string log_dir_outside() const;

  private:
    std::unique_ptr<Process> process_;
};

// Runs a program in the client namespace with a private mount namespace in which
// `log_dir` is mounted on /var/log (so /var/log/quillon of the program lands in
// log_dir/quillon). Environment entries are added to the current environment.
// Returns the exit status (-1 when killed after `limit`); stdout+stderr in `output`.
int run_in_client(const Lan& lan, const std::vector<std::string>& argv, const std::string& log_dir,
                  const std::map<std::string, std::string>& env = {}, std::string* output = nullptr,
                  std::chrono::milliseconds limit = 120s);

}  // namespace testlan
