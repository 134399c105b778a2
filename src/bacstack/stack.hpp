// The BACnet/IP client as the engine and the collector use it: data link from the
// environment, receive and NPDU handling with registered service handlers, the
// Who-Is/ReadProperty/WriteProperty senders, the address cache and the transaction
// state machine. Single-threaded: the caller serialises every call; nothing runs in
// the background and time moves only through timer_milliseconds().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bacstack/address.hpp"
#include "bacstack/apdu.hpp"
#include "bacstack/bip.hpp"
#include "bacstack/cov.hpp"
#include "bacstack/environment.hpp"
#include "bacstack/npdu.hpp"
#include "bacstack/read_property_multiple.hpp"
#include "bacstack/socket_calls.hpp"
#include "bacstack/tsm.hpp"
#include "bacstack/udp_transport.hpp"

namespace bacstack {

// Static bindings an operator may give: one absolute path, never the working directory (a
// stray file in a shared temporary directory would re-bind devices).
inline constexpr std::string_view kStaticBindingsFile = "/etc/quillon/address_cache";

class Stack {
  public:
    // A decoded COV notification, who sent it and how it came; a confirmed one with its
    // invoke id, which the handler answers with send_simple_ack() when it takes it.
    using CovNotificationHandler =
        std::function<void(const CovNotification& n, const Address& src, Arrival arrival,
                           std::optional<std::uint8_t> confirmed_invoke_id)>;

    explicit Stack(AddressCache::Clock clock = [] { return std::chrono::steady_clock::now(); });
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // --- our device ---------------------------------------------------------------
    // Our device instance; 4194303 until set. It answers a Who-Is whose range holds it.
    void set_device_instance(std::uint32_t instance) { device_instance_ = instance & kMaxInstance; }
    std::uint32_t device_instance() const { return device_instance_; }
    void set_vendor_id(std::uint16_t vendor_id) { vendor_id_ = vendor_id; }

    // --- data link ------------------------------------------------------------------
    // Opens the data link the environment names (see environment.hpp: BACnet/IP, or
    // BACnet/IPv6 with its VMAC kept in the state directory) and applies the APDU
    // timeout, retries and first invoke id. On failure writes one line naming the
    // interface and the reason to standard error and returns false; the program then
    // exits with status 1 (the library never exits by itself).
    bool init_datalink_from_environment();
    // The same with explicit settings; the message goes to `error` instead.
    bool open_datalink(const LinkSettings& settings, std::string& error,
                       SocketCalls& calls = SocketCalls::system(),
                       const std::string& route_table = kRouteTable);
    // Uses a ready transport (in-memory in tests).
    void attach_datalink(std::unique_ptr<Transport> transport, Endpoint own, Endpoint broadcast);
    // Makes the data link a foreign device of `bbmd` (see BipLink), on this stack's clock,
    // telling the registration's course through the diagnostics. Needs a data link.
    void register_foreign_device(Endpoint bbmd, std::uint16_t time_to_live_s,
                                 ForeignDeviceTiming timing = {});
    // For a link with timed work (a foreign device's registration, an IPv6 address
    // resolution, a hub's heartbeat): does what is due and handles what already waits on
    // the link without waiting (NPDUs go to npdu_handler, as in any receive loop), so a
    // caller that neither sends nor receives for a while still keeps its link up. A plain
    // BACnet/IP node: does nothing.
    void maintain();
    // Whether maintain() has anything to do now (a foreign device whose registration is
    // due or awaits its answer). is_foreign_device() never changes once the link is open.
    bool upkeep_due() const { return link_ && link_->upkeep_due(); }
    bool is_foreign_device() const { return link_ && link_->is_foreign_device(); }
    // Whether the link has timed work of its own (see Datalink::has_upkeep).
    bool has_upkeep() const { return link_ && link_->has_upkeep(); }
    bool has_datalink() const { return link_ != nullptr; }
    Datalink* datalink() { return link_.get(); }
    // The BACnet/IP link, when that is the one open.
    BipLink* bip_link() { return dynamic_cast<BipLink*>(link_.get()); }
    // Uses a ready data link of any kind.
    void attach_datalink(std::unique_ptr<Datalink> link) { link_ = std::move(link); }
    // Where a data link keeps what must survive a restart (its VMAC, its UUID): the cache
    // directory. Empty: nothing is kept, a new identity each start.
    void set_state_directory(std::string directory) { state_directory_ = std::move(directory); }
    const std::string& state_directory() const { return state_directory_; }

