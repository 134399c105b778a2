/*
 * A connection to a BACnet/SC hub, kept as a state machine that does no I/O of its own. The caller
 * reports events with the current time (start, tick, websocket_open, websocket_failed, received,
 * probe_done, shutdown), then drains the ScOpen, ScSend, ScClose and ScProbe commands with
 * take_commands and the NPDUs that arrived with take_inbound. States run Idle, AwaitingWebsocket,
 * AwaitingAccept, Connected, Disconnecting and Stopped. A failed attempt on the primary hub tries
 * the failover hub at once; otherwise the connector waits with a doubling backoff. While on the
 * failover hub, it probes the primary and moves back once the primary answers.
 */
#include "bacstack/sc_connector.hpp"

#include <algorithm>
#include <utility>

#include "bacstack/protocol_numbers.hpp"

namespace bacstack {

namespace {

// Inbound NPDUs kept between two take_inbound(); more are dropped (the I/O side takes them
// after every event, so only a burst inside one event could reach this).
constexpr std::size_t kMaxInbound = 256;

// Formats in tenths of a second, truncating: 1500 ms gives 15 tenths and "1.5 s", 2000 ms gives "2
// s", and anything under 100 ms gives "0 s".
std::string seconds(std::chrono::milliseconds ms) {
    const auto tenths = ms.count() / 100;
    std::string s = std::to_string(tenths / 10);
    if (tenths % 10) s += "." + std::to_string(tenths % 10);
    return s + " s";
}

// Functions that answer a request; a malformed one of these is dropped in received without a NAK,
// since nothing may answer a response.
bool is_response(ScFunction f) {
    return f == ScFunction::Result || f == ScFunction::AddressResolutionAck ||
           f == ScFunction::ConnectAccept || f == ScFunction::DisconnectAck ||
           f == ScFunction::HeartbeatAck;
}

// True only when a destination is present and equals the broadcast VMAC; a message without a
// destination is not counted as a broadcast.
bool is_broadcast(const ScMessage& m) {
    return m.destination && *m.destination == kScBroadcastVmac;
}

}  // namespace

std::string_view to_string(ScConnector::State state) {
    switch (state) {
        case ScConnector::State::Idle:
            return "idle";
        case ScConnector::State::AwaitingWebsocket:
            return "awaiting WebSocket";
        case ScConnector::State::AwaitingAccept:
            return "awaiting Connect-Accept";
        case ScConnector::State::Connected:
            return "connected";
        case ScConnector::State::Disconnecting:
            return "disconnecting";
        case ScConnector::State::Stopped:
            return "stopped";
    }
    // Reached only for a value outside the enumerators, which the switch does not cover.
    return "?";
}

ScConnector::ScConnector(std::string primary_uri, std::string failover_uri, ScVmac vmac,
                         ScUuid uuid, ScTimings timings, Diagnostics diagnostics, Random random)
    : primary_(std::move(primary_uri)),
      failover_(std::move(failover_uri)),
      vmac_(vmac),
      uuid_(uuid),
      timings_(timings),
      diagnostics_(std::move(diagnostics)),
      random_(std::move(random)),
      backoff_(timings.reconnect_min) {
    // Message ids start from a random value when a generator is given, else from 0; next_id
    // increments before use, so the first id is 1 in that case.
    id_counter_ = random_ ? static_cast<std::uint16_t>(random_()) : 0;
}

const std::string& ScConnector::uri(ScHub hub) const {
    return hub == ScHub::Primary ? primary_ : failover_;
}

std::string ScConnector::hub_text() const {
    return std::string(hub_ == ScHub::Primary ? "primary" : "failover") + " hub " + uri(hub_);
}

void ScConnector::say(const std::string& line) {
    if (diagnostics_) diagnostics_(line);
}

// Repeated failure lines are said once: up to 16 distinct lines are remembered, the oldest dropped
// first. The list is cleared on connecting and on losing a live connection, so each new run of
// failures is reported afresh.
void ScConnector::say_failure(const std::string& line) {
    if (std::find(failures_told_.begin(), failures_told_.end(), line) != failures_told_.end())
        return;
    if (failures_told_.size() >= 16) failures_told_.erase(failures_told_.begin());
    failures_told_.push_back(line);
    say(line);
}

// Big-endian two-octet id, wrapping at 65535: a counter of 0x01FF becomes 0x0200 and gives {0x02,
// 0x00}.
std::array<std::uint8_t, 2> ScConnector::next_id() {
    ++id_counter_;
    return {static_cast<std::uint8_t>(id_counter_ >> 8), static_cast<std::uint8_t>(id_counter_)};
}

// A message that fails to encode is dropped without a command or a report.
void ScConnector::send(ScMessage message) {
    std::vector<std::uint8_t> octets;
    if (encode_sc_message(message, octets)) commands_.push_back(ScSend{std::move(octets)});
}

// Only from Idle; calling it again while connecting or connected does nothing.
void ScConnector::start(Clock now) {
    if (state_ == State::Idle) open(now, ScHub::Primary);
}

// Every attempt, on either hub, goes through here. It clears probing_ so that a probe result
// arriving later is ignored by probe_done.
void ScConnector::open(Clock now, ScHub hub) {
    hub_ = hub;
    state_ = State::AwaitingWebsocket;
    state_since_ = now;
    probing_ = false;
    commands_.push_back(ScOpen{hub, uri(hub)});
}

// Tells the caller when tick must next run. Idle waits for the retry time; the connecting states
// and Disconnecting wait for their timeout from state_since_. Connected waits for the heartbeat
// answer if one is outstanding, else for the heartbeat interval after the last arrival, and on the
// failover hub also for the next probe of the primary. Stopped never needs a tick.
ScConnector::Clock ScConnector::next_deadline() const {
    switch (state_) {
        case State::Idle:
            return next_attempt_;
        case State::AwaitingWebsocket:
        case State::AwaitingAccept:
            return state_since_ + timings_.connect_wait;
        case State::Disconnecting:
            return state_since_ + timings_.disconnect_wait;
        case State::Connected: {
            Clock due = heartbeat_sent_ ? *heartbeat_sent_ + timings_.heartbeat_wait
                                        : last_received_ + timings_.heartbeat;
            if (hub_ == ScHub::Failover && !probing_) due = std::min(due, next_probe_);
            return due;
        }
        case State::Stopped:
            break;
    }
    return Clock::max();
}

// Handles timeouts only; it must be called at or after next_deadline. A timeout during a
// connection attempt closes the WebSocket and counts as a failed attempt, which may switch hubs.
void ScConnector::tick(Clock now) {
    switch (state_) {
        case State::Idle:
            if (now >= next_attempt_) open(now, ScHub::Primary);
            return;
        case State::AwaitingWebsocket:
        case State::AwaitingAccept:
            if (now - state_since_ >= timings_.connect_wait) {
                commands_.push_back(ScClose{});
                lost(now,
                     state_ == State::AwaitingWebsocket
                         ? "the WebSocket did not open within " + seconds(timings_.connect_wait)
                         : "no Connect-Accept within " + seconds(timings_.connect_wait),
                     false);
            }
            return;
        case State::Connected:
            // Any arrival resets heartbeat_sent_ in received, so a close here means nothing at all
            // came back within heartbeat_wait.
            if (heartbeat_sent_) {
                if (now - *heartbeat_sent_ >= timings_.heartbeat_wait) {
                    commands_.push_back(ScClose{});
                    lost(now,
                         "no answer to a Heartbeat-Request within " +
                             seconds(timings_.heartbeat_wait),
                         true);
                    return;
                }
            } else if (now - last_received_ >= timings_.heartbeat) {
                ScMessage m;
                m.function = ScFunction::HeartbeatRequest;
                m.message_id = next_id();
                send(std::move(m));
                heartbeat_sent_ = now;
            }
            // Not returned early after sending a heartbeat, so one tick can both send a
            // Heartbeat-Request and start a probe.
            if (hub_ == ScHub::Failover && !probing_ && now >= next_probe_) {
                probing_ = true;
                commands_.push_back(ScProbe{primary_});
            }
            return;
        case State::Disconnecting:
            if (now - state_since_ >= timings_.disconnect_wait) finish_disconnect(now);
            return;
        case State::Stopped:
            return;
    }
}

// Ignored unless an open is outstanding. pending_id_ keeps the Connect-Request id, although handle
// does not compare it with the accept.
void ScConnector::websocket_open(Clock now) {
    if (state_ != State::AwaitingWebsocket) return;
    state_ = State::AwaitingAccept;
    state_since_ = now;
    ScMessage m;
    m.function = ScFunction::ConnectRequest;
    m.message_id = next_id();
    pending_id_ = m.message_id;
    m.payload = ScConnect{vmac_, uuid_, kScOurSizes.max_bvlc_length, kScOurSizes.max_npdu_length};
    send(std::move(m));
}

// A failure while disconnecting completes the disconnect instead of being reported as lost.
void ScConnector::websocket_failed(Clock now, std::string_view reason) {
    switch (state_) {
        case State::AwaitingWebsocket:
        case State::AwaitingAccept:
            lost(now, std::string(reason), false);
            return;
        case State::Connected:
            lost(now, std::string(reason), true);
            return;
        case State::Disconnecting:
            finish_disconnect(now);
            return;
        case State::Idle:
        case State::Stopped:
            return;
    }
}

// Losing a live connection resets the backoff and retries the primary after reconnect_min, since
// tick opens the primary from Idle. A failed attempt is reported through the deduplicating path
// and goes on to after_failure.
void ScConnector::lost(Clock now, const std::string& why, bool was_connected) {
    state_since_ = now;
    heartbeat_sent_.reset();
    probing_ = false;
    if (was_connected) {
        say("BACnet/SC: lost the connection to " + hub_text() + ": " + why);
        failures_told_.clear();
        state_ = State::Idle;
        backoff_ = timings_.reconnect_min;
        next_attempt_ = now + timings_.reconnect_min;
        return;
    }
    say_failure("BACnet/SC: cannot connect to " + hub_text() + ": " + why);
    after_failure(now);
}

// A primary failure with a failover configured switches hubs at once. Otherwise it waits and
// doubles the wait up to reconnect_max: with 1 s and 8 s the waits are 1, 2, 4, 8, 8 s. A failover
// failure lands here with hub_ Failover, so the next attempt from Idle goes to the primary again.
void ScConnector::after_failure(Clock now) {
    if (hub_ == ScHub::Primary && !failover_.empty()) {
        open(now, ScHub::Failover);
        return;
    }
    state_ = State::Idle;
    next_attempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, timings_.reconnect_max);
}

