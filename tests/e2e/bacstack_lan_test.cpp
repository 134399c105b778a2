// The BACnet/IP client against independent simulated devices on a private test LAN:
// discovery, reads of every data type, writes, error answers, timing of silent and slow
// devices, devices on other addresses and behind a router, answers that are not the
// transaction's, and a capture judged by tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "bacstack/read_property.hpp"
#include "bacstack/stack.hpp"
#include "bacstack/transactions.hpp"
#include "bacstack/who_is.hpp"
#include "lan_test.hpp"
#include "outcome/transaction.hpp"

using namespace bacstack;
using namespace testlan;
using nlohmann::json;

namespace {

// Renders bytes as lower-case hex pairs separated by single spaces, which is how every expected
// `data` string in these tests is written. For example, {0x91, 0x01} gives "91 01", and no bytes
// give an empty string.
std::string hex_of(std::span<const std::uint8_t> bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        // The high nibble comes first, then the low one, so 0xac becomes 'a' then 'c'.
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Timing of one transaction wait, in milliseconds (the engine's settings).
struct Timing {
    long timeout = 3000;      // binding wait
    long timeout_tsm = 3000;  // time before the transaction timer is stepped
    long delay = 100;         // receive wait and step size
};

// Records how one transaction ended. `kind` is the ending; `data` is filled for Ack, Error, Reject
// and Abort and stays empty otherwise. `elapsed` is wall time from just before sending to the end
// of the wait, including any binding wait.
struct Outcome {
    enum Kind {
        // Stays Pending when the engine reports an answer that no handler below recorded, such as
        // an ACK whose application data fails to decode.
        Pending,
        Ack,
        SimpleAck,
        Error,
        Reject,
        Abort,
        TsmTimeout,
        ApduTimeout
    } kind = Pending;
    std::string data;  // application data of an ACK (hex), or "class:code" / reason
    std::chrono::milliseconds elapsed{};
};

// A client in the client namespace, with handlers that keep what the transaction in flight
// gets, matched the way the engine matches (the address the request went to and its invoke
// id). Every answer that reaches a handler at all is noted in `reached`. The transaction
// table paces the wait as the engine's does; these handlers take the answers in its place.
class Client {
  public:
    // ns_ enters the client namespace before the body runs, so the datalink opened in the body
    // gets its socket there. If entering fails or the datalink cannot be opened, the constructor
    // returns early with `ready` false and the reason in `error`.
    explicit Client(const Lan& lan, LinkSettings settings = {}) : ns_(lan.client()) {
        if (!ns_.ok()) {
            error = "cannot enter " + lan.client();
            return;
        }
        if (!stack.open_datalink(settings, error)) return;
        // These default timings never govern a wait, because transaction() sets the caller's
        // Timing on the table before each one.
        table_ = std::make_unique<TransactionTable>(stack, TransactionTimings{});
        stack.set_diagnostics([this](std::string_view m) { diagnostics.emplace_back(m); });
        stack.set_unconfirmed_handler(service::kWhoIs, stack.who_is_handler());
        // Each I-Am that decodes is stored by device id, and a later one from the same device
        // replaces the earlier. It is also bound in the stack, so reads of that device need no
        // Who-Is of their own.
        stack.set_unconfirmed_handler(service::kIAm, [this](auto service, const Address& src) {
            IAm i_am;
            if (!decode_i_am(service, i_am)) return;
            i_ams[i_am.device_id] = {src, i_am};
            stack.add_binding(i_am.device_id, i_am.max_apdu, src);
        });
        // In every handler below, note() runs before matches(). So `reached` logs answers with any
        // invoke id from any sender, while only a matching answer changes the outcome.
        stack.set_confirmed_ack_handler(service::kReadProperty,
                                        [this](auto service, const Address& src, auto& d) {
                                            note("complex ack", src, d.invoke_id);
                                            if (!matches(src, d.invoke_id)) return true;
                                            ReadPropertyAck ack;
                                            if (!decode_read_property_ack(service, ack))
                                                return true;
                                            set(Outcome::Ack, hex_of(ack.application_data));
                                            return true;
                                        });
        stack.set_confirmed_simple_ack_handler(service::kWriteProperty,
                                               [this](const Address& src, std::uint8_t id) {
                                                   note("simple ack", src, id);
                                                   if (matches(src, id))
                                                       set(Outcome::SimpleAck, "");
                                               });
        // One handler serves Error answers to both ReadProperty and WriteProperty and records
        // "class:code" in decimal, for example "2:32".
        auto on_error = [this](const Address& src, std::uint8_t id, std::uint32_t cls,
                               std::uint32_t code) {
            note("error", src, id);
            if (matches(src, id))
                set(Outcome::Error, std::to_string(cls) + ":" + std::to_string(code));
        };
        stack.set_error_handler(service::kReadProperty, on_error);
        stack.set_error_handler(service::kWriteProperty, on_error);
        stack.set_reject_handler([this](const Address& src, std::uint8_t id, std::uint8_t reason) {
            note("reject", src, id);
            if (matches(src, id)) set(Outcome::Reject, std::to_string(reason));
        });
        stack.set_abort_handler(
            [this](const Address& src, std::uint8_t id, std::uint8_t reason, bool) {
                note("abort", src, id);
                if (matches(src, id)) set(Outcome::Abort, std::to_string(reason));
            });
        // Set last, so `ready` means every handler above is installed.
        ready = true;
    }

    // Receives and handles packets for `ms`.
    void listen(long ms) {
        // Pumps in 20 ms slices until the deadline, so a call can overrun `ms` by up to one slice
        // plus handling time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) pump(20);
    }

    // `index` defaults to kArrayAll, which reads the whole property; ReadOfEachDataType passes 1
    // for its single element read.
    Outcome read(std::uint32_t device, std::uint32_t type, std::uint32_t instance,
                 std::uint32_t property, Timing timing = {}, std::uint32_t index = kArrayAll) {
        return transaction(device, timing, [&] {
            return stack.send_read_property(device, type, instance, property, index);
        });
    }
    // Writes at priority 16 with no array index; the simulator's event in
    // WriteAcknowledgedAndWriteRefused confirms the priority.
    Outcome write(std::uint32_t device, std::uint32_t type, std::uint32_t instance,
                  std::uint32_t property, std::vector<std::uint8_t> value, Timing timing = {}) {
        return transaction(device, timing, [&] {
            return stack.send_write_property(device, type, instance, property, value, 16,
                                             kArrayAll);
        });
    }

    Stack stack;
    bool ready = false;
    std::string error;
    std::vector<std::string> diagnostics;
    std::map<std::uint32_t, std::pair<Address, IAm>> i_ams;
    // Answers that reached a handler during the last transaction: "<kind> <id> from <addr>".
    std::vector<std::string> reached;
    // Called with the invoke id right after the request has gone out.
    std::function<void(std::uint8_t)> after_send;

  private:
    // pending_id_ is 0 between transactions and after a send that returned 0, so nothing matches
    // then. Inside a transaction, both the invoke id and the sender must equal the request's, so
    // an answer with the right id from another host is ignored.
    bool matches(const Address& src, std::uint8_t id) const {
        return pending_id_ != 0 && id == pending_id_ && src == pending_target_;
    }
    void note(const char* kind, const Address& src, std::uint8_t id) {
        reached.push_back(std::string(kind) + " " + std::to_string(id) + " from " + to_string(src));
    }
    // Overwrites the previous value, so if several matching answers are handled during one wait,
    // the last one wins.
    void set(Outcome::Kind k, std::string data) {
        outcome_.kind = k;
        outcome_.data = std::move(data);
    }
    // The sender is discarded here because the handlers receive the source address themselves; the
    // same rx_ buffer serves every receive.
    bool pump(long wait_ms) {
        Address sender;
        return stack.receive_and_handle(sender, rx_, static_cast<unsigned>(wait_ms));
    }

    // The engine's transaction wait, with this client's timings.
    Outcome transaction(std::uint32_t device, Timing timing,
                        const std::function<std::uint8_t()>& send) {
        // Reset first, so an earlier transaction's kind, data or reached lines cannot carry over
        // into this one.
        outcome_ = {};
        reached.clear();
        // The same millisecond delay goes to the table twice as a 16-bit count and once as a
        // duration.
        const auto d16 = static_cast<std::uint16_t>(timing.delay);
        table_->set_timings(TransactionTimings{std::chrono::milliseconds(timing.timeout),
                                               std::chrono::milliseconds(timing.timeout_tsm), d16,
                                               d16, std::chrono::milliseconds(timing.delay)});
        // Timing starts before the send, so `elapsed` also covers the binding wait and the first
        // pass.
        const auto start = std::chrono::steady_clock::now();
        // Wraps the caller's send so matching is armed the moment a request is out. An id of 0
        // means nothing was sent, and matching stays off.
        auto send_and_tell = [&] {
            const std::uint8_t id = send();
            if (id != 0) {
                pending_id_ = id;
                // The target is the address the transaction state machine recorded for this id.
                // For a routed device, that is the full routed address the handlers will be given.
                pending_target_ = *stack.tsm().destination(id);
                // The hook runs after pending_id_ and pending_target_ are set, so anything it
                // provokes is judged against this transaction.
                if (after_send) after_send(id);
            }
            return id;
        };
        // run_transaction drives sending, waiting and resending with the table's timings. Answers
        // reach outcome_ only through the handlers above, so only the two ways of giving up are
        // mapped here.
        const bacstack::Outcome ended =
            outcome::run_transaction(stack, *table_, device, 0, send_and_tell).outcome;
        // A transaction timer that ran out becomes TsmTimeout. Any other ending without an answer
        // becomes ApduTimeout, as in the read of the unbound device 4321.
        if (std::holds_alternative<ending::TimedOut>(ended)) {
            outcome_.kind = Outcome::TsmTimeout;
        } else if (!answered(ended)) {
            outcome_.kind = Outcome::ApduTimeout;
        }
        // Cleared before returning, so answers that arrive between transactions, like the late
        // ones in LateAnswersAndAForeignAbortDoNotEndTheTransaction, can no longer match.
        pending_id_ = 0;
        pending_target_ = Address{};
        outcome_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return outcome_;
    }

    InNamespace ns_;
    std::unique_ptr<TransactionTable> table_;
    // 0 means no transaction is in flight; an id is stored here only when send returned a non-zero
    // one.
    std::uint8_t pending_id_ = 0;
    Address pending_target_;
    Outcome outcome_;
    std::array<std::uint8_t, kReceiveBuffer> rx_{};
};

class BacnetLan : public LanTest {
  protected:
    // Builds the simulator's description of one device, "dev-<instance>", on port 47808. It
    // announces itself by broadcast and holds one analog value whose present value is REAL 21.5,
    // the value kReal21_5 expects back; `iface` is overridden for the device behind the router.
    static json device(std::uint32_t instance, const std::string& iface = "0.0.0.0") {
        return json{{"instance", instance},
                    {"name", "dev-" + std::to_string(instance)},
                    {"interface", iface},
                    {"port", 47808},
                    {"broadcastAddress", "10.78.0.255"},
                    {"iAm", "broadcast"},
                    {"objects",
                     json::array({json{
                         {"id", "ANALOG_VALUE:1"},
                         {"props", {{"PRESENT_VALUE", {{"type", "REAL"}, {"value", 21.5}}}}}}})}};
    }
    // Wraps one such device in a complete simulator config with a run limit of 120 seconds.
    static json one_device(std::uint32_t instance) {
        return json{{"maxRunSeconds", 120}, {"devices", {device(instance)}}};
    }
};

// The hex of that REAL 21.5 present value as the ACK's application data carries it.
const char* kReal21_5 = "44 41 ac 00 00";

TEST_F(BacnetLan, DiscoveryByBroadcastAndByRange) {
    Simulator a(*lan_, 'A', Simulator::load_config("device1234.json"));
    Simulator b(*lan_, 'B', one_device(7002));
    ASSERT_TRUE(a.ready() && b.ready());
    // No BACNET_IFACE: the interface of the client's default route.
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    // The address comes from that interface, on port 47808.
    EXPECT_EQ(to_string(c.stack.my_address()), "10.78.0.10:47808");

    // Passing -1, -1 sends a Who-Is with no range, which the missing lowLimit in device A's first
    // event confirms.
    ASSERT_TRUE(c.stack.send_who_is(-1, -1));
    // The 1.5 s window must hold both I-Ams; later answers are not counted.
    c.listen(1500);
    ASSERT_EQ(c.i_ams.size(), 2u);
    EXPECT_EQ(to_string(c.i_ams.at(1234).first), "10.78.0.11:47808");
    EXPECT_EQ(c.i_ams.at(1234).second.max_apdu, 1476u);
    EXPECT_EQ(c.i_ams.at(1234).second.vendor_id, 999);
    EXPECT_EQ(to_string(c.i_ams.at(7002).first), "10.78.0.12:47808");
    EXPECT_EQ(a.events("whoIs").at(0).count("lowLimit"), 0u) << "no range sent";

    // Cleared so the size check below counts only answers to the ranged Who-Is.
    c.i_ams.clear();
    ASSERT_TRUE(c.stack.send_who_is(7002, 7002));
    c.listen(1000);
    ASSERT_EQ(c.i_ams.size(), 1u);
    EXPECT_EQ(c.i_ams.count(7002), 1u);
    // Device A did receive the ranged request. That one ranged event, together with i_ams holding
    // only 7002, shows the range kept it quiet.
    const auto ranged = a.events("whoIs", {{"lowLimit", 7002}, {"highLimit", 7002}});
    EXPECT_EQ(ranged.size(), 1u) << "device 1234 saw the range and kept quiet";
}

TEST_F(BacnetLan, DefaultRouteIsTakenFromTheCallingThreadsNamespace) {
    // A thread other than the process leader moves into the client namespace, whose default
    // route is moved to an interface name the root namespace does not have: the interface
    // must come from that namespace's routes, not from the leader's.
    const std::string cli = lan_->client();
    // A veth pair kept inside the namespace: the kernel may have no dummy interfaces.
    ASSERT_EQ(run({"ip", "-n", cli, "link", "add", "qltdflt0", "type", "veth", "peer", "name",
                   "qltdflt1"}),
              0);
    run({"ip", "-n", cli, "link", "set", "qltdflt1", "up"});
    run({"ip", "-n", cli, "addr", "add", "10.78.0.99/32", "dev", "qltdflt0"});
    run({"ip", "-n", cli, "link", "set", "qltdflt0", "up"});
    run({"ip", "-n", cli, "route", "replace", "default", "dev", "qltdflt0"});
    std::string address, error;
    // A separate thread enters the namespace so the process leader stays outside it, and the Stack
    // is built and opened entirely inside that thread.
    std::thread t([&] {
        InNamespace ns(cli);
        if (!ns.ok()) return;
        Stack stack;
        if (stack.open_datalink(LinkSettings{}, error)) address = to_string(stack.my_address());
    });
    t.join();
    // The usual default route is restored and the veth deleted before the check, so a failed
    // expectation still leaves the namespace as the other tests need it.
    run({"ip", "-n", cli, "route", "replace", "default", "via", "10.78.0.1", "dev", "eth0",
         "onlink"});
    run({"ip", "-n", cli, "link", "del", "qltdflt0"});
    EXPECT_EQ(address, "10.78.0.99:47808") << error;
}

TEST_F(BacnetLan, ReadOfEachDataType) {
    Simulator a(*lan_, 'A', Simulator::load_config("device1234.json"));
    ASSERT_TRUE(a.ready());
    LinkSettings s;
    // Names eth0 explicitly, whereas the other tests rely on the default route.
    s.iface = "eth0";
    Client c(*lan_, s);
    ASSERT_TRUE(c.ready) << c.error;
    // Binds device 1234 before the cases, so every read below goes straight out.
    c.stack.send_who_is(1234, 1234);
    c.listen(800);

    // `len` counts the charset byte plus the text. Up to 4 it fits in the tag byte; otherwise one
    // length byte follows. For example, 'G','r',0xFC,0xDF,'e' has len 6 and gives "75 06 05 47 72
    // fc df 65".
    auto char_string = [](std::uint8_t charset, std::vector<std::uint8_t> text) {
        std::vector<std::uint8_t> v;
        const std::size_t len = text.size() + 1;
        if (len <= 4) {
            v.push_back(static_cast<std::uint8_t>(0x70 | len));
        } else {
            v = {0x75, static_cast<std::uint8_t>(len)};
        }
        v.push_back(charset);
        v.insert(v.end(), text.begin(), text.end());
        return hex_of(v);
    };
    const std::string utf8 = "Привет, мир! Ёжик";
    std::vector<std::uint8_t> ucs2;
    for (std::uint16_t u :
         {0x41F, 0x440, 0x438, 0x432, 0x435, 0x442, 0x20, 0x55, 0x43, 0x53, 0x2D, 0x32}) {
        // Each UCS-2 code unit is pushed high byte first.
        ucs2.push_back(static_cast<std::uint8_t>(u >> 8));
        ucs2.push_back(static_cast<std::uint8_t>(u));
    }
    const double big = 1.234567890123e100;
    std::uint64_t bits;
    // memcpy takes the double's bit pattern. The loop below appends it most significant byte
    // first, whatever the host's byte order, after the two leading bytes.
    std::memcpy(&bits, &big, 8);
    std::vector<std::uint8_t> dbl = {0x55, 0x08};
    for (int i = 7; i >= 0; --i) dbl.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));

    struct Case {
        const char* what;
        std::uint32_t type, instance, property;
        std::string data;
    };
    const Case cases[] = {
        {"real", 2, 1, 85, kReal21_5},
        {"enumerated", 3, 2, 85, "91 01"},
        {"boolean", 3, 2, 81, "10"},
        {"bit string of 4 bits", 3, 2, 111, "82 04 40"},
        {"character string UTF-8", 40, 3, 85, char_string(0, {utf8.begin(), utf8.end()})},
        {"character string UCS-2", 40, 4, 85, char_string(4, ucs2)},
        {"character string ISO 8859-1", 40, 5, 85, char_string(5, {'G', 'r', 0xFC, 0xDF, 'e'})},
        {"signed", 45, 6, 85, "33 fe 1d c0"},
        {"unsigned", 48, 7, 85, "24 ee 6b 28 00"},
        {"double", 46, 8, 85, hex_of(dbl)},
        {"octet string", 47, 9, 85, "65 05 de ad be ef 00"},
        {"bit string of 9 bits", 39, 10, 85, "83 07 b0 80"},
        {"date", 42, 11, 85, "a4 7c 02 1d 04"},
        {"date with wildcards", 42, 12, 85, "a4 ff 0c 19 ff"},
        {"time", 50, 13, 85, "b4 0d 2d 1e 19"},
        {"date-time", 44, 14, 85, "a4 7c 05 01 03 b4 08 1e 00 00"},
        {"object identifier", 2, 1, 75, "c4 00 80 00 01"},
        {"device object by the wildcard instance", 8, 4194303, 75, "c4 02 00 04 d2"},
        {
            "list element by index",
            8,
            1234,
            76,
            "c4 02 00 04 d2",
        },
    };
    for (const Case& k : cases) {
        // Only the case with this name reads element 1; every other case reads the whole property.
        const std::uint32_t index = std::string(k.what) == "list element by index" ? 1 : kArrayAll;
        const Outcome o = c.read(1234, k.type, k.instance, k.property, Timing{}, index);
        EXPECT_EQ(o.kind, Outcome::Ack) << k.what << " " << o.data;
        EXPECT_EQ(o.data, k.data) << k.what;
    }
    // Constructed values arrive whole between the tags: a weekly schedule of 7 days.
    const Outcome weekly = c.read(1234, 17, 15, 123);
    ASSERT_EQ(weekly.kind, Outcome::Ack);
    // An Ack carries the weekly schedule's data, so the first and last hex pairs exist; only the
    // enclosing tags are checked, not the days themselves.
    EXPECT_EQ(weekly.data.substr(0, 2), "0e");
    EXPECT_EQ(weekly.data.substr(weekly.data.size() - 2), "0f");
}

TEST_F(BacnetLan, WriteAcknowledgedAndWriteRefused) {
    Simulator a(*lan_, 'A', Simulator::load_config("device1234.json"));
    ASSERT_TRUE(a.ready());
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    // No I-Am yet: the write's own directed Who-Is binds the device.
    const Outcome ok = c.write(1234, 2, 1, 85, {0x44, 0x42, 0x29, 0x00, 0x00});  // REAL 42.25
    EXPECT_EQ(ok.kind, Outcome::SimpleAck);
    // The simulator reports events asynchronously, so the test waits up to 2 s for this one before
    // reading it.
    ASSERT_TRUE(a.wait_event("writeProperty", {{"device", 1234}}, 2s));
    const json w = a.events("writeProperty").at(0);
    EXPECT_EQ(w["priority"], 16);
    // Compares the entire datagram the simulator received, so any change in how this request is
    // encoded fails here.
    EXPECT_EQ(w["rawHex"],
              "810a001a0104000501" + std::string("0f0c00800001195") + "53e44422900003f4910")
        << "the simulator saw exactly our request";
    // Reading the value back shows the write took effect.
    EXPECT_EQ(c.read(1234, 2, 1, 85).data, "44 42 29 00 00");

    const Outcome denied = c.write(1234, 3, 2, 85, {0x91, 0x00});
    EXPECT_EQ(denied.kind, Outcome::Error);
    // A refused write ends as Error, with class and code in decimal.
    EXPECT_EQ(denied.data, "2:40") << "property / write-access-denied";
    EXPECT_EQ(c.write(1234, 2, 1, 85, {0x21, 0x05}).data, "2:9") << "property / invalid-data-type";
}

TEST_F(BacnetLan, ErrorRejectAndAbortAnswersEndTheTransaction) {
    Simulator a(*lan_, 'A', Simulator::load_config("device1234.json"));
    ASSERT_TRUE(a.ready());
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    struct Case {
        const char* what;
        json fault;  // rule for present-value of analog-value 1, or null
        std::uint32_t type, instance, property;
        Outcome::Kind kind;
        const char* data;
    };
    const Case cases[] = {
        {"unknown property", nullptr, 2, 1, 4000, Outcome::Error, "2:32"},
        {"unknown object", nullptr, 2, 99, 85, Outcome::Error, "1:31"},
        {"reject",
         {{"action", "reject"}, {"reason", "INVALID_TAG"}},
         2,
         1,
         85,
         Outcome::Reject,
         "4"},
        {"abort",
         {{"action", "abort"}, {"reason", "SEGMENTATION_NOT_SUPPORTED"}},
         2,
         1,
         85,
         Outcome::Abort,
         "4"},
        {"error by rule",
         {{"action", "error"}, {"errorClass", "DEVICE"}, {"errorCode", "OPERATIONAL_PROBLEM"}},
         2,
         1,
         85,
         Outcome::Error,
         "0:25"},
    };
    for (const Case& k : cases) {
        // Each rule is installed just before its read and limited to one use, so later cases see
        // the object behave normally again.
        if (!k.fault.is_null()) {
            json rule = k.fault;
            rule["service"] = "readProperty";
            rule["obj"] = "ANALOG_VALUE:1";
            rule["count"] = 1;
            ASSERT_TRUE(a.command({{"cmd", "fault"}, {"rule", rule}}));
        }
        const Outcome o = c.read(1234, k.type, k.instance, k.property);
        EXPECT_EQ(o.kind, k.kind) << k.what;
        EXPECT_EQ(o.data, k.data) << k.what;
        // 2 s is below the default 3000 ms timings, so a case that ended by timeout would fail
        // here.
        EXPECT_LT(o.elapsed, 2s) << "ended by the answer, not by a timeout: " << k.what;
    }
}

TEST_F(BacnetLan, SilentDeviceIsSentFourTimesThenTimesOut) {
    Simulator a(*lan_, 'A', one_device(1234));
    ASSERT_TRUE(a.ready());
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    // A drop rule with no count applies to every ReadProperty, so no transmission is ever
    // answered.
    ASSERT_TRUE(
        a.command({{"cmd", "fault"}, {"rule", {{"service", "readProperty"}, {"action", "drop"}}}}));
    // The timer is stepped after 300 ms in 200 ms passes, so the read gives up in at least 300 ms
    // and well before the 3 s binding wait.
    const Timing timing{3000, 300, 200};
    const Outcome o = c.read(1234, 2, 1, 85, timing);
    EXPECT_EQ(o.kind, Outcome::TsmTimeout);
    // timeout_tsm, then four stepping passes of up to `delay` each (the first pass may
    // also wait for the binding).
    EXPECT_GE(o.elapsed, 300ms);
    EXPECT_LT(o.elapsed, 3000ms);
    // Gives the simulator's last events time to arrive before they are counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(a.events("readProperty").size(), 4u) << "one request and three resends";
    EXPECT_EQ(a.events("fault", {{"action", "drop"}}).size(), 4u);

    // An unbound device that nobody answers for: APDU timeout, one directed Who-Is.
    const Outcome unbound = c.read(4321, 2, 1, 85, Timing{600, 3000, 100});
    EXPECT_EQ(unbound.kind, Outcome::ApduTimeout);
    EXPECT_GE(unbound.elapsed, 600ms);
    EXPECT_EQ(a.events("whoIs", {{"lowLimit", 4321}, {"highLimit", 4321}}).size(), 1u);
}

TEST_F(BacnetLan, DelayedAnswerIsTakenWithinTheTransaction) {
    Simulator a(*lan_, 'A', one_device(1234));
    ASSERT_TRUE(a.ready());
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    // Bound in advance, so the 1200 ms delay is the only wait being measured.
    c.stack.send_who_is(1234, 1234);
    c.listen(500);
    ASSERT_TRUE(a.command(
        {{"cmd", "fault"},
         {"rule",
          {{"service", "readProperty"}, {"action", "delay"}, {"ms", 1200}, {"count", 1}}}}));
    // timeout_tsm of 3000 exceeds the 1200 ms delay, so the answer arrives before the timer could
    // cause a resend.
    const Outcome o = c.read(1234, 2, 1, 85, Timing{3000, 3000, 100});
    EXPECT_EQ(o.kind, Outcome::Ack);
    EXPECT_EQ(o.data, kReal21_5);
    EXPECT_GE(o.elapsed, 1200ms);
    EXPECT_EQ(a.events("readProperty").size(), 1u) << "no resend before the timer is stepped";
}

TEST_F(BacnetLan, DevicesOnAnotherAddressAndBehindARouter) {
    // Two devices in one process on the two addresses of namespace A.
    Simulator a(*lan_, 'A', Simulator::load_config("two-devices.json"));
    // Device 5005 on network 5 (127.0.0.1:47809 inside namespace C), reached through the
    // simulator's router at 10.78.0.13.
    json behind = device(5005, "127.0.0.1");
    behind["port"] = 47809;
    behind["broadcastAddress"] = "127.255.255.255";
    // The device listens on loopback port 47809 in namespace C and answers by unicast, so only the
    // router can carry it to the LAN.
    behind["iAm"] = "unicast";
    // The router in namespace C links network 1 on the LAN with network 5, with that device as its
    // one remote.
    Simulator r(*lan_, 'C',
                json{{"maxRunSeconds", 120},
                     {"devices", {behind}},
                     {"routers",
                      {{{"port", 47808},
                        {"broadcastAddress", "10.78.0.255"},
                        {"localNetwork", 1},
                        {"remoteNetwork", 5},
                        {"remotes", {"127.0.0.1:47809"}}}}}});
    ASSERT_TRUE(a.ready() && r.ready());
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    c.stack.send_who_is(-1, -1);
    c.listen(1500);
    ASSERT_EQ(c.i_ams.count(2001), 1u);
    ASSERT_EQ(c.i_ams.count(2002), 1u);
    ASSERT_EQ(c.i_ams.count(5005), 1u);
    EXPECT_EQ(to_string(c.i_ams[2001].first), "10.78.0.11:47808");
    EXPECT_EQ(to_string(c.i_ams[2002].first), "10.78.0.21:47808");
    // A routed binding prints as the router's address, followed by network 5 and the device's
    // station address on that network.
    EXPECT_EQ(to_string(c.i_ams[5005].first), "10.78.0.13:47808/5:7F000001BAC1");

    // Both devices hosted by one process are read through their own device object, and each
    // request must reach only its own device.
    for (std::uint32_t d : {2001u, 2002u}) {
        const Outcome o = c.read(d, 8, d, 77);
        EXPECT_EQ(o.kind, Outcome::Ack) << d;
        // The simulator's event line may still be on its way to us.
        a.wait_event("readProperty", {{"device", d}}, 2s);
        EXPECT_EQ(a.events("readProperty", {{"device", d}}).size(), 1u)
            << "request reached device " << d;
    }
    const Outcome routed = c.read(5005, 2, 1, 85);
    EXPECT_EQ(routed.kind, Outcome::Ack);
    EXPECT_EQ(routed.data, kReal21_5);
    // One request toward network 5 with a 6-byte destination address shows the routed binding was
    // used for sending.
    EXPECT_EQ(r.events("routed", {{"dir", "toRemote"}, {"dnet", 5}, {"dlen", 6}}).size(), 1u)
        << "our request carried DNET 5 and the device's SADR";
    // An error from behind the router is matched to the routed binding too.
    const Outcome error = c.read(5005, 2, 1, 4000);
    EXPECT_EQ(error.kind, Outcome::Error);
    EXPECT_EQ(error.data, "2:32");
}

TEST_F(BacnetLan, LateAnswersAndAForeignAbortDoNotEndTheTransaction) {
    Simulator a(*lan_, 'A', one_device(1234));
    ASSERT_TRUE(a.ready());
    // A host with no business in our transactions: a plain UDP socket at 10.78.0.13:47808
    // in namespace C.
    struct Fd {
        // Closes the socket on every exit path, including a failed ASSERT.
        int fd = -1;
        ~Fd() {
            if (fd >= 0) close(fd);
        }
    } forger;
    {
        // The socket is created while inside namespace C and still belongs to it after the block
        // leaves the namespace.
        InNamespace in_c(lan_->sim('C'));
        ASSERT_TRUE(in_c.ok());
        forger.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(forger.fd, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(47808);
        own.sin_addr.s_addr = htonl(0x0A4E000D);
        ASSERT_EQ(bind(forger.fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0)
            << std::strerror(errno);
    }
    // Created after the block, so the client enters its namespace from the test's own.
    Client c(*lan_);
    ASSERT_TRUE(c.ready) << c.error;
    c.stack.send_who_is(1234, 1234);
    c.listen(500);
    ASSERT_EQ(c.i_ams.count(1234), 1u);

    // Every transmission of a read of present-value is answered 1.5 s late: the read gives
    // up after its resends, and the four answers arrive during the next transaction.
    ASSERT_TRUE(a.command({{"cmd", "fault"},
                           {"rule",
                            {{"service", "readProperty"},
                             {"obj", "ANALOG_VALUE:1"},
                             {"prop", "PRESENT_VALUE"},
                             {"action", "delay"},
                             {"ms", 1500},
                             {"count", 4}}}}));
    // timeout_tsm of 0 lets the timer be stepped at once. All four transmissions go out within a
    // few 100 ms passes, and the read gives up well before the 1.5 s answers.
    const Outcome given_up = c.read(1234, 2, 1, 85, Timing{3000, 0, 100});
    EXPECT_EQ(given_up.kind, Outcome::TsmTimeout);
    ASSERT_LT(given_up.elapsed, 1500ms) << "the read must have ended before its late answers";

    // The object name is answered after 2.5 s, long after the late answers. Right after the
    // request goes out, the stranger sends an Abort carrying its invoke id.
    ASSERT_TRUE(a.command({{"cmd", "fault"},
                           {"rule",
                            {{"service", "readProperty"},
                             {"obj", "DEVICE:1234"},
                             {"prop", "OBJECT_NAME"},
                             {"action", "delay"},
                             {"ms", 2500},
                             {"count", 1}}}}));
    long forged = -1;
    // Fires once the invoke id is known, so the forged Abort carries exactly the id the client is
    // waiting on but comes from another host.
    c.after_send = [&](std::uint8_t id) {
        const std::uint8_t abort[] = {0x81, 0x0a, 0x00, 0x09, 0x01, 0x00, 0x71, id, 0x04};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(47808);
        to.sin_addr.s_addr = htonl(0x0A4E000A);
        forged = sendto(forger.fd, abort, sizeof abort, 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    };
    // timeout_tsm of 5000 exceeds the 2500 ms delay, so the name request goes out once and only
    // the device's answer can end the wait.
    const Outcome name = c.read(1234, 8, 1234, 77, Timing{3000, 5000, 100});
    // Cleared straight away, so the forger acts on this one read only.
    c.after_send = nullptr;
    EXPECT_EQ(forged, 9) << "the forged Abort went out";
    EXPECT_EQ(name.kind, Outcome::Ack);
    EXPECT_EQ(name.data, "75 09 00 64 65 76 2d 31 32 33 34") << "the object name \"dev-1234\"";
    EXPECT_GE(name.elapsed, 2500ms) << "ended by the device's answer, not by the Abort";
    std::string reached;
    for (const std::string& r : c.reached) reached += "\n  " + r;
    // note() runs before matches(), so a single entry means the stack itself kept the four late
    // ACKs and the foreign Abort away from every handler.
    ASSERT_EQ(c.reached.size(), 1u)
        << "neither the late answers nor the Abort may reach a handler:" << reached;
    EXPECT_EQ(c.reached[0].rfind("complex ack ", 0), 0u) << reached;
    EXPECT_NE(c.reached[0].find(" from 10.78.0.11:47808"), std::string::npos) << reached;
    EXPECT_EQ(a.events("readProperty", {{"prop", 85}}).size(), 4u) << "a request and 3 resends";
    EXPECT_EQ(a.events("readProperty", {{"prop", 77}}).size(), 1u) << "no resend was needed";
}

TEST_F(BacnetLan, CaptureOfASessionHasNoMalformedPackets) {
    // Skips the test, naming what is missing, when tshark cannot be used.
    if (const std::string missing = missing_tshark(); !missing.empty()) GTEST_SKIP() << missing;
    Capture cap(*lan_);
    ASSERT_TRUE(cap.started());
    {
        Simulator a(*lan_, 'A', Simulator::load_config("device1234.json"));
        ASSERT_TRUE(a.ready());
        Client c(*lan_);
        ASSERT_TRUE(c.ready) << c.error;
        c.stack.send_who_is(-1, -1);
        c.listen(800);
        for (std::uint32_t type_instance : {1u, 3u, 6u, 8u, 11u, 14u}) {
            // Object type by instance, indexed by instance number; only the listed instances are
            // used. For example, instance 6 has type 45, as in ReadOfEachDataType.
            static const std::uint32_t types[] = {0,  2,  3,  40, 40, 40, 45, 48,
                                                  46, 47, 39, 42, 42, 50, 44};
            EXPECT_EQ(c.read(1234, types[type_instance], type_instance, 85).kind, Outcome::Ack)
                << type_instance;
        }
        EXPECT_EQ(c.read(1234, 8, 1234, 76).kind, Outcome::Ack);
        EXPECT_EQ(c.read(1234, 17, 15, 123).kind, Outcome::Ack);
        EXPECT_EQ(c.write(1234, 2, 1, 85, {0x44, 0x41, 0xb4, 0x00, 0x00}).kind,
                  Outcome::SimpleAck);  // 22.5
        EXPECT_EQ(c.read(1234, 2, 1, 4000).kind, Outcome::Error);
    }
    cap.stop();
    // Any malformed packet or expert warning fails the test, with the whole decode printed.
    EXPECT_EQ(cap.count("_ws.malformed || _ws.expert.severity >= \"Warning\""), 0) << cap.decode();
    // An independent decoder reads our requests as we meant them.
    EXPECT_EQ(
        cap.count(
            "bacapp.unconfirmed_service == 8 && bvlc.function == 0x0b && bacnet.dnet == 0xffff"),
        1);
    // At least nine: the six loop reads, the reads of properties 76 and 123, and the failing read,
    // with room for resends.
    EXPECT_GE(
        cap.count("bacapp.type == 0 && bacapp.confirmed_service == 12 && ip.src == 10.78.0.10"), 9);
    EXPECT_EQ(cap.count("bacapp.type == 0 && bacapp.confirmed_service == 15 && "
                        "bacapp.present_value.real == 22.5"),
              1);
    // Exactly one SimpleACK, answering the single WriteProperty.
    EXPECT_EQ(cap.count("bacapp.type == 2 && bacapp.confirmed_service == 15"), 1);
}

}  // namespace
