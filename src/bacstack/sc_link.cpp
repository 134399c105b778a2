// The only translation unit with Boost.Asio and Boost.Beast: they compile slowly.
#include "bacstack/sc_link.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace bacstack {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// AB.7: the WebSocket subprotocol of a connection to a hub.
constexpr const char* kHubSubprotocol = "hub.bsc.bacnet.org";
// How often the I/O thread looks at the connector's timers.
constexpr std::chrono::milliseconds kTick{100};
// Queued NPDUs each way; past these an NPDU is refused (outbound) or dropped (inbound).
constexpr std::size_t kMaxOutbound = 256;
// Applied in process(), which stops copying the connector's batch once the shared queue holds this
// many and discards the rest of that batch.
constexpr std::size_t kMaxInboundQueue = 1024;
// Diagnostic lines kept for the engine thread.
constexpr std::size_t kMaxLines = 64;
// How long the destructor lets a Disconnect-Request wait for its answer.
constexpr std::chrono::milliseconds kShutdownWait{2000};

// The parts of a hub URI. Port and target default to 443 and / when the URI omits them, and
// ip_literal decides whether TLS sends a server name.
struct HubUri {
    std::string host;  // without brackets
    std::string port = "443";
    std::string target = "/";
    bool ip_literal = false;
};

// wss://host[:port][/path]; false with a reason for anything else.
bool parse_hub_uri(const std::string& uri, HubUri& out, std::string& reason) {
    constexpr std::string_view kScheme = "wss://";
    if (uri.compare(0, kScheme.size(), kScheme) != 0) {
        reason = "not a wss:// URI (WEBSOCKET_SCHEME_NOT_SUPPORTED)";
        return false;
    }
    std::string rest = uri.substr(kScheme.size());
    // The target starts at the first slash after the scheme and keeps everything after it,
    // including any query. What comes before it is the host and an optional port.
    const auto slash = rest.find('/');
    HubUri u;
    if (slash != std::string::npos) {
        u.target = rest.substr(slash);
        rest.resize(slash);
    }
    // A bracketed host is an IPv6 literal. The brackets are stripped and only :port may follow, so
    // [::1]:8443 gives host ::1 and port 8443.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            reason = "unclosed [ in the host";
            return false;
        }
        u.host = rest.substr(1, close - 1);
        rest.erase(0, close + 1);
        if (!rest.empty() && rest.front() != ':') {
            reason = "unexpected text after the host";
            return false;
        }
        if (!rest.empty()) u.port = rest.substr(1);
    } else {
        // Without brackets the first colon splits the host from the port. An unbracketed IPv6
        // address therefore ends with no host or a bad port and is refused.
        const auto colon = rest.find(':');
        u.host = rest.substr(0, colon);
        if (colon != std::string::npos) u.port = rest.substr(colon + 1);
    }
    // An @ in the host part marks user information, which is refused here.
    if (u.host.empty() || u.host.find('@') != std::string::npos) {
        reason = "no host";
        return false;
    }
    // Only digits, and at most five, reach stoul, so it cannot throw. 0 fails, and so does 70000,
    // which is above 65535.
    if (u.port.empty() || u.port.size() > 5 ||
        u.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(u.port) == 0 ||
        std::stoul(u.port) > 65535) {
        reason = "bad port \"" + u.port + "\"";
        return false;
    }
    // Any address make_address accepts, IPv4 or IPv6, counts as a literal.
    boost::system::error_code ec;
    (void)asio::ip::make_address(u.host, ec);
    u.ip_literal = !ec;
    out = u;
    return true;
}

