/*
 * Implements the node's protocol stack around one data link. BACnet/IP is assembled here, while
 * BACnet/IPv6 and BACnet/SC come from their own openers. Received NPDUs pass a network-layer
 * filter and then go to the APDU dispatcher, where services are registered as handlers. Outgoing
 * PDUs are built in one shared buffer. Confirmed requests get the device's address and maximum
 * APDU from the address cache and an invoke id from the transaction state machine, which also
 * resends through send_pdu. Who-Is is answered with a rate-limited I-Am broadcast, and diagnostics
 * are paced per message text.
 */
#include "bacstack/stack.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bacstack/link_open.hpp"
#include "bacstack/read_property.hpp"
#include "bacstack/udp_transport.hpp"
#include "bacstack/who_is.hpp"
#include "bacstack/write_property.hpp"

namespace bacstack {

Stack::Stack(AddressCache::Clock clock)
    : clock_(clock),
      cache_(std::move(clock)),
      tsm_([this](const Address& dest,
                  std::span<const std::uint8_t> pdu) { (void)send_pdu(dest, pdu); },
           clock_),
      dispatcher_(tsm_),
      diagnostics_([](std::string_view m) { std::cerr << m << std::endl; }) {
    // build() returns a span into tx_. Reserving the largest MPDU up front means building a PDU of
    // up to that size does not reallocate.
    tx_.reserve(kMaxMpdu);
}

void Stack::diagnose(std::string_view message) {
    // A command repeated by a front end, or a link that is down, would otherwise write the
    // same line to standard error for every request.
    constexpr auto kQuiet = std::chrono::seconds(60);
    // At most 64 distinct texts are remembered. A 65th new text clears the whole table, and the
    // pending repeat counts of the older texts are lost with it.
    constexpr std::size_t kKinds = 64;
    // With no sink, nothing is recorded either.
    if (!diagnostics_) return;
    const auto now = clock_();
    auto it = told_.find(message);
    // A text seen again within 60 s of its last printing is only counted. Example: printed at t=0,
    // repeated at t=10 and t=30, so repeats becomes 2; at t=70 it prints with " (2 more since the
    // last such message)".
    if (it != told_.end() && now - it->second.at < kQuiet) {
        ++it->second.repeats;
        return;
    }
    std::string line(message);
    if (it == told_.end()) {
        if (told_.size() >= kKinds) told_.clear();
        it = told_.emplace(std::string(message), Told{}).first;
    } else if (it->second.repeats > 0) {
        line += " (" + std::to_string(it->second.repeats) + " more since the last such message)";
    }
    // Both the time and the count restart from this printing.
    it->second.at = now;
    it->second.repeats = 0;
    diagnostics_(line);
}

// --- data link -------------------------------------------------------------------------

bool Stack::init_datalink_from_environment() {
    LinkSettings settings;
    std::string error;
    if (!read_link_environment([](const char* name) { return std::getenv(name); }, settings,
                               error) ||
        !open_datalink(settings, error)) {
        // Open failures go straight to standard error, outside diagnose's pacing.
        std::cerr << error << std::endl;
        return false;
    }
    return true;
}

bool Stack::open_datalink(const LinkSettings& settings, std::string& error, SocketCalls& calls,
                          const std::string& route_table) {
    if (settings.kind != DatalinkKind::Bip) {
        LinkContext context{settings,
                            state_directory_,
                            clock_,
                            [this](std::string_view m) {
                                // The link's own messages reach the sink unpaced. Testing
                                // diagnostics_ at each call follows any later change to the sink.
                                if (diagnostics_) diagnostics_(m);
                            },
                            calls,
                            [](const char* name) { return std::getenv(name); }};
        // Every kind other than Bip and Bip6 is opened as BACnet/SC.
        auto link = settings.kind == DatalinkKind::Bip6 ? open_bip6_link(context, error)
                                                        : open_sc_link(context, error);
        if (!link) return false;
        // The TSM is configured only after the link opened, so a failed open leaves its settings
        // untouched.
        tsm_.set_apdu_timeout(settings.apdu_timeout);
        tsm_.set_retries(settings.apdu_retries);
        tsm_.set_next_invoke_id(settings.first_invoke_id);
        link_ = std::move(link);
        return true;
    }
    std::string iface = settings.iface;
    if (iface.empty()) {
        // The default route is looked up in the route table text passed in.
        iface = default_route_interface(route_table);
        if (iface.empty()) {
            error =
                "BACnet/IP: no interface: BACNET_IFACE is not set and there is no default route";
            return false;
        }
    }
    const std::string prefix = "BACnet/IP: cannot open the data link on interface " + iface + ": ";
    InterfaceAddress ifa;
    std::string reason;
    if (!query_interface(calls, iface, ifa, reason)) {
        error = prefix + reason;
        return false;
    }
    UdpTransport::Options options;
    options.iface = iface;
    options.own = Endpoint{ifa.ip, settings.port};
    // An explicit broadcast bind address wins; otherwise the interface's broadcast address is
    // bound.
    options.broadcast_bind = settings.broadcast_bind.value_or(ifa.broadcast);
    auto transport = UdpTransport::open(options, calls, reason);
    if (!transport) {
        error = prefix + reason;
        return false;
    }
    std::uint32_t bbmd_ip = 0;
    // An empty BBMD address means no foreign-device registration. A bad address returns before
    // attaching, and the opened transport is released with it.
    if (!settings.bbmd_address.empty() && !resolve_ipv4(settings.bbmd_address, bbmd_ip, reason)) {
        error = "BACnet/IP: cannot use BACNET_BBMD_ADDRESS=\"" + settings.bbmd_address +
                "\": " + reason;
        return false;
    }
    tsm_.set_apdu_timeout(settings.apdu_timeout);
    tsm_.set_retries(settings.apdu_retries);
    tsm_.set_next_invoke_id(settings.first_invoke_id);
    // The broadcast endpoint uses the same UDP port as our own.
    attach_datalink(std::move(transport), options.own, Endpoint{ifa.broadcast, settings.port});
    if (!settings.bbmd_address.empty())
        register_foreign_device(Endpoint{bbmd_ip, settings.bbmd_port}, settings.bbmd_time_to_live);
    return true;
}

void Stack::attach_datalink(std::unique_ptr<Transport> transport, Endpoint own,
                            Endpoint broadcast) {
    link_ = std::make_unique<BipLink>(std::move(transport), own, broadcast);
}

void Stack::register_foreign_device(Endpoint bbmd, std::uint16_t time_to_live_s,
                                    ForeignDeviceTiming timing) {
    auto* bip = bip_link();
    // This is a no-op on any link that is not BACnet/IP.
    if (bip == nullptr) return;
    bip->register_foreign_device(
        bbmd, time_to_live_s, clock_,
        [this](std::string_view m) {
            // The link's own lines: changes of its registration, its NAKs already paced.
            if (diagnostics_) diagnostics_(m);
        },
        timing);
}

void Stack::maintain() {
    // maintain() runs first so the link's upkeep, such as relaying the I/O thread's news, happens
    // before its queue is drained.
    if (!link_ || !link_->has_upkeep()) return;
    link_->maintain();
    // Bounded: a flood on the socket cannot hold the caller here.
    std::array<std::uint8_t, kReceiveBuffer> buffer{};
    // At most 64 receives are made per call. A zero-length receive that still consumed a datagram,
    // such as one discarded by the link, does not stop the loop; only an empty queue does.
    for (int i = 0; i < 64; ++i) {
        Address src;
        Arrival arrival;
        const std::size_t n = link_->receive(src, buffer, 0, arrival);
        if (n > 0)
            npdu_handler(src, std::span<const std::uint8_t>(buffer.data(), n), arrival);
        else if (!link_->last_receive_had_datagram())
            break;
    }
}

std::size_t Stack::receive(Address& src, std::span<std::uint8_t> buffer, unsigned wait_ms,
                           Arrival& arrival) {
    if (!link_) return 0;
    return link_->receive(src, buffer, wait_ms, arrival);
}

Wake Stack::wait(std::chrono::milliseconds timeout, int signal_fd) {
    if (link_) return link_->wait(timeout, signal_fd);
    // Without a link, only signal_fd is watched. A negative signal_fd gives poll no descriptors,
    // so it just sleeps for the timeout.
    pollfd fd{signal_fd, POLLIN, 0};
    // poll takes an int. Negative timeouts become 0 and return at once, and very long ones are
    // capped at INT32_MAX milliseconds.
    const auto ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX));
    // A poll error counts as a timeout.
    if (::poll(&fd, signal_fd >= 0 ? 1 : 0, ms) > 0) return Wake::Signal;
    return Wake::Timeout;
}