    // Waits at most wait_ms for one packet; its NPDU goes to the start of `buffer`, its
    // sender to `src` and how it came to `arrival`. 0 when nothing (usable) came.
    std::size_t receive(Address& src, std::span<std::uint8_t> buffer, unsigned wait_ms,
                        Arrival& arrival);
    // Sleeps until a packet waits, `signal_fd` is readable or `timeout` has passed; with no
    // data link, only until the time-out or the signal.
    Wake wait(std::chrono::milliseconds timeout, int signal_fd);
    // Handles the packets that wait already (at most `limit`); how many came.
    std::size_t handle_waiting(std::size_t limit);
    // receive() and, when a packet came, npdu_handler(); whether one came.
    bool receive_and_handle(Address& src, std::span<std::uint8_t> buffer, unsigned wait_ms);
    // Sends a complete NPDU (header and APDU); octets sent or -1 with errno.
    int send_pdu(const Address& dest, std::span<const std::uint8_t> pdu);
    Address my_address() const;
    Address broadcast_address() const;

    // --- network layer --------------------------------------------------------------
    // Decodes the NPCI (src gets the SNET/SADR of a routed sender, or net 0), drops
    // network-layer messages and PDUs for other networks, dispatches the APDU with how
    // the packet arrived (answers are taken only by unicast).
    void npdu_handler(Address& src, std::span<const std::uint8_t> pdu, Arrival arrival);

    // --- handlers ---------------------------------------------------------------------
    ApduDispatcher& dispatcher() { return dispatcher_; }
    void set_unconfirmed_handler(std::uint8_t service, ApduDispatcher::UnconfirmedHandler h);
    void set_confirmed_handler(std::uint8_t service, ApduDispatcher::ConfirmedHandler h);
    void set_confirmed_ack_handler(std::uint8_t service, ApduDispatcher::ConfirmedAckHandler h);
    void set_confirmed_simple_ack_handler(std::uint8_t service, ApduDispatcher::SimpleAckHandler h);
    void set_error_handler(std::uint8_t service, ApduDispatcher::ErrorHandler h);
    void set_abort_handler(ApduDispatcher::AbortHandler h);
    void set_reject_handler(ApduDispatcher::RejectHandler h);
    void set_unrecognized_service_handler(ApduDispatcher::ConfirmedHandler h);
    // The stock Who-Is handler: answers with our I-Am when our instance is in range.
    ApduDispatcher::UnconfirmedHandler who_is_handler();
    // Gets every well-formed COV notification, confirmed or not; malformed ones are dropped
    // unanswered. Believe one only when it came as Arrival::Unicast: a Broadcast or a
    // Forwarded packet may name a sender it does not come from. The stack does not answer a
    // confirmed notification: the handler does, or leaves it without answer. An empty
    // handler gives the services back to the dispatcher as they were (a confirmed one goes
    // to the unrecognized-service handler, an unconfirmed one nowhere).
    void set_cov_notification_handler(CovNotificationHandler h);

    // --- services -----------------------------------------------------------------------
    // Global broadcast; -1/-1 (or any limit outside 0..4194303) asks every device.
    bool send_who_is(std::int32_t low, std::int32_t high);
    bool send_i_am();
    // Invoke id of the registered request, or 0 when nothing was sent: the device is not
    // bound, no invoke id is free, or the request exceeds the device's maximum APDU. A
    // request whose data-link send fails keeps its id; the resends may still get through.
    std::uint8_t send_read_property(std::uint32_t device, std::uint32_t object_type,
                                    std::uint32_t instance, std::uint32_t property,
                                    std::uint32_t array_index);
    // `encoded_value` is complete application-tagged data; priority 0 sends none.
    std::uint8_t send_write_property(std::uint32_t device, std::uint32_t object_type,
                                     std::uint32_t instance, std::uint32_t property,
                                     std::span<const std::uint8_t> encoded_value,
                                     std::uint8_t priority, std::uint32_t array_index);
    // ReadPropertyMultiple of `accesses` (read_property_multiple.hpp builds them to fit). The
    // same answer as send_read_property; also 0, with a diagnostic, when `accesses` or one of
    // its property lists is empty.
    std::uint8_t send_read_property_multiple(std::uint32_t device,
                                             std::span<const ReadAccessSpec> accesses);
    // SubscribeCOV (13.14); the same answer as send_read_property. It is answered with a
    // Simple-ACK, which ends the transaction like a WriteProperty's.
    std::uint8_t send_subscribe_cov(std::uint32_t device, const CovSubscription& s);
    // A Simple-ACK of our own to a confirmed request of `dest` (a COV notification taken):
    // octets sent or -1 with errno.
    int send_simple_ack(const Address& dest, std::uint8_t invoke_id, std::uint8_t service);