std::string openssl_reason() {
    // Takes the oldest queued error and clears the rest, so they do not show up in a later report.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// A whole file, read through a close-on-exec descriptor.
bool read_file(const std::string& path, std::string& out, std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Interrupted reads are retried, and a zero-length read marks the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // More than 1 MiB fails the read, so an oversized file is never held whole.
        if (out.size() > (1u << 20)) {
            reason = "larger than 1 MiB";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Deleters that free the OpenSSL objects on every early return.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every PEM certificate in `pem`.
std::vector<X509Ptr> certificates(const std::string& pem) {
    std::vector<X509Ptr> out;
    // The BIO reads pem in place, so pem must outlive it, which the caller's string does.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return out;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
    ERR_clear_error();  // the end of the file reads as an error
    return out;
}

// TLS 1.3 only, our certificate and key, hub certificates checked against the issuers
// alone, each directly (AB.7): the issuers are trust anchors, partial chains allowed,
// nothing between the hub's certificate and its issuer.
bool make_tls_context(const ScLinkConfig& config, asio::ssl::context& ssl, std::string& error) {
    SSL_CTX* ctx = ssl.native_handle();
    // Handshakes below TLS 1.3 are refused.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        error = "cannot require TLS 1.3: " + openssl_reason();
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // Every issuer file listed must give at least one certificate, and any unreadable file fails
    // the whole context.
    for (const std::string& file : config.issuer_files) {
        std::string pem, reason;
        if (!read_file(file, pem, reason)) {
            error = "cannot read the issuer certificate " + file + ": " + reason;
            return false;
        }
        const auto list = certificates(pem);
        if (list.empty()) {
            error = "no PEM certificate in the issuer certificate file " + file;
            return false;
        }
        for (const auto& x : list) {
            if (X509_STORE_add_cert(store, x.get()) != 1) {
                const unsigned long e = ERR_peek_last_error();
                // An issuer listed twice, in one file or in two, is no error: the duplicate is
                // skipped and its queued error cleared.
                if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                    ERR_clear_error();
                    continue;
                }
                error = "cannot use the issuer certificate " + file + ": " + openssl_reason();
                return false;
            }
        }
    }
    // PARTIAL_CHAIN lets an issuer that is not self-signed act as a trust anchor, and depth 1
    // admits only the hub's certificate and its issuer. With no verify callback, any verification
    // failure ends the handshake.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);

    std::string pem, reason;
    if (!read_file(config.certificate_file, pem, reason)) {
        error =
            "cannot read the operational certificate " + config.certificate_file + ": " + reason;
        return false;
    }
    auto chain = certificates(pem);
    if (chain.empty()) {
        error = "no PEM certificate in the operational certificate file " + config.certificate_file;
        return false;
    }
    // The first certificate in the file is this node's own; any that follow are sent as its chain.
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
        error = "cannot use the operational certificate " + config.certificate_file + ": " +
                openssl_reason();
        return false;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
            error = "cannot use the chain in " + config.certificate_file + ": " + openssl_reason();
            return false;
        }
    }
    if (!read_file(config.private_key_file, pem, reason)) {
        error = "cannot read the private key " + config.private_key_file + ": " + reason;
        return false;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The key text is wiped from the string once parsed, whether or not parsing worked.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key) {
        error = "no usable PEM private key in " + config.private_key_file + ": " + openssl_reason();
        return false;
    }
    // check_private_key compares the key with the certificate installed above, so that certificate
    // must be set first.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        error = "the private key " + config.private_key_file +
                " does not go with the operational certificate: " + openssl_reason();
        return false;
    }
    return true;
}