std::size_t Stack::handle_waiting(std::size_t limit) {
    std::array<std::uint8_t, kReceiveBuffer> buffer{};
    std::size_t n = 0;
    // The count includes datagrams the link consumed but dropped. Example: with limit 10 and three
    // packets waiting, three are handled and the fourth receive, finding nothing, ends the loop
    // with n=3.
    for (; n < limit; ++n) {
        Address src;
        if (!receive_and_handle(src, buffer, 0) && !(link_ && link_->last_receive_had_datagram()))
            break;
    }
    return n;
}

bool Stack::receive_and_handle(Address& src, std::span<std::uint8_t> buffer, unsigned wait_ms) {
    Arrival arrival;
    const std::size_t n = receive(src, buffer, wait_ms, arrival);
    if (n == 0) return false;
    npdu_handler(src, std::span<const std::uint8_t>(buffer.data(), n), arrival);
    return true;
}

int Stack::send_pdu(const Address& dest, std::span<const std::uint8_t> pdu) {
    if (!link_) {
        // The same -1 and errno convention as the links, so callers' strerror messages read
        // sensibly.
        errno = ENOTCONN;
        return -1;
    }
    return link_->send_pdu(dest, pdu);
}

Address Stack::my_address() const { return link_ ? link_->my_address() : Address{}; }
Address Stack::broadcast_address() const {
    if (link_) return link_->broadcast_address();
    Address a;
    // Without a link, the broadcast address is the global broadcast network with no MAC.
    a.net = kBroadcastNetwork;
    return a;
}