    // --- address cache ------------------------------------------------------------------
    // Empties the cache and loads the static bindings of `static_file` when it exists.
    void address_init(const std::string& static_file = std::string(kStaticBindingsFile));
    bool bind_request(std::uint32_t device, unsigned& max_apdu, Address& address);
    void add_binding(std::uint32_t device, unsigned max_apdu, const Address& address);
    AddressCache& address_cache() { return cache_; }

    // --- transactions ---------------------------------------------------------------------
    void apdu_timeout_set(std::uint16_t ms) { tsm_.set_apdu_timeout(ms); }
    std::uint16_t apdu_timeout() const { return tsm_.apdu_timeout(); }
    void apdu_retries_set(std::uint8_t retries) { tsm_.set_retries(retries); }
    void timer_milliseconds(std::uint16_t ms) { tsm_.timer_milliseconds(ms); }
    bool invoke_id_free(std::uint8_t id) const { return tsm_.invoke_id_free(id); }
    bool invoke_id_failed(std::uint8_t id) const { return tsm_.invoke_id_failed(id); }
    void free_invoke_id(std::uint8_t id) { tsm_.free_invoke_id(id); }
    Tsm& tsm() { return tsm_; }

    // Where refused or failed sends are reported (standard error unless replaced).
    void set_diagnostics(std::function<void(std::string_view)> sink) {
        diagnostics_ = std::move(sink);
    }

  private:
    void handle_who_is(std::span<const std::uint8_t> service, const Address& src);
    void handle_cov_notification(std::span<const std::uint8_t> service, const Address& src,
                                 Arrival arrival, std::optional<std::uint8_t> invoke_id);
    // NPCI for `dest` from us, then the APDU written by `apdu`, into tx_.
    template <class F>
    std::span<const std::uint8_t> build(const Address& dest, bool expecting_reply, F&& apdu);
    std::uint8_t send_confirmed(std::uint32_t device, std::uint8_t service_choice,
                                const char* service_name,
                                const std::function<void(Writer&, std::uint8_t)>& apdu);
    void diagnose(std::string_view message);

    // Who-Is answered lately: at most one I-Am per kIAmEvery, and per asker (the most recent
    // few remembered) one per kIAmPerAskerEvery.
    static constexpr std::chrono::milliseconds kIAmEvery{250};
    static constexpr std::chrono::milliseconds kIAmPerAskerEvery{1000};
    struct Asker {
        Address address;
        std::chrono::steady_clock::time_point answered{};
    };
    std::array<Asker, 16> askers_{};
    std::optional<std::chrono::steady_clock::time_point> last_i_am_;

    std::unique_ptr<Datalink> link_;
    std::string state_directory_;
    AddressCache::Clock clock_;
    AddressCache cache_;
    Tsm tsm_;
    ApduDispatcher dispatcher_;
    std::uint32_t device_instance_ = kMaxInstance;
    std::uint16_t vendor_id_ = 0;
    std::vector<std::uint8_t> tx_;
    std::function<void(std::string_view)> diagnostics_;
    // Each diagnostic text is told at most once a minute; the repeats between are counted.
    struct Told {
        std::chrono::steady_clock::time_point at;
        std::uint64_t repeats = 0;
    };
    std::map<std::string, Told, std::less<>> told_;
    CovNotificationHandler cov_handler_;
};

}  // namespace bacstack