// One WebSocket over TLS to a hub: resolve, connect, TLS and WebSocket handshakes, then
// whole binary messages both ways. It tells its owner through the callbacks; close() makes
// it quiet for good.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // Each callback names the session it comes from: its owner ignores old sessions.
    using Opened = std::function<void(Session*)>;
    using Failed = std::function<void(Session*, std::string)>;
    using Message = std::function<void(Session*, std::vector<std::uint8_t>)>;

    // Must be owned by a shared_ptr before start(). Every handler captures shared_from_this(),
    // which keeps the session alive until its last pending handler has run.
    Session(asio::io_context& ctx, asio::ssl::context& ssl, HubUri uri, Opened opened,
            Failed failed, Message message)
        : resolver_(ctx),
          ws_(ctx, ssl),
          uri_(std::move(uri)),
          opened_(std::move(opened)),
          failed_(std::move(failed)),
          message_(std::move(message)) {}

    // Data and control flow from resolve to connect_next, which tries each address in turn, then
    // tls_handshake, websocket_handshake and the read loop. Every error goes through fail().
    void start() {
        resolver_.async_resolve(
            uri_.host, uri_.port,
            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                if (ec)
                    return self->fail("cannot resolve " + self->uri_.host + ": " + ec.message());
                self->endpoints_.assign(r.begin(), r.end());
                self->connect_next(0, "no address");
            });
    }

    // Writes queued before the WebSocket opens wait in writes_ until the handshake completion
    // sends them. Only one async_write is ever in flight.
    void write(std::vector<std::uint8_t> octets) {
        if (quiet_) return;
        writes_.push_back(std::move(octets));
        if (!writing_ && open_) write_front();
    }

    // Sends what is queued, then closes the WebSocket; no callback from now on.
    void close() {
        // quiet_ is set first, so no callback follows. If the session is not yet open, the socket
        // is just closed; if a write is running, its completion calls close_websocket once the
        // queue is empty.
        if (quiet_) return;
        quiet_ = true;
        resolver_.cancel();
        if (!open_) return abort();
        if (!writing_) close_websocket();
    }

  private:
    // quiet_ is set before the callback, so a failed_ handler that calls close() returns at once
    // and no second failure is reported.
    void fail(const std::string& reason) {
        if (quiet_) return;
        quiet_ = true;
        abort();
        if (failed_) failed_(this, reason);
    }

    void abort() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void connect_next(std::size_t index, const std::string& last_error) {
        if (quiet_) return;
        // With two addresses that both refuse, index 1 is tried after the first error, and index 2
        // reaches the end and fails with the second error.
        if (index >= endpoints_.size())
            return fail("cannot connect to " + uri_.host + " port " + uri_.port + ": " +
                        last_error);
        const tcp::endpoint endpoint = endpoints_[index].endpoint();
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ec;
        // The socket from the previous attempt is closed before a new descriptor is assigned to
        // it.
        socket.close(ec);
        // asio opens sockets without close-on-exec: open it here and hand it over.
        const int fd =
            ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return fail(std::string("cannot open a socket: ") + std::strerror(errno));
        socket.assign(endpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return fail("cannot use a socket: " + ec.message());
        }
        beast::get_lowest_layer(ws_).async_connect(
            endpoint, [self = shared_from_this(), index](beast::error_code error) {
                if (error) return self->connect_next(index + 1, error.message());
                self->tls_handshake();
            });
    }

    void tls_handshake() {
        if (quiet_) return;
        SSL* ssl = ws_.next_layer().native_handle();
        // RFC 6066: server names are DNS names only.
        if (!uri_.ip_literal && SSL_set_tlsext_host_name(ssl, uri_.host.c_str()) != 1)
            return fail("cannot set the TLS server name: " + openssl_reason());
        ws_.next_layer().async_handshake(
            asio::ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
                if (!ec) return self->websocket_handshake();
                // After a refused certificate, the verify reason is reported, because it says more
                // than the generic TLS error.
                const long verify = SSL_get_verify_result(self->ws_.next_layer().native_handle());
                if (verify != X509_V_OK)
                    return self->fail(std::string("its certificate was refused: ") +
                                      X509_verify_cert_error_string(verify));
                self->fail("TLS handshake failed: " + ec.message());
            });
    }

    void websocket_handshake() {
        if (quiet_) return;
        // The request offers the hub subprotocol, and the response is checked for it below.
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::sec_websocket_protocol, kHubSubprotocol);
            request.set(http::field::user_agent, "quillon");
        }));
        ws_.binary(true);
        // Each BVLC-SC message leaves as a single frame, and incoming messages longer than
        // kScMaxBvlcLength are refused.
        ws_.auto_fragment(false);
        ws_.read_message_max(kScMaxBvlcLength);
        // In the Host header an IPv6 literal gets its brackets back, and the default port 443 is
        // left out.
        std::string host =
            uri_.host.find(':') != std::string::npos ? "[" + uri_.host + "]" : uri_.host;
        if (uri_.port != "443") host += ":" + uri_.port;
        ws_.async_handshake(
            response_, host, uri_.target, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->fail("WebSocket handshake failed: " + ec.message());
                const auto protocol = self->response_[http::field::sec_websocket_protocol];
                // A hub that does not echo the subprotocol is treated as a failed handshake.
                if (protocol != kHubSubprotocol)
                    return self->fail(std::string("the hub did not accept the "
                                                  "WebSocket subprotocol ") +
                                      kHubSubprotocol);
                self->open_ = true;
                // If close() came during the handshake, nothing is read or written and the owner
                // is not told.
                if (self->quiet_) return;
                // Queued writes go out and the read loop starts before the owner is told. Whatever
                // the owner sends from opened_ is then already covered by a running read.
                if (!self->writes_.empty()) self->write_front();
                self->read();
                if (self->opened_) self->opened_(self.get());
            });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Once close() or fail() has run, completions are ignored.
            if (self->quiet_) return;
            if (ec) return self->fail("connection lost: " + ec.message());
            if (!self->ws_.got_binary()) {
                // AB.7: data frames other than binary close the connection with 1003.
                self->quiet_ = true;
                // async_close writes a close frame, and Beast allows only one write at a time, so
                // with a write in flight the socket is simply dropped.
                if (self->writing_) {
                    self->abort();
                } else {
                    self->closing_ = true;
                    self->ws_.async_close(websocket::close_code::unknown_data,
                                          [self](beast::error_code) { self->abort(); });
                }
                if (self->failed_) self->failed_(self.get(), "the hub sent a text message");
                return;
            }
            // The message is copied out and the buffer emptied before the callback, which may
            // close this session.
            const auto data = self->buffer_.data();
            const auto* begin = static_cast<const std::uint8_t*>(data.data());
            std::vector<std::uint8_t> octets(begin, begin + data.size());
            self->buffer_.consume(self->buffer_.size());
            if (self->message_) self->message_(self.get(), std::move(octets));
            // Reading goes on only if the callback left the session open.
            if (!self->quiet_) self->read();
        });
    }

    // writes_.front() stays valid during the write because push_back on a deque keeps references
    // to existing elements. The element is popped only when the write completes.
    void write_front() {
        writing_ = true;
        ws_.async_write(asio::buffer(writes_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            self->writes_.pop_front();
                            if (ec) {
                                if (self->quiet_) return self->abort();
                                return self->fail("cannot send: " + ec.message());
                            }
                            if (!self->writes_.empty()) return self->write_front();
                            // A close() requested during a write takes effect here, once the queue
                            // is empty.
                            if (self->quiet_) self->close_websocket();
                        });
    }

    void close_websocket() {
        if (closing_) return;
        closing_ = true;
        // The tcp_stream timeout limits the close handshake to 2 s, and the socket is closed
        // whatever the outcome.
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
        ws_.async_close(websocket::close_code::normal,
                        [self = shared_from_this()](beast::error_code) { self->abort(); });
    }

    tcp::resolver resolver_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    HubUri uri_;
    Opened opened_;
    Failed failed_;
    Message message_;
    std::vector<tcp::resolver::results_type::value_type> endpoints_;
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    std::deque<std::vector<std::uint8_t>> writes_;
    bool writing_ = false;
    bool open_ = false;
    bool quiet_ = false;
    bool closing_ = false;
};