// --- network layer -------------------------------------------------------------------------

void Stack::npdu_handler(Address& src, std::span<const std::uint8_t> pdu, Arrival arrival) {
    Reader r(pdu);
    Address dest;
    NpduData data;
    if (!decode_npdu(r, dest, src, data)) return;
    // Router and other network-layer messages are not for a plain node.
    if (data.network_layer_message) return;
    // A DNET other than the global broadcast names a network behind some router, not us.
    if (dest.net != 0 && dest.net != kBroadcastNetwork) return;
    // The reader now stands after the NPDU header, so the dispatcher gets only the APDU.
    dispatcher_.handle(src, r.rest(), arrival);
}

// --- handlers ---------------------------------------------------------------------------------

void Stack::set_unconfirmed_handler(std::uint8_t s, ApduDispatcher::UnconfirmedHandler h) {
    dispatcher_.set_unconfirmed_handler(s, std::move(h));
}
void Stack::set_confirmed_handler(std::uint8_t s, ApduDispatcher::ConfirmedHandler h) {
    dispatcher_.set_confirmed_handler(s, std::move(h));
}
void Stack::set_confirmed_ack_handler(std::uint8_t s, ApduDispatcher::ConfirmedAckHandler h) {
    dispatcher_.set_confirmed_ack_handler(s, std::move(h));
}
void Stack::set_confirmed_simple_ack_handler(std::uint8_t s, ApduDispatcher::SimpleAckHandler h) {
    dispatcher_.set_confirmed_simple_ack_handler(s, std::move(h));
}
void Stack::set_error_handler(std::uint8_t s, ApduDispatcher::ErrorHandler h) {
    dispatcher_.set_error_handler(s, std::move(h));
}
void Stack::set_abort_handler(ApduDispatcher::AbortHandler h) {
    dispatcher_.set_abort_handler(std::move(h));
}
void Stack::set_reject_handler(ApduDispatcher::RejectHandler h) {
    dispatcher_.set_reject_handler(std::move(h));
}
void Stack::set_unrecognized_service_handler(ApduDispatcher::ConfirmedHandler h) {
    dispatcher_.set_unrecognized_service_handler(std::move(h));
}

void Stack::set_cov_notification_handler(CovNotificationHandler h) {
    cov_handler_ = std::move(h);
    // Clearing the handler also clears the dispatcher's entry, so notifications are no longer
    // decoded at all.
    if (!cov_handler_) {
        dispatcher_.set_cov_notification_handler({});
        return;
    }
    dispatcher_.set_cov_notification_handler([this](std::span<const std::uint8_t> service,
                                                    const Address& src, Arrival arrival,
                                                    std::optional<std::uint8_t> invoke_id) {
        handle_cov_notification(service, src, arrival, invoke_id);
    });
}

void Stack::handle_cov_notification(std::span<const std::uint8_t> service, const Address& src,
                                    Arrival arrival, std::optional<std::uint8_t> invoke_id) {
    CovNotification n;
    // A notification that fails to decode is dropped without answer.
    if (!decode_cov_notification(service, n)) return;
    // A copy: the handler may replace itself (unsubscribing as it goes) while it runs.
    const CovNotificationHandler handler = cov_handler_;
    if (handler) handler(n, src, arrival, invoke_id);
}

ApduDispatcher::UnconfirmedHandler Stack::who_is_handler() {
    return [this](std::span<const std::uint8_t> service, const Address& src) {
        handle_who_is(service, src);
    };
}

