// The devices of a gateway benchmark reached through a BACnet/SC hub instead of BACnet/IP:
// test certificates, the test hub and one test node per device (tests/sim), each node in
// front of one socket of the simulated devices on loopback. The gateway then runs with the
// BACNET_SC_* environment this site sets. Everything started is stopped when it ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gateway_bench {

// Starts the site step by step in the constructor: certificates, then the hub, then every device
// node, then the environment. The first step that fails stores its reason in `error_` and returns
// with `ready_` still false. Children started before that point are already in `pids_`, so the
// destructor still stops them.
class ScSite {
  public:
    // `sim_dir`: tests/sim with its node modules; `ports`: the device sockets, one node each.
    ScSite(const std::filesystem::path& sim_dir, const std::filesystem::path& dir,
           const std::vector<std::uint16_t>& ports) {
        namespace fs = std::filesystem;
        using json = nlohmann::json;
        using namespace std::chrono_literals;
        const fs::path certs = dir / "sc-certs";
        // The certificate script is run to completion first, since the hub and node configs below
        // name files it writes. A nonzero status, or -1 when bash could not start, ends setup.
        if (spawn({"/bin/bash", (sim_dir / "sc-certs.sh").string(), certs.string()},
                  dir / "sc-certs.out", true) != 0) {
            error_ = "sc-certs.sh failed: " + read(dir / "sc-certs.out");
            return;
        }
        const auto cert = [&](const char* name, const char* ext) {
            return (certs / (std::string(name) + ext)).string();
        };
        const json hub = {{"host", "127.0.0.1"},         {"port", kHubPort},
                          {"cert", cert("hub", ".pem")}, {"key", cert("hub", ".key")},
                          {"ca", cert("ca", ".pem")},    {"quiet", true}};
        start(sim_dir, "sc-hub.js", hub, dir / "sc-hub.out");
        // Polls the hub's output file until the quoted word appears once. The file may not exist
        // yet on the first polls; an empty read just keeps waiting.
        if (!wait_for(dir / "sc-hub.out", "\"listening\"", 1, 10s)) {
            error_ = "the hub did not start: " + read(dir / "sc-hub.out");
            return;
        }
        // Every node is started before any is awaited, so they connect at the same time. Node k
        // gets its own loopback address, for example k = 0 gives 127.0.1.1.
        for (std::size_t k = 0; k < ports.size(); ++k) {
            // Each node's own loopback address: its peer sockets and broadcast listener.
            const std::string local = "127.0.1." + std::to_string(k + 1);
            const json node = {{"primary", uri()},
                               {"cert", cert("device", ".pem")},
                               {"key", cert("device", ".key")},
                               {"ca", cert("ca", ".pem")},
                               {"sim", {{"address", "127.0.0.1"}, {"port", ports[k]}}},
                               {"local", local},
                               {"broadcast", {{"address", local}, {"port", 47808}}},
                               {"quiet", true}};
            start(sim_dir, "sc-device.js", node, dir / ("sc-device" + std::to_string(k) + ".out"));
        }
        // Each node gets its own 20 s limit, counted from when its own wait begins, so later nodes
        // have also had the earlier waits to connect.
        for (std::size_t k = 0; k < ports.size(); ++k) {
            const fs::path out = dir / ("sc-device" + std::to_string(k) + ".out");
            if (!wait_for(out, "\"connected\"", 1, 20s)) {
                error_ = "device node " + std::to_string(k) + " did not connect: " + read(out);
                return;
            }
        }
        ::setenv("BACNET_DATALINK", "bsc", 1);
        ::setenv("BACNET_SC_PRIMARY_HUB_URI", uri().c_str(), 1);
        ::setenv("BACNET_SC_ISSUER_1_CERTIFICATE_FILE", cert("ca", ".pem").c_str(), 1);
        ::setenv("BACNET_SC_OPERATIONAL_CERTIFICATE_FILE", cert("gateway", ".pem").c_str(), 1);
        ::setenv("BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE",
                 cert("gateway", ".key").c_str(), 1);
        // Reached only when every node has connected. The variables above are set after all
        // children have started, so no child inherits them.
        ready_ = true;
    }
    // Unsets the variables whether or not the constructor got as far as setting them.
    ~ScSite() {
        for (const char* name :
             {"BACNET_DATALINK", "BACNET_SC_PRIMARY_HUB_URI", "BACNET_SC_ISSUER_1_CERTIFICATE_FILE",
              "BACNET_SC_OPERATIONAL_CERTIFICATE_FILE",
              "BACNET_SC_OPERATIONAL_CERTIFICATE_PRIVATE_KEY_FILE"}) {
            ::unsetenv(name);
        }
        // SIGTERM goes to every child first so they all shut down together. Each is then reaped
        // with its own 5 s deadline and killed with SIGKILL if it has not exited by then.
        for (const pid_t pid : pids_) ::kill(pid, SIGTERM);
        for (const pid_t pid : pids_) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    // A copy would signal and reap the same children twice and unset the environment twice.
    ScSite(const ScSite&) = delete;
    ScSite& operator=(const ScSite&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    // Static, so the constructor can build node configs with it before setup finishes.
    static std::string uri() { return "wss://127.0.0.1:" + std::to_string(kHubPort); }

  private:
    static constexpr int kHubPort = 4443;

    // Returns the whole file as it is now; a file that cannot be opened gives an empty string.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Rereads the whole file every 50 ms and counts occurrences of `text`, overlapping ones
    // included, because the search restarts at `at + 1`. Returns true once the count reaches
    // `times`, or false at the deadline.
    static bool wait_for(const std::filesystem::path& path, const std::string& text,
                         std::size_t times, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string now = read(path);
            std::size_t found = 0;
            for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) {
                ++found;
            }
            if (found >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The status is ignored; a child that failed to start is caught later when `wait_for` times
    // out on its output.
    void start(const std::filesystem::path& sim_dir, const char* script,
               const nlohmann::json& config, const std::filesystem::path& out) {
        (void)spawn({"node", (sim_dir / script).string(), config.dump()}, out, false);
    }
    // Starts `args` with standard output and error to `out`; with `wait`, its exit status
    // (-1 when it could not start), else 0 once started.
    int spawn(const std::vector<std::string>& args, const std::filesystem::path& out, bool wait) {
        // The pointers refer into `args`, which outlives the `posix_spawnp` call. The `const_cast`
        // only fits the `char*` argv type.
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The actions run in order, so stderr is duplicated from the already redirected stdout and
        // both go to `out`.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Closes the parent's other descriptors in the child so they are not inherited.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = -1;
        // `posix_spawnp` searches PATH, which lets the bare name "node" work.
        const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A child that failed to start is not recorded, so the destructor never signals it.
        if (rc != 0) return -1;
        if (!wait) {
            pids_.push_back(pid);
            return 0;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal also counts as failed (-1).
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Holds only background children started with `wait` false.
    std::vector<pid_t> pids_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace gateway_bench