// One NPDU handed over by the engine thread, waiting in Io::outbound for drain_outbound.
struct Outbound {
    ScVmac destination{};
    std::vector<std::uint8_t> npdu;
};

}  // namespace

// Only mac and mac_len are set and net keeps its default. broadcast_address adds kBroadcastNetwork
// to the broadcast VMAC.
Address sc_vmac_address(const ScVmac& vmac) {
    Address a;
    a.mac_len = static_cast<std::uint8_t>(kScVmacLength);
    std::copy(vmac.begin(), vmac.end(), a.mac.begin());
    return a;
}

struct ScLink::Io {
    // Declared first: destroyed last, after the sessions that the context's pending
    // handlers still hold.
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    asio::io_context ctx;
    // Keeps ctx.run() going while no handler is pending. finish() resets it so that run() can
    // return.
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    asio::steady_timer ticker{ctx};
    asio::steady_timer shutdown_timer{ctx};
    // The Failover entry exists only when a failover URI was configured.
    std::map<ScHub, HubUri> uris;
    // Once the thread is started, connector, session, probe and stopping are touched only by
    // handlers running on ctx.
    std::unique_ptr<ScConnector> connector;
    std::shared_ptr<Session> session;
    std::shared_ptr<Session> probe;
    bool stopping = false;

    // Shared with the engine thread.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Outbound> outbound;
    std::deque<ScInbound> inbound;
    std::deque<std::string> lines;
    ScVmac vmac{};
    bool connected = false;
    // Set once the connector has connected or has gone back to Idle after its first round;
    // wait_first_outcome waits on it.
    bool first_round_over = false;
    int event_fd = -1;  // readable while inbound NPDUs or lines wait
    // A copy of the agreed maximum NPDU length, so that send_pdu can check sizes without touching
    // the connector.
    std::size_t npdu_limit = kScOurSizes.max_npdu_length;

    std::thread thread;