// Results of a probe no longer outstanding are ignored. An unreachable primary is probed again
// after reconnect_min. A reachable one leads to a graceful disconnect that finish_disconnect turns
// into a new attempt on the primary.
void ScConnector::probe_done(Clock now, bool reached, std::string_view /*reason*/) {
    if (!probing_) return;
    probing_ = false;
    if (state_ != State::Connected || hub_ != ScHub::Failover) return;
    if (!reached) {
        next_probe_ = now + timings_.reconnect_min;
        return;
    }
    say("BACnet/SC: primary hub " + primary_ + " reachable again: leaving failover hub " +
        failover_);
    return_to_primary_ = true;
    begin_disconnect(now);
}

// The state then waits for a DisconnectAck, or a Result for the DisconnectRequest, in handle;
// otherwise it waits for disconnect_wait in tick.
void ScConnector::begin_disconnect(Clock now) {
    ScMessage m;
    m.function = ScFunction::DisconnectRequest;
    m.message_id = next_id();
    pending_id_ = m.message_id;
    send(std::move(m));
    state_ = State::Disconnecting;
    state_since_ = now;
}

// A pending shutdown takes precedence over returning to the primary. A plain disconnect retries
// after reconnect_min.
void ScConnector::finish_disconnect(Clock now) {
    commands_.push_back(ScClose{});
    heartbeat_sent_.reset();
    if (stop_after_disconnect_) {
        say("BACnet/SC: disconnected from " + hub_text());
        state_ = State::Stopped;
        return;
    }
    if (return_to_primary_) {
        return_to_primary_ = false;
        open(now, ScHub::Primary);
        return;
    }
    state_ = State::Idle;
    next_attempt_ = now + timings_.reconnect_min;
}

