// A broker double on loopback that speaks just enough MQTT 3.1.1 for one client at a time and
// can stop reading while the connection stays open: an overloaded broker, or a link that went
// silent without a reset. For tests and benchmarks of what the client keeps meanwhile.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::testing {

// Owns one descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

class StallingBroker {
  public:
    struct Publication {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };

    // Listens at once on a free loopback port. `reading` false: a connection gets its
    // CONNACK and then nothing more is read from it until reading is switched on;
    // `answering` false: not even the CONNACK is sent until answering is switched on.
    // The serving thread ends by itself after `lifetime` at the latest.
    explicit StallingBroker(bool reading, bool answering = true,
                            std::chrono::seconds lifetime = std::chrono::seconds(300));
    ~StallingBroker();
    StallingBroker(const StallingBroker&) = delete;
    StallingBroker& operator=(const StallingBroker&) = delete;

    // 0 when the port could not be opened.
    int port() const { return port_; }

    void set_reading(bool reading);
    void set_answering(bool answering);
    // Closes the connection in place; the next one is accepted as usual.
    void drop_connection();

    // CONNACKs sent so far.
    std::size_t connections();
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout);
    // Waits until `done(received)` holds; false after `timeout`.
    template <typename Done>
    bool wait_until(Done done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(received_); });
    }
    std::vector<Publication> received();

  private:
    void serve(std::chrono::steady_clock::time_point end);
    // Takes the complete packets off the front of `input_`; false when the client broke the
    // protocol and the connection is to be closed.
    bool handle_input();
    bool handle_packet(std::uint8_t header, const std::string& body);
    void send_raw(const std::string& bytes);
    void close_connection();
    void wake();

    int port_ = 0;
    UniqueFd listener_;
    UniqueFd wake_;  // eventfd: settings changed or the double is going away
    UniqueFd connection_;
    std::string input_;
    bool connect_read_ = false;  // the connection's CONNECT has come
    bool connack_sent_ = false;

    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    bool reading_ = false;
    bool answering_ = true;
    bool drop_ = false;
    bool stopping_ = false;
    std::size_t connections_ = 0;
    std::vector<Publication> received_;

    std::thread thread_;
};

}  // namespace quillon::testing