    ~Io() {
        if (event_fd >= 0) ::close(event_fd);
    }

    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    // Under `mutex`.
    void signal() {
        // eventfd adds the written value to its counter, and the descriptor stays readable until a
        // read resets the counter to zero.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(event_fd, &one, sizeof one);
    }
    // The read returns the counter and zeroes it. Because the descriptor is nonblocking, a read at
    // zero fails at once instead of waiting.
    void clear_signal_if_empty() {
        if (!inbound.empty() || !lines.empty()) return;
        std::uint64_t value = 0;
        [[maybe_unused]] const auto n = ::read(event_fd, &value, sizeof value);
    }

    void tell(std::string_view line) {
        const std::lock_guard lock(mutex);
        // At kMaxLines the oldest line is dropped, so the newest are kept.
        if (lines.size() >= kMaxLines) lines.pop_front();
        lines.emplace_back(line);
        signal();
    }

    // Re-arms itself after each run, every kTick. A cancelled wait or stopping ends the chain.
    void tick() {
        ticker.expires_after(kTick);
        ticker.async_wait([this](beast::error_code ec) {
            if (ec || stopping) return;
            connector->tick(now());
            process();
            tick();
        });
    }

    void open_session(ScHub hub) {
        if (session) session->close();
        // Each callback compares its sender with the current session, so late callbacks from a
        // replaced or closed session are ignored.
        session = std::make_shared<Session>(
            ctx, ssl, uris.at(hub),
            [this](Session* from) {
                if (session.get() != from) return;
                connector->websocket_open(now());
                process();
            },
            [this](Session* from, std::string reason) {
                if (session.get() != from) return;
                // Reset before the connector hears of the failure, so an ScOpen it queues starts a
                // fresh session and an ScClose finds none.
                session.reset();
                connector->websocket_failed(now(), reason);
                process();
            },
            [this](Session* from, std::vector<std::uint8_t> octets) {
                if (session.get() != from) return;
                connector->received(now(), octets);
                process();
            });
        session->start();
    }

    void open_probe() {
        if (probe) probe->close();
        probe = std::make_shared<Session>(
            ctx, ssl, uris.at(ScHub::Primary),
            [this](Session* from) {
                if (probe.get() != from) return;
                probe->close();
                probe.reset();
                connector->probe_done(now(), true, "");
                process();
            },
            [this](Session* from, std::string reason) {
                if (probe.get() != from) return;
                probe.reset();
                connector->probe_done(now(), false, reason);
                process();
            },
            nullptr);
        probe->start();
    }

    void process() {
        // Commands run in the order queued, and an ScSend with no session is dropped.
        for (auto& command : connector->take_commands()) {
            if (auto* open = std::get_if<ScOpen>(&command)) {
                open_session(open->hub);
            } else if (auto* send = std::get_if<ScSend>(&command)) {
                if (session) session->write(std::move(send->octets));
            } else if (std::holds_alternative<ScClose>(command)) {
                if (session) session->close();
                session.reset();
            } else if (std::holds_alternative<ScProbe>(command)) {
                open_probe();
            }
        }
        auto received = connector->take_inbound();
        {
            const std::lock_guard lock(mutex);
            for (auto& in : received) {
                // Once the shared queue is full, the rest of this batch is discarded.
                if (inbound.size() >= kMaxInboundQueue) break;
                inbound.push_back(std::move(in));
            }
            if (!inbound.empty()) signal();
            connected = connector->connected();
            npdu_limit = connector->sizes().max_npdu_length;
            vmac = connector->vmac();
            // Idle counts as over, because the connector is between rounds after failing the first
            // one.
            if (connected || (connector->state() == ScConnector::State::Idle))
                first_round_over = true;
        }
        // Wakes wait_first_outcome so it rechecks connected and first_round_over.
        changed.notify_all();
        // Shutdown ends as soon as the connector reports Stopped, without waiting for the shutdown
        // timer.
        if (stopping && connector->state() == ScConnector::State::Stopped) finish();
    }

    void drain_outbound() {
        std::deque<Outbound> batch;
        {
            const std::lock_guard lock(mutex);
            // The queue is swapped out under the lock and sent outside it, so send_pdu waits only
            // briefly. NPDUs the connector refuses at this point are lost.
            batch.swap(outbound);
        }
        for (const Outbound& o : batch) connector->send_npdu(o.destination, o.npdu);
        process();
    }