void Stack::handle_who_is(std::span<const std::uint8_t> service, const Address& src) {
    std::optional<WhoIsRange> range;
    if (!decode_who_is(service, range)) return;
    // With no range, every Who-Is is answered. The range is inclusive: for 100..200, instance 150
    // answers and instance 201 stays silent.
    if (range && (device_instance_ < range->low || device_instance_ > range->high)) return;
    // Our I-Am is a broadcast: one answers every asker of the moment. A host that floods us
    // with Who-Is must not turn each into a broadcast to the whole subnet (and, through a
    // BBMD or a router, to other networks).
    const auto now = clock_();
    // This is a global floor: at most one I-Am per kIAmEvery, whoever asks.
    if (last_i_am_ && now - *last_i_am_ < kIAmEvery) return;
    // askers_ has a fixed size. An unknown asker takes the slot answered longest ago, so a flood
    // from many addresses cycles through the slots rather than growing them.
    auto* asked = std::find_if(askers_.begin(), askers_.end(),
                               [&](const Asker& a) { return a.address == src; });
    // The same asker is answered at most once per kIAmPerAskerEvery.
    if (asked != askers_.end() && now - asked->answered < kIAmPerAskerEvery) return;
    if (asked == askers_.end()) {
        asked = std::min_element(
            askers_.begin(), askers_.end(),
            [](const Asker& a, const Asker& b) { return a.answered < b.answered; });
        asked->address = src;
    }
    asked->answered = now;
    // The times are recorded before sending, so a failed send still counts against both limits.
    last_i_am_ = now;
    (void)send_i_am();
}

// --- services
// -------------------------------------------------------------------------------------

template <class F>
std::span<const std::uint8_t> Stack::build(const Address& dest, bool expecting_reply, F&& apdu) {
    // tx_ is reused: the span returned by an earlier build is overwritten by the next one. The
    // NPDU header carries the destination and our own address as source, and the APDU follows it.
    tx_.clear();
    Writer w(tx_);
    const Address me = my_address();
    encode_npdu(w, &dest, &me, npdu_data_for_apdu(expecting_reply));
    apdu(w);
    return tx_;
}

bool Stack::send_who_is(std::int32_t low, std::int32_t high) {
    const Address dest = broadcast_address();
    const auto pdu = build(dest, false, [&](Writer& w) { encode_who_is(w, low, high); });
    // -1 with errno from the link is the normal failure; 0 octets sent is also treated as failure.
    if (send_pdu(dest, pdu) <= 0) {
        diagnose(std::string("Failed to Send Who-Is Request (") + std::strerror(errno) + ")");
        return false;
    }
    return true;
}

bool Stack::send_i_am() {
    const Address dest = broadcast_address();
    // The I-Am always advertises our kMaxApdu and no segmentation.
    const IAm me{device_instance_, static_cast<unsigned>(kMaxApdu), kSegmentationNone, vendor_id_};
    const auto pdu = build(dest, false, [&](Writer& w) { encode_i_am(w, me); });
    return send_pdu(dest, pdu) > 0;
}

std::uint8_t Stack::send_confirmed(std::uint32_t device, std::uint8_t service_choice,
                                   const char* service_name,
                                   const std::function<void(Writer&, std::uint8_t)>& apdu) {
    // Throughout this function 0 is returned for "not sent": no link, no binding in the cache, or
    // no free invoke id.
    if (!link_) return 0;
    unsigned max_apdu = 0;
    Address dest;
    if (!cache_.bind_request(device, max_apdu, dest)) return 0;
    const std::uint8_t invoke_id = tsm_.next_free_invoke_id(dest);
    if (invoke_id == 0) return 0;
    std::size_t apdu_start = 0;
    const auto pdu = build(dest, true, [&](Writer& w) {
        // The offset is taken inside the lambda, after build has written the NPDU header. Example:
        // a 30-octet PDU with a 6-octet header gives apdu_len 24.
        apdu_start = w.size();
        apdu(w, invoke_id);
    });
    const std::size_t apdu_len = pdu.size() - apdu_start;
    // The limit is the smaller of the device's maximum and ours. Example: a device taking 206
    // octets against our larger kMaxApdu gives 206.
    const std::size_t limit = std::min<std::size_t>(max_apdu, kMaxApdu);
    if (apdu_len > limit) {
        // The reserved id is released before returning, so refused requests do not use up invoke
        // ids.
        tsm_.free_invoke_id(invoke_id);
        diagnose(std::string("Failed to Send ") + service_name +
                 " Request (exceeds destination maximum APDU)!");
        return 0;
    }
    // The transaction is recorded before the first send. If that send fails, the TSM still holds
    // the PDU for its retries, and the invoke id is returned so the caller can await the outcome.
    tsm_.set_confirmed_transaction(invoke_id, dest, service_choice, pdu);
    if (send_pdu(dest, pdu) <= 0) {
        diagnose(std::string("Failed to Send ") + service_name + " Request (" +
                 std::strerror(errno) + ")");
    }
    return invoke_id;
}

