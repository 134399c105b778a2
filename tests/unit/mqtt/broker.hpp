// A private mosquitto broker for tests and benchmarks: its own loopback port, a
// generated configuration in a temporary directory, started and stopped on demand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace quillon::testing {

class Broker {
  public:
    struct Options {
        // When set, the broker refuses anonymous clients and accepts only this login.
        std::string username;
        std::string password;
        // When set, the listener speaks TLS with this certificate and key, on 127.0.0.1 and
        // on 127.0.0.2 (a second name for a host-name check), at the same port.
        struct Tls {
            std::string cert_file;
            std::string key_file;
        };
        std::optional<Tls> tls;
        // When set, retained messages outlive a stop and start of the broker.
        bool persistent = false;
    };

    // True when the mosquitto binaries are installed.
    static bool available();

    Broker();
    explicit Broker(Options options);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts the broker and waits until it accepts connections (a few seconds at most).
    // Returns false, with the reason in error(), when it does not come up.
    bool start();
    // Stops it (SIGTERM, then SIGKILL) and reaps it.
    void stop();

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    std::string log() const;

  private:
    bool prepare();

    Options options_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// A loopback TCP port nobody listens on right now.
int free_loopback_port();

// Short-lived test certificates made with the openssl program in `dir`: ca.pem (the CA
// that signed the server's) and ca.d/ (the same CA as a hashed CA directory), other-ca.pem
// (an unrelated CA), server.pem and server.key (for IP 127.0.0.1 only), valid for a day. Empty on
// success, otherwise what went wrong.
std::string make_test_certificates(const std::string& dir);
// True when the openssl program is installed.
bool openssl_available();

}  // namespace quillon::testing