    // The fallback is armed first: if the connector has not stopped within kShutdownWait, the
    // timer calls finish().
    void begin_shutdown() {
        stopping = true;
        shutdown_timer.expires_after(kShutdownWait);
        shutdown_timer.async_wait([this](beast::error_code ec) {
            // A cancelled wait, which means finish() has already run, does nothing.
            if (!ec) finish();
        });
        connector->shutdown(now());
        process();
    }

    void finish() {
        ticker.cancel();
        shutdown_timer.cancel();
        if (session) session->close();
        if (probe) probe->close();
        session.reset();
        probe.reset();
        guard.reset();
        // With the guard gone and ctx stopped, run() returns and the I/O thread ends, so the
        // destructor's join can finish.
        ctx.stop();
    }
};

std::unique_ptr<ScLink> ScLink::open(const ScLinkConfig& config, Diagnostics diagnostics,
                                     std::string& error) {
    auto io = std::make_unique<Io>();
    std::string reason;
    HubUri uri;
    // Both URIs are parsed before any resource is made; the primary one is required and the
    // failover one is optional.
    if (!parse_hub_uri(config.primary_uri, uri, reason)) {
        error = "BACnet/SC: BACNET_SC_PRIMARY_HUB_URI \"" + config.primary_uri + "\": " + reason;
        return nullptr;
    }
    io->uris[ScHub::Primary] = uri;
    if (!config.failover_uri.empty()) {
        if (!parse_hub_uri(config.failover_uri, uri, reason)) {
            error =
                "BACnet/SC: BACNET_SC_FAILOVER_HUB_URI \"" + config.failover_uri + "\": " + reason;
            return nullptr;
        }
        io->uris[ScHub::Failover] = uri;
    }
    // Issuers, certificate and key are all loaded here, so a bad file makes open() fail rather
    // than every later connect.
    if (!make_tls_context(config, io->ssl, reason)) {
        error = "BACnet/SC: " + reason;
        return nullptr;
    }
    io->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (io->event_fd < 0) {
        error = std::string("BACnet/SC: cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    // raw stays valid for the thread and every callback, because the ScLink owns Io and joins the
    // thread before Io is destroyed.
    Io* raw = io.get();
    io->connector = std::make_unique<ScConnector>(
        config.primary_uri, config.failover_uri, config.identity.vmac, config.identity.uuid,
        config.timings, [raw](std::string_view line) { raw->tell(line); },
        [] {
            // The connector's random source: eight octets from system_random_bytes, returned as
            // one 64-bit value.
            std::uint64_t bits = 0;
            system_random_bytes(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits);
            return bits;
        });
    io->vmac = config.identity.vmac;
    std::unique_ptr<ScLink> link(new ScLink(std::move(io)));
    link->diagnostics_ = std::move(diagnostics);
    raw->thread = std::thread([raw] {
        // start, process and the first tick run as a handler on ctx, so from here on the connector
        // is touched only from the I/O thread.
        asio::post(raw->ctx, [raw] {
            raw->connector->start(Io::now());
            raw->process();
            raw->tick();
        });
        raw->ctx.run();
    });
    return link;
}

ScLink::ScLink(std::unique_ptr<Io> io) : io_(std::move(io)) {}

ScLink::~ScLink() {
    if (io_->thread.joinable()) {
        // Posting begin_shutdown lets a Disconnect-Request go out. join returns once finish() has
        // stopped ctx, normally within kShutdownWait.
        asio::post(io_->ctx, [io = io_.get()] { io->begin_shutdown(); });
        io_->thread.join();
    }
}

int ScLink::send_pdu(const Address& dest, std::span<const std::uint8_t> npdu) {
    // A MAC of VMAC length on any network but kBroadcastNetwork is a unicast. An empty MAC, or any
    // address on kBroadcastNetwork, goes to kScBroadcastVmac, and any other MAC length gives
    // EINVAL.
    ScVmac destination = kScBroadcastVmac;
    if (dest.mac_len == kScVmacLength && dest.net != kBroadcastNetwork) {
        std::copy(dest.mac.begin(), dest.mac.begin() + kScVmacLength, destination.begin());
    } else if (dest.mac_len != 0 && dest.mac_len != kScVmacLength) {
        errno = EINVAL;
        return -1;
    }
    {
        const std::lock_guard lock(io_->mutex);
        // This checks the copied state. The connector checks again in drain_outbound, because the
        // connection may drop in between.
        if (!io_->connected) {
            errno = ENOTCONN;
            return -1;
        }
        if (npdu.size() > io_->npdu_limit) {
            errno = EMSGSIZE;
            return -1;
        }
        if (io_->outbound.size() >= kMaxOutbound) {
            errno = ENOBUFS;
            return -1;
        }
        io_->outbound.push_back(Outbound{destination, {npdu.begin(), npdu.end()}});
    }
    // One drain is posted per NPDU. A drain that finds the queue already emptied by an earlier one
    // just runs process().
    asio::post(io_->ctx, [io = io_.get()] { io->drain_outbound(); });
    // Like a socket send, this returns the NPDU length once queued, or -1 with errno.
    return static_cast<int>(npdu.size());
}

void ScLink::flush_diagnostics() {
    std::deque<std::string> lines;
    {
        const std::lock_guard lock(io_->mutex);
        // Lines are swapped out here and handed to diagnostics_ only after the lock is released,
        // so the callback never runs with the mutex held.
        lines.swap(io_->lines);
        io_->clear_signal_if_empty();
    }
    if (diagnostics_)
        for (const std::string& line : lines) diagnostics_(line);
}

std::size_t ScLink::receive(Address& src, std::span<std::uint8_t> pdu, unsigned wait_ms,
                            Arrival& arrival) {
    flush_diagnostics();
    last_had_datagram_ = false;
    bool empty = false;
    {
        const std::lock_guard lock(io_->mutex);
        empty = io_->inbound.empty();
    }
    // The eventfd is also readable when only diagnostic lines wait, so waking up does not mean an
    // NPDU is there; the check below decides that.
    if (empty && wait_ms > 0) {
        pollfd p{io_->event_fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<unsigned>(wait_ms, INT32_MAX)));
        flush_diagnostics();
    }
    ScInbound in;
    {
        const std::lock_guard lock(io_->mutex);
        if (io_->inbound.empty()) return 0;
        in = std::move(io_->inbound.front());
        io_->inbound.pop_front();
        io_->clear_signal_if_empty();
    }
    // Set as soon as an NPDU is taken, even one too long for pdu, which is then dropped with a 0
    // return.
    last_had_datagram_ = true;
    if (in.npdu.size() > pdu.size()) return 0;
    std::copy(in.npdu.begin(), in.npdu.end(), pdu.begin());
    src = sc_vmac_address(in.source);
    arrival = in.arrival;
    return in.npdu.size();
}

Wake ScLink::wait(std::chrono::milliseconds timeout, int signal_fd) {
    pollfd p[2] = {{io_->event_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    // A negative timeout becomes 0, which means no wait, and a large one is capped to fit poll.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
    const int n = ::poll(p, signal_fd >= 0 ? 2 : 1, static_cast<int>(ms));
    // A readable eventfd counts as Datagram, even with only diagnostic lines waiting, and it takes
    // precedence over the signal fd.
    if (n > 0 && (p[0].revents & POLLIN)) return Wake::Datagram;
    if (n > 0 && signal_fd >= 0 && (p[1].revents & POLLIN)) return Wake::Signal;
    return Wake::Timeout;
}

Address ScLink::my_address() const {
    // Read under the lock because process() copies the connector's VMAC across, and the connector
    // may draw a new one after a duplicate answer.
    const std::lock_guard lock(io_->mutex);
    return sc_vmac_address(io_->vmac);
}

Address ScLink::broadcast_address() const {
    Address a = sc_vmac_address(kScBroadcastVmac);
    a.net = kBroadcastNetwork;
    return a;
}

// Upkeep is due only while diagnostic lines wait, and maintain() delivers them.
bool ScLink::upkeep_due() const {
    const std::lock_guard lock(io_->mutex);
    return !io_->lines.empty();
}

void ScLink::maintain() { flush_diagnostics(); }

bool ScLink::connected() const {
    const std::lock_guard lock(io_->mutex);
    return io_->connected;
}

bool ScLink::wait_first_outcome(std::chrono::milliseconds timeout) {
    std::unique_lock lock(io_->mutex);
    // Returns early once connected or once the first round of attempts is over; false means no hub
    // was reached by then.
    io_->changed.wait_for(lock, timeout,
                          [this] { return io_->connected || io_->first_round_over; });
    return io_->connected;
}

}  // namespace bacstack