std::uint8_t Stack::send_read_property(std::uint32_t device, std::uint32_t object_type,
                                       std::uint32_t instance, std::uint32_t property,
                                       std::uint32_t array_index) {
    const ReadPropertyRequest request =
        read_property_request(object_type, instance, property, array_index);
    return send_confirmed(
        device, service::kReadProperty, "ReadProperty",
        [&](Writer& w, std::uint8_t id) { encode_read_property(w, id, request); });
}

std::uint8_t Stack::send_write_property(std::uint32_t device, std::uint32_t object_type,
                                        std::uint32_t instance, std::uint32_t property,
                                        std::span<const std::uint8_t> encoded_value,
                                        std::uint8_t priority, std::uint32_t array_index) {
    // Values from 0 up to kLowestPriority pass this test.
    if (priority > kLowestPriority) {
        diagnose("Failed to Send WriteProperty Request (priority out of 1..16)");
        return 0;
    }
    // This is a first refusal on the value's size alone, before an id is reserved. The full APDU
    // is checked against the device's limit in send_confirmed.
    if (encoded_value.size() >= kMaxApdu) {
        diagnose("Failed to Send WriteProperty Request (exceeds destination maximum APDU)!");
        return 0;
    }
    const WritePropertyRequest request{
        ObjectId{static_cast<std::uint16_t>(object_type & kMaxObjectType), instance & kMaxInstance},
        property, array_index, encoded_value, priority};
    return send_confirmed(
        device, service::kWriteProperty, "WriteProperty",
        [&](Writer& w, std::uint8_t id) { encode_write_property(w, id, request); });
}

std::uint8_t Stack::send_read_property_multiple(std::uint32_t device,
                                                std::span<const ReadAccessSpec> accesses) {
    const auto has_nothing = [](const ReadAccessSpec& s) { return s.properties.empty(); };
    // An empty list, or any entry with no properties, is refused.
    if (accesses.empty() || std::any_of(accesses.begin(), accesses.end(), has_nothing)) {
        diagnose("Failed to Send ReadPropertyMultiple Request (nothing to read)");
        return 0;
    }
    // Refused before an id is reserved or the request is built, whatever the device takes.
    if (kConfirmedRequestHeader + encoded_size(accesses) > kMaxApdu) {
        diagnose("Failed to Send ReadPropertyMultiple Request (exceeds destination maximum APDU)!");
        return 0;
    }
    return send_confirmed(
        device, service::kReadPropertyMultiple, "ReadPropertyMultiple",
        [&](Writer& w, std::uint8_t id) { encode_read_property_multiple(w, id, accesses); });
}

std::uint8_t Stack::send_subscribe_cov(std::uint32_t device, const CovSubscription& s) {
    return send_confirmed(device, service::kSubscribeCov, "SubscribeCOV",
                          [&](Writer& w, std::uint8_t id) {
                              encode_confirmed_request_header(w, id, service::kSubscribeCov);
                              encode_subscribe_cov(w, s);
                          });
}

int Stack::send_simple_ack(const Address& dest, std::uint8_t invoke_id, std::uint8_t service) {
    // A simple ack answers a request, so it is neither tracked by the TSM nor expected to be
    // answered.
    const auto pdu =
        build(dest, false, [&](Writer& w) { encode_simple_ack(w, invoke_id, service); });
    return send_pdu(dest, pdu);
}

// --- address cache
// ---------------------------------------------------------------------------------

void Stack::address_init(const std::string& static_file) {
    // The cache is emptied first. The static file is loaded only if it exists, and its load result
    // is ignored, so a missing or unreadable file leaves an empty cache.
    cache_.clear();
    struct stat st;
    if (!static_file.empty() && ::stat(static_file.c_str(), &st) == 0)
        (void)cache_.load_static_file(static_file);
}

bool Stack::bind_request(std::uint32_t device, unsigned& max_apdu, Address& address) {
    return cache_.bind_request(device, max_apdu, address);
}

void Stack::add_binding(std::uint32_t device, unsigned max_apdu, const Address& address) {
    cache_.add_binding(device, max_apdu, address);
}

}  // namespace bacstack