// The flag is set first so that a disconnect already under way ends in Stopped. A connection
// attempt is closed at once with no disconnect exchange.
void ScConnector::shutdown(Clock now) {
    stop_after_disconnect_ = true;
    switch (state_) {
        case State::Connected:
            begin_disconnect(now);
            return;
        case State::Disconnecting:
            return;
        case State::AwaitingWebsocket:
        case State::AwaitingAccept:
            commands_.push_back(ScClose{});
            break;
        case State::Idle:
        case State::Stopped:
            break;
    }
    state_ = State::Stopped;
}

// Refused unless connected, or when the NPDU or its encoded message exceeds the sizes agreed with
// the hub in handle (sizes_). False means nothing was queued.
bool ScConnector::send_npdu(const ScVmac& destination, std::span<const std::uint8_t> npdu) {
    if (state_ != State::Connected || npdu.size() > sizes_.max_npdu_length) return false;
    ScMessage m;
    m.function = ScFunction::EncapsulatedNpdu;
    m.message_id = next_id();
    m.destination = destination;
    m.payload = ScNpdu{{npdu.begin(), npdu.end()}};
    std::vector<std::uint8_t> octets;
    if (!encode_sc_message(m, octets) || octets.size() > sizes_.max_bvlc_length) return false;
    commands_.push_back(ScSend{std::move(octets)});
    return true;
}

