// The hub connector of a BACnet/SC node (AB.5, AB.6) as a pure state machine: which hub to
// open and when, the connect, heartbeat and disconnect exchanges, failover and the return
// to the primary hub, and the NPDUs it hands up. It owns no socket and reads no clock: the
// I/O side feeds it events with the time and carries out the commands it queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bacstack/bvlc_sc.hpp"
#include "bacstack/datalink.hpp"

namespace bacstack {

// Timers of AB.6 (see the defaults for the reasons). The reconnect delay doubles after
// every round in which no hub could be reached, from `reconnect_min` up to `reconnect_max`.
struct ScTimings {
    std::chrono::milliseconds connect_wait{10000};    // AB.6 recommends 10 s
    std::chrono::milliseconds heartbeat{30000};       // silence before a Heartbeat-Request
    std::chrono::milliseconds heartbeat_wait{10000};  // no answer to it: drop the hub
    std::chrono::milliseconds disconnect_wait{2000};  // for the Disconnect-ACK
    std::chrono::milliseconds reconnect_min{10000};   // fixed value: 10..30 s
    std::chrono::milliseconds reconnect_max{120000};  // never above 600 s
};

// What this node accepts and sends at most.
inline constexpr ScSizes kScOurSizes{6000, 1497};

enum class ScHub : std::uint8_t { Primary = 0, Failover = 1 };

// Commands for the I/O side, in order.
struct ScOpen {  // open the WebSocket of the connection to this hub
    ScHub hub = ScHub::Primary;
    std::string uri;
};
struct ScSend {  // one BVLC-SC message on the open connection
    std::vector<std::uint8_t> octets;
};
struct ScClose {};  // close the connection (whatever state its WebSocket is in)
struct ScProbe {    // try a WebSocket to the primary hub alone, then close it
    std::string uri;
};
using ScCommand = std::variant<ScOpen, ScSend, ScClose, ScProbe>;

// An NPDU for the layers above.
struct ScInbound {
    ScVmac source{};
    Arrival arrival = Arrival::Unicast;
    std::vector<std::uint8_t> npdu;
};

class ScConnector {
  public:
    using Clock = std::chrono::steady_clock::time_point;
    using Diagnostics = std::function<void(std::string_view)>;
    using Random = std::function<std::uint64_t()>;

    enum class State : std::uint8_t {
        Idle,               // waiting for the next attempt
        AwaitingWebsocket,  // the WebSocket is being opened
        AwaitingAccept,     // Connect-Request sent
        Connected,
        Disconnecting,  // Disconnect-Request sent
        Stopped,        // shut down for good
    };

    // `random` draws a new VMAC after a NODE_DUPLICATE_VMAC answer.
    ScConnector(std::string primary_uri, std::string failover_uri, ScVmac vmac, ScUuid uuid,
                ScTimings timings, Diagnostics diagnostics, Random random);

    // Starts the first attempt (on the primary hub).
    void start(Clock now);
    // Timers: attempts, connect wait, heartbeat, probes of the primary, disconnect wait.
    void tick(Clock now);
    // The WebSocket of the connection is open: Connect-Request goes out.
    void websocket_open(Clock now);
    // The WebSocket could not be opened, or the open one was lost.
    void websocket_failed(Clock now, std::string_view reason);
    // A probe of the primary hub reached its WebSocket (true) or not.
    void probe_done(Clock now, bool reached, std::string_view reason);
    // One binary WebSocket message of the connection.
    void received(Clock now, std::span<const std::uint8_t> octets);
    // Queues an Encapsulated-NPDU to `destination` (kScBroadcastVmac: everyone). False when
    // no hub is connected or the NPDU is longer than the hub accepts.
    bool send_npdu(const ScVmac& destination, std::span<const std::uint8_t> npdu);
    // Disconnects from the hub, if any; Stopped once that is done (or at once).
    void shutdown(Clock now);

    // The commands to carry out and the NPDUs to hand up, taken out.
    std::vector<ScCommand> take_commands();
    std::deque<ScInbound> take_inbound();

    State state() const { return state_; }
    bool connected() const { return state_ == State::Connected; }
    // The hub of the current attempt or connection.
    ScHub hub() const { return hub_; }
    const ScVmac& vmac() const { return vmac_; }
    // Sizes agreed with the connected hub.
    ScSizes sizes() const { return sizes_; }
    // The delay before the next round of attempts, after a round that failed.
    std::chrono::milliseconds backoff() const { return backoff_; }
    // When tick() has something to do next.
    Clock next_deadline() const;

  private:
    const std::string& uri(ScHub hub) const;
    std::string hub_text() const;
    void say(const std::string& line);
    void say_failure(const std::string& line);
    // Sends Disconnect-Request and waits for its ACK (or the time-out).
    void begin_disconnect(Clock now);
    void finish_disconnect(Clock now);
    void open(Clock now, ScHub hub);
    void send(ScMessage message);
    std::array<std::uint8_t, 2> next_id();
    void lost(Clock now, const std::string& why, bool was_connected);
    void after_failure(Clock now);
    void handle(Clock now, const ScMessage& m);
    void handle_result(Clock now, const ScMessage& m, const ScResult& r);
    void nak(const ScMessage& request, std::uint16_t error_class, std::uint16_t error_code,
             std::uint8_t marker = 0);

    std::string primary_;
    std::string failover_;
    ScVmac vmac_;
    ScUuid uuid_;
    ScTimings timings_;
    Diagnostics diagnostics_;
    Random random_;

    State state_ = State::Idle;
    ScHub hub_ = ScHub::Primary;
    ScSizes sizes_ = kScOurSizes;
    std::chrono::milliseconds backoff_;
    Clock next_attempt_{};
    Clock state_since_{};
    Clock last_received_{};
    std::optional<Clock> heartbeat_sent_;
    std::array<std::uint8_t, 2> pending_id_{};  // of the Connect/Heartbeat/Disconnect-Request
    std::uint16_t id_counter_ = 0;
    bool probing_ = false;
    Clock next_probe_{};
    bool stop_after_disconnect_ = false;
    // Failures told since the last connection: each is told once per outage.
    std::vector<std::string> failures_told_;
    bool return_to_primary_ = false;

    std::vector<ScCommand> commands_;
    std::deque<ScInbound> inbound_;
};

std::string_view to_string(ScConnector::State state);

}  // namespace bacstack