// The NAK echoes the request's message id and goes to its originating VMAC, which may be absent.
// The marker carries the header marker for a header-not-understood NAK.
void ScConnector::nak(const ScMessage& request, std::uint16_t error_class, std::uint16_t error_code,
                      std::uint8_t marker) {
    ScMessage m;
    m.function = ScFunction::Result;
    m.message_id = request.message_id;
    m.destination = request.originating;
    ScResult r;
    r.for_function = static_cast<std::uint8_t>(request.function);
    r.nak = true;
    r.error_header_marker = marker;
    r.error_class = error_class;
    r.error_code = error_code;
    m.payload = std::move(r);
    send(std::move(m));
}

// Any arrival counts as a sign of life: last_received_ is updated and an outstanding heartbeat
// cleared before decoding, so even an oversized or malformed message postpones the heartbeat
// timeout.
void ScConnector::received(Clock now, std::span<const std::uint8_t> octets) {
    if (state_ != State::AwaitingAccept && state_ != State::Connected &&
        state_ != State::Disconnecting)
        return;
    last_received_ = now;
    heartbeat_sent_.reset();
    if (octets.size() > kScOurSizes.max_bvlc_length) return;  // AB.7: discarded
    ScMessage m;
    const ScDecodeStatus status = decode_sc_message(octets, m);
    if (status != ScDecodeStatus::Ok) {
        if (status == ScDecodeStatus::TooShort) return;  // AB.3: silence
        // A NAK only for a unicast request; a broadcast's destination is in octets 4..9
        // when only the destination VMAC is present.
        const auto function = static_cast<ScFunction>(octets[0]);
        const bool broadcast =
            (octets[1] & kScControlDestinationVmac) && octets.size() >= 4 + 12 &&
            std::all_of(octets.begin() + ((octets[1] & kScControlOriginatingVmac) ? 10 : 4),
                        octets.begin() + ((octets[1] & kScControlOriginatingVmac) ? 16 : 10),
                        [](std::uint8_t o) { return o == 0xFF; });
        say_failure("BACnet/SC: refused a message from " + hub_text() + ": " +
                    std::string(sc_decode_status_name(status)));
        if (is_response(function) || broadcast) return;
        ScMessage request;
        request.function = function;
        request.message_id = {octets[2], octets[3]};
        nak(request, error_class::communication, sc_nak_error_code(status));
        return;
    }
    handle(now, m);
}

// Before the accept, only ConnectAccept, a NAK Result and Heartbeat-Request are acted on. While
// disconnecting, only the answer to our DisconnectRequest counts. Everything else is handled only
// when connected.
void ScConnector::handle(Clock now, const ScMessage& m) {
    if (state_ == State::AwaitingAccept) {
        if (m.function == ScFunction::ConnectAccept) {
            // The id is not compared: only one request is outstanding, and a hub that
            // writes its fields little-endian may echo it either way.
            const auto& accept = std::get<ScConnect>(m.payload);
            // The peer's maximum sizes, combined with ours, become the limits send_npdu applies
            // for this connection.
            sizes_ = clamp_peer_sizes(accept, kScOurSizes);
            state_ = State::Connected;
            state_since_ = now;
            backoff_ = timings_.reconnect_min;
            failures_told_.clear();
            next_probe_ = now + timings_.reconnect_min;
            say("BACnet/SC: connected to " + hub_text());
        } else if (m.function == ScFunction::Result) {
            const auto& r = std::get<ScResult>(m.payload);
            if (!r.nak) return;
            const ScError e = sc_result_error(r);
            commands_.push_back(ScClose{});
            if (e.error_class == error_class::communication &&
                e.error_code == error_code::node_duplicate_vmac) {
                // Picks a new VMAC from the random value's low six octets, forcing the low nibble
                // of the first octet to 2 and keeping its high nibble. Without a generator the
                // same VMAC is offered again on the next attempt.
                if (random_) {
                    const std::uint64_t bits = random_();
                    for (std::size_t i = 0; i < kScVmacLength; ++i)
                        vmac_[i] = static_cast<std::uint8_t>(bits >> (8 * i));
                    vmac_[0] = static_cast<std::uint8_t>((vmac_[0] & 0xF0) | 0x02);
                }
                // Counted as a failed attempt, so it may switch to the failover hub or wait out
                // the backoff.
                lost(now, "our VMAC is in use by another node: trying again with a new one", false);
                return;
            }
            lost(now, "the hub refused the connection: " + describe(m), false);
        } else if (m.function == ScFunction::HeartbeatRequest) {
            ScMessage ack;
            ack.function = ScFunction::HeartbeatAck;
            ack.message_id = m.message_id;
            send(std::move(ack));
        }
        return;
    }
    if (state_ == State::Disconnecting) {
        if (m.function == ScFunction::DisconnectAck ||
            (m.function == ScFunction::Result &&
             std::get<ScResult>(m.payload).for_function ==
                 static_cast<std::uint8_t>(ScFunction::DisconnectRequest)))
            finish_disconnect(now);
        return;
    }
    // Connected.
    switch (m.function) {
        case ScFunction::EncapsulatedNpdu: {
            // Only NPDUs with no destination, or the broadcast destination, are accepted; any
            // other destination is dropped.
            if (m.destination && *m.destination != kScBroadcastVmac) return;  // not for us
            if (!m.originating) return;  // the hub itself sends no NPDU
            // An unknown header option that must be understood drops the NPDU; only a unicast is
            // answered with a NAK.
            if (const auto marker = sc_option_not_understood(m)) {
                if (!is_broadcast(m))
                    nak(m, error_class::communication, error_code::header_not_understood, *marker);
                return;
            }
            // When full, newer NPDUs are dropped and the queued ones are kept.
            if (inbound_.size() >= kMaxInbound) return;
            inbound_.push_back(ScInbound{*m.originating,
                                         is_broadcast(m) ? Arrival::Broadcast : Arrival::Unicast,
                                         std::get<ScNpdu>(m.payload).npdu});
            return;
        }
        case ScFunction::HeartbeatRequest: {
            ScMessage ack;
            ack.function = ScFunction::HeartbeatAck;
            ack.message_id = m.message_id;
            send(std::move(ack));
            return;
        }
        // The hub's request is acknowledged before the close. It counts as losing a live
        // connection, so the retry comes after reconnect_min and not after the backoff.
        case ScFunction::DisconnectRequest: {
            ScMessage ack;
            ack.function = ScFunction::DisconnectAck;
            ack.message_id = m.message_id;
            send(std::move(ack));
            commands_.push_back(ScClose{});
            lost(now, "the hub asked to disconnect", true);
            return;
        }
        case ScFunction::AddressResolution:
            // No direct connections here: AB.3 allows the NAK.
            if (!is_broadcast(m))
                nak(m, error_class::communication,
                    error_code::optional_functionality_not_supported);
            return;
        // Only a unicast solicitation is answered; the Advertisement reports which hub we are on
        // and our own sizes.
        case ScFunction::AdvertisementSolicitation: {
            if (is_broadcast(m)) return;
            ScMessage ad;
            ad.function = ScFunction::Advertisement;
            ad.message_id = next_id();
            ad.destination = m.originating;
            ad.payload = ScAdvertisement{
                hub_ == ScHub::Primary ? ScHubStatus::Primary : ScHubStatus::Failover, false,
                kScOurSizes.max_bvlc_length, kScOurSizes.max_npdu_length};
            send(std::move(ad));
            return;
        }
        case ScFunction::ProprietaryMessage:
            if (!is_broadcast(m))
                nak(m, error_class::communication, error_code::bvlc_proprietary_function_unknown);
            return;
        case ScFunction::Result:
            handle_result(now, m, std::get<ScResult>(m.payload));
            return;
        default:
            return;  // responses to nothing we sent, Advertisements: nothing to do
    }
}

// Positive results are ignored; NAKs are reported once per distinct text and never end the
// connection.
void ScConnector::handle_result(Clock /*now*/, const ScMessage& m, const ScResult& r) {
    if (!r.nak) return;
    // Never fatal: an NPDU the hub could not deliver, or a Result we cannot make sense of.
    say_failure("BACnet/SC: " + hub_text() + " answered " + describe(m));
}

// Both take functions leave the container empty, so each item is handed over once. Commands must
// be drained after every event to keep their order against the WebSocket.
std::vector<ScCommand> ScConnector::take_commands() { return std::exchange(commands_, {}); }

std::deque<ScInbound> ScConnector::take_inbound() { return std::exchange(inbound_, {}); }

}  // namespace bacstack
