#include "mqtt/client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "logging/loggable.hpp"

namespace Mqtt {

namespace {

// Set once mosquitto_lib_init has succeeded; never cleared, not even by the cleanup a
// destroyed client runs.
std::atomic<bool> library_initialised{false};
std::mutex library_init_mutex;

// The logging set-up registers "mqtt"; without it the client stays quiet rather
// than failing.
std::shared_ptr<spdlog::logger> logger() {
    if (auto log = spdlog::get("mqtt")) return log;
    static const auto silent = std::make_shared<spdlog::logger>("mqtt");
    return silent;
}

// mosquitto_strerror reads errno for MOSQ_ERR_ERRNO, so it is taken right after the
// failing call, before logging can touch errno.
std::string error_text(int rc) { return mosquitto_strerror(rc); }

void initialise_library() {
    const std::lock_guard lock(library_init_mutex);
    if (library_initialised) return;
    const int rc = mosquitto_lib_init();
    if (rc == MOSQ_ERR_SUCCESS) {
        library_initialised = true;
        logger()->info("Сокеты удалось проинициализировать");
    } else {
        const std::string text = error_text(rc);
        logger()->error("Сокеты не удалось проинициализировать : {} ({})", text, rc);
    }
}

// Failures that come from the topic itself: subscribing again later cannot help.
bool topic_refused(int rc) {
    return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 ||
           rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_NOT_SUPPORTED;
}

// A payload as it goes into a log line.
std::string loggable(std::string_view text) {
    return logging::loggable(text, Client::max_logged_payload);
}

// The library's own checks of a publication that do not depend on the connection, made
// before it is queued, so that a publication that could never go out is refused at once.
int check_publication(const std::string& topic_name, const std::string& message) {
    if (topic_name.empty()) return MOSQ_ERR_INVAL;
    if (topic_name.find('\0') != std::string::npos ||
        mosquitto_validate_utf8(topic_name.c_str(), static_cast<int>(topic_name.size())) !=
            MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_MALFORMED_UTF8;
    }
    if (message.size() > MQTT_MAX_PAYLOAD) return MOSQ_ERR_PAYLOAD_SIZE;
    if (mosquitto_pub_topic_check(topic_name.c_str()) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_INVAL;
    return MOSQ_ERR_SUCCESS;
}

void report_drops(std::uint64_t dropped) {
    if (dropped == 0) return;
    logger()->warn("Очередь отправляемых сообщений заполнена, отброшено сообщений: {}", dropped);
}

}  // namespace

void Client::MosquittoDeleter::operator()(mosquitto* mosq) const noexcept {
    mosquitto_destroy(mosq);
}

Client::Client(const std::string& host, std::int32_t port) : Client(host, port, Options{}) {}

Client::Client(const std::string& host, std::int32_t port, const std::string& username,
               const std::string& password)
    : Client(host, port, Options{Credentials{username, password}, std::nullopt, {}}) {}

Client::Client(const std::string& host, std::int32_t port, const Options& options)
    : drop_report_interval_(options.drop_report_interval) {
    initialise_library();
    if (!library_initialised) return;

    mosq_.reset(mosquitto_new(nullptr, true, this));
    if (!mosq_) {
        valid_ = false;
        return;
    }
    mosquitto* mosq = mosq_.get();
    mosquitto_connect_callback_set(mosq, &Client::on_connect);
    mosquitto_disconnect_callback_set(mosq, &Client::on_disconnect);
    mosquitto_publish_callback_set(mosq, &Client::on_publish);
    mosquitto_subscribe_callback_set(mosq, &Client::on_subscribe);
    mosquitto_message_callback_set(mosq, &Client::on_message);
    mosquitto_unsubscribe_callback_set(mosq, &Client::on_unsubscribe);
    mosquitto_reconnect_delay_set(mosq, reconnect_delay_seconds, reconnect_delay_seconds, false);

    if (options.credentials) {
        const Credentials& credentials = *options.credentials;
        const int rc = mosquitto_username_pw_set(mosq, credentials.username.c_str(),
                                                 credentials.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS) {
            logger()->info("Логин и пароль успешно установлены");
        } else if (rc == MOSQ_ERR_INVAL) {
            logger()->warn("Данные логина и пароля неверные");
        } else if (rc == MOSQ_ERR_NOMEM) {
            logger()->warn("Нехватка памяти для логина и пароля");
        }
    }

    if (options.tls) {
        if (!set_tls(*options.tls)) {
            // Never plain text instead of what was asked for.
            valid_ = false;
            return;
        }
        tls_ = true;
    }
    if (!options.availability_topic.empty()) {
        availability_topic_ = options.availability_topic;
        if (!set_will()) availability_topic_.clear();
    }

    connect(host, port);
}

bool Client::set_tls(const TlsOptions& tls) {
    mosquitto* mosq = mosq_.get();
    // The library's own error lines say why a handshake failed (certificate not trusted,
    // host name not matching); they are passed on only on a TLS link.
    mosquitto_log_callback_set(mosq, &Client::on_log);
    const auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
    int rc = mosquitto_tls_set(mosq, path(tls.ca_file), path(tls.ca_dir), path(tls.cert_file),
                               path(tls.key_file), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, !tls.verify_hostname);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        logger()->error("TLS не настроен : {} ({})", text, rc);
        return false;
    }
    logger()->info("TLS настроен, проверка имени брокера {}",
                   tls.verify_hostname ? "включена" : "выключена");
    return true;
}

bool Client::set_will() {
    const int rc = mosquitto_will_set(mosq_.get(), availability_topic_.c_str(),
                                      static_cast<int>(std::strlen(availability_offline)),
                                      availability_offline, availability_qos, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        logger()->error("Последняя воля не установлена : {} ({})", text, rc);
        return false;
    }
    logger()->info("Последняя воля установлена : [{}] [{}]", availability_topic_,
                   availability_offline);
    return true;
}

Client::~Client() {
    if (!usable()) return;
    stop();
    mosq_.reset();
    mosquitto_lib_cleanup();
}

bool Client::usable() const { return valid_ && library_initialised; }

bool Client::connect(const std::string& host, std::int32_t port) {
    if (!valid_) return false;
    const auto log = logger();
    int rc = MOSQ_ERR_SUCCESS;
    if (tls_) {
        rc = mosquitto_threaded_set(mosq_.get(), true);
        if (rc == MOSQ_ERR_SUCCESS) {
            try {
                network_thread_ = std::thread(&Client::run_network, this);
            } catch (const std::system_error&) {
                rc = MOSQ_ERR_ERRNO;
            }
        }
    } else {
        rc = mosquitto_loop_start(mosq_.get());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        log->error("Новый поток не открыт : {} ({})", text, rc);
        return false;
    }
    log->info("Новый поток открыт");
    // The gateway calls a link with a login "protected" whether it is encrypted or not; this
    // line says whether the password crosses the network in clear.
    log->info("Соединение с брокером : {}", tls_ ? "TLS" : "без шифрования (TCP)");
    rc = mosquitto_connect_async(mosq_.get(), host.c_str(), port, keep_alive_seconds);
    if (tls_) {
        const std::lock_guard lock(network_mutex_);
        network_started_ = true;
        network_wake_.notify_all();
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        log->error("Соединение не установлено : {} ({})", text, rc);
        return false;
    }
    return true;
}

// The library's own network thread gives up for good after a failed TLS handshake (it
// treats that as fatal), so a TLS link runs this loop instead: a failed or lost
// connection is tried again after the reconnect delay, for as long as the client lives.
void Client::run_network() {
    mosquitto* mosq = mosq_.get();
    {
        std::unique_lock lock(network_mutex_);
        network_wake_.wait(lock, [this] { return network_started_; });
    }
    bool connected = mosquitto_socket(mosq) >= 0;
    for (;;) {
        if (!connected) {
            {
                std::unique_lock lock(network_mutex_);
                if (network_wake_.wait_for(lock, std::chrono::seconds(reconnect_delay_seconds),
                                           [this] { return network_stopping_; })) {
                    return;
                }
            }
            const int rc = mosquitto_reconnect_async(mosq);
            if (rc != MOSQ_ERR_SUCCESS) {
                const std::string text = error_text(rc);
                logger()->error("Соединение не установлено : {} ({})", text, rc);
                continue;
            }
            connected = true;
        }
        const int rc = mosquitto_loop(mosq, network_poll_ms, 1);
        bool stopping = false;
        {
            const std::lock_guard lock(network_mutex_);
            stopping = network_stopping_;
        }
        // Once stopping, the loop runs only until the disconnect has gone out.
        if (stopping && (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0)) return;
        if (rc != MOSQ_ERR_SUCCESS) connected = false;
    }
}

int Client::request_subscription(Subscription& subscription) {
    const int rc =
        mosquitto_subscribe(mosq_.get(), nullptr, subscription.topic.c_str(), subscribe_qos);
    subscription.requested = rc == MOSQ_ERR_SUCCESS;
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        logger()->error("Подписка не оформлена : {} ({})", text, rc);
        return rc;
    }
    logger()->info("На топик [{}] оформляется подписка...", subscription.topic);
    return rc;
}

bool Client::subscribe(const std::string& topic_name) {
    if (!usable()) return false;
    if (topic_name.empty()) {
        logger()->error("Подписка не оформлена : отсутствует топик");
        return false;
    }
    const std::lock_guard lock(subscriptions_mutex_);
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const Subscription& s) { return s.topic == topic_name; });
    if (it == subscriptions_.end()) {
        it = subscriptions_.insert(subscriptions_.end(), Subscription{topic_name, false});
    }
    const int rc = request_subscription(*it);
    // A topic refused only because the broker is away is kept: it is requested again
    // once a connection is accepted.
    if (topic_refused(rc)) subscriptions_.erase(it);
    return rc == MOSQ_ERR_SUCCESS;
}

void Client::publish(const std::string& topic_name, const std::string& message) {
    queue(topic_name, message, publish_qos, false);
}

void Client::publish_retained(const std::string& topic_name, const std::string& message) {
    queue(topic_name, message, 1, true);
}

Outgoing Client::outgoing() {
    const std::lock_guard lock(outgoing_mutex_);
    return {waiting_.size(), handed_.size(), outgoing_octets_, replaced_, outgoing_dropped_};
}

void Client::queue(const std::string& topic_name, const std::string& message, int message_qos,
                   bool message_retain) {
    if (!usable()) return;
    const int rc = check_publication(topic_name, message);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        logger()->error("Сообщение не отправлено : {} ({})", text, rc);
        return;
    }
    bool queued = false;
    std::uint64_t dropped = 0;
    {
        const std::lock_guard lock(outgoing_mutex_);
        queued = add_waiting(topic_name, message, message_qos, message_retain);
        // With nothing in the library the network thread has nothing to write and nothing
        // will call back: this hand-over wakes it, and its callbacks take the rest of a burst
        // without a wake-up each.
        if (queued && handed_.empty()) hand_over(publish_window);
        dropped = drops_to_report();
    }
    report_drops(dropped);
    if (queued) {
        logger()->info("По топику [{}] отправляется сообщение... [{}]", topic_name,
                       loggable(message));
    }
}

bool Client::add_waiting(const std::string& topic_name, const std::string& message, int message_qos,
                         bool message_retain) {
    auto& index = waiting_index_[message_retain ? 1 : 0];
    // While the broker keeps up, every publication goes out as made (the values of a list,
    // a write's outcome and the next poll's value on one topic); once it falls behind, only
    // the newest value of a topic waits.
    const bool behind =
        waiting_.size() >= coalesce_after || outgoing_octets_ > max_outgoing_octets / 2;
    const auto found = index.find(topic_name);
    if (found != index.end() && behind) {
        Publication& waiting = waiting_[found->second - waiting_base_];
        const std::size_t octets = outgoing_octets_ - waiting.payload.size() + message.size();
        if (octets <= max_outgoing_octets) {
            outgoing_octets_ = octets;
            waiting.payload = message;
            waiting.qos = message_qos;
            ++replaced_;
            return true;
        }
    } else if (waiting_.size() + handed_.size() < max_outgoing_messages &&
               outgoing_octets_ + topic_name.size() + message.size() <= max_outgoing_octets) {
        // The index points at the newest of a topic's publications (its key views that one's
        // topic, which stays in place until it is handed over).
        if (found != index.end()) index.erase(found);
        waiting_.push_back(Publication{topic_name, message, message_qos, message_retain, 0});
        index.emplace(waiting_.back().topic, waiting_base_ + waiting_.size() - 1);
        outgoing_octets_ += topic_name.size() + message.size();
        return true;
    }
    ++outgoing_dropped_;
    ++drops_unreported_;
    return false;
}

void Client::hand_over(std::size_t window) {
    while (link_up_ && handed_.size() < window && !waiting_.empty()) {
        Publication& next = waiting_.front();
        int message_mid = 0;
        const int rc = mosquitto_publish(mosq_.get(), &message_mid, next.topic.c_str(),
                                         static_cast<int>(next.payload.size()), next.payload.data(),
                                         next.qos, next.retain);
        // The connection is gone and its loss not yet reported: the publication waits for
        // the next one.
        if (rc == MOSQ_ERR_NO_CONN) return;
        auto& index = waiting_index_[next.retain ? 1 : 0];
        if (const auto found = index.find(next.topic);
            found != index.end() && found->second == waiting_base_)
            index.erase(found);
        if (rc == MOSQ_ERR_SUCCESS) {
            next.mid = message_mid;
            handed_.push_back(std::move(next));
        } else {
            const std::string text = error_text(rc);
            logger()->error("Сообщение не отправлено : {} ({})", text, rc);
            outgoing_octets_ -= next.topic.size() + next.payload.size();
        }
        waiting_.pop_front();
        ++waiting_base_;
    }
}

void Client::confirm(int message_mid) {
    // QoS 0 publications are written in the order handed over: the front is the one, unless
    // an acknowledged QoS 1 publication comes first.
    const auto found = std::find_if(handed_.begin(), handed_.end(),
                                    [&](const Publication& p) { return p.mid == message_mid; });
    if (found == handed_.end()) return;  // not from the queue: an availability message
    outgoing_octets_ -= found->topic.size() + found->payload.size();
    handed_.erase(found);
}

void Client::take_back() {
    for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
        Publication& lost = *it;
        auto& index = waiting_index_[lost.retain ? 1 : 0];
        // The library sends a QoS 1 publication again on the next connection by itself.
        if (lost.qos > 0 || index.contains(lost.topic)) {
            if (lost.qos == 0) ++replaced_;
            outgoing_octets_ -= lost.topic.size() + lost.payload.size();
            continue;
        }
        lost.mid = 0;
        waiting_.push_front(std::move(lost));
        --waiting_base_;
        index.emplace(waiting_.front().topic, waiting_base_);
    }
    handed_.clear();
}

std::uint64_t Client::drops_to_report() {
    if (drops_unreported_ == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (last_outgoing_drop_report_ != std::chrono::steady_clock::time_point{} &&
        now - last_outgoing_drop_report_ < drop_report_interval_) {
        return 0;
    }
    last_outgoing_drop_report_ = now;
    return std::exchange(drops_unreported_, 0);
}

void Client::send(const std::string& topic_name, const std::string& message, int message_qos,
                  bool message_retain) {
    if (!usable()) return;
    const int rc = mosquitto_publish(mosq_.get(), nullptr, topic_name.c_str(),
                                     static_cast<int>(message.size()), message.data(), message_qos,
                                     message_retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        logger()->error("Сообщение не отправлено : {} ({})", text, rc);
        return;
    }
    logger()->info("По топику [{}] отправляется сообщение... [{}]", topic_name, loggable(message));
}

bool Client::receive() {
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
    return take_message(lock);
}

bool Client::receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_cv_.wait_for(lock, timeout, [this] { return ready_; })) return false;
    return take_message(lock);
}

std::size_t Client::pending() {
    const std::lock_guard lock(mutex_);
    return messages_.size();
}

bool Client::take_message(std::unique_lock<std::mutex>& lock) {
    if (!usable() || messages_.empty()) {
        ready_ = false;
        return false;
    }
    Message& first = messages_.front();
    topic = std::move(first.topic);
    payload = std::move(first.payload);
    refused_size = first.refused_size;
    mid = first.mid;
    qos = first.qos;
    retain = first.retain;
    queued_octets_ -= std::min(queued_octets_, topic.size() + payload.size());
    messages_.pop_front();
    ready_ = !messages_.empty();
    lock.unlock();
    // A refused command was reported when it arrived.
    if (refused_size == 0) {
        logger()->info("По топику [{}] получено сообщение [{}]", topic, loggable(payload));
    }
    return true;
}

bool Client::stop() {
    if (!mosq_) return false;
    const auto log = logger();
    // Disconnect first and let the network thread end by itself: cancelling it (a forced
    // stop) can leave it holding one of the library's locks, and the disconnect that
    // follows then waits on that lock for ever. The log lines keep their usual order.
    // A disconnect discards the last will, so the availability topic is set by hand;
    // it goes out before the disconnect, in the order queued.
    {
        // What waits goes out before the disconnect, as it did when the library held it all.
        const std::lock_guard lock(outgoing_mutex_);
        hand_over(std::numeric_limits<std::size_t>::max());
        link_up_ = false;
    }
    if (!availability_topic_.empty()) {
        send(availability_topic_, availability_offline, availability_qos, true);
    }
    const int disconnected = mosquitto_disconnect(mosq_.get());
    int rc = MOSQ_ERR_SUCCESS;
    if (tls_) {
        {
            const std::lock_guard lock(network_mutex_);
            network_stopping_ = true;
            network_started_ = true;
            network_wake_.notify_all();
        }
        if (network_thread_.joinable()) network_thread_.join();
    } else {
        rc = mosquitto_loop_stop(mosq_.get(), false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(rc);
        log->error("Поток не закрыт : {} ({})", text, rc);
        return false;
    }
    log->info("Поток закрыт");
    if (disconnected != MOSQ_ERR_SUCCESS) {
        const std::string text = error_text(disconnected);
        log->error("Соединение не разорвано : {} ({})", text, disconnected);
    }
    return true;
}

void Client::on_connect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<Client*>(self);
    if (rc != 0) {
        client->report_refusal(rc);
        return;
    }
    client->refusal_code_ = 0;
    client->refusals_unreported_ = 0;
    client->refused_connection_ = false;
    logger()->info("Соединение установлено");
    ++client->accepted_connections_;
    if (!client->availability_topic_.empty()) {
        client->send(client->availability_topic_, availability_online, availability_qos, true);
    }
    {
        const std::lock_guard lock(client->subscriptions_mutex_);
        for (Subscription& subscription : client->subscriptions_) {
            if (!subscription.requested) client->request_subscription(subscription);
        }
    }
    std::uint64_t dropped = 0;
    {
        // What waited for the connection follows its subscriptions.
        const std::lock_guard lock(client->outgoing_mutex_);
        client->take_back();
        client->link_up_ = true;
        client->hand_over(publish_window);
        dropped = client->drops_to_report();
    }
    report_drops(dropped);
}

// A misconfigured gateway is refused every 5 seconds for as long as nobody fixes it: the
// first refusal is logged, then one line a minute with the count, and a refusal for another
// reason starts over.
void Client::report_refusal(int rc) {
    refused_connection_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (rc == refusal_code_ && now - last_refusal_report_ < refusal_report_interval) {
        ++refusals_unreported_;
        return;
    }
    const std::string reason = mosquitto_connack_string(rc);
    if (rc != refusal_code_) {
        logger()->error("Брокер отказал в соединении : {} ({})", reason, rc);
    } else {
        logger()->error(
            "Брокер по-прежнему отказывает в соединении : {} ({}), отказов с прошлой "
            "записи: {}",
            reason, rc, refusals_unreported_ + 1);
    }
    refusal_code_ = rc;
    refusals_unreported_ = 0;
    last_refusal_report_ = now;
}

void Client::on_disconnect(mosquitto*, void* self, int) {
    auto* client = static_cast<Client*>(self);
    // A refused connection was never up: its refusal line says all there is.
    if (!std::exchange(client->refused_connection_, false)) {
        logger()->error("Произошел разрыв соединения");
    }
    {
        const std::lock_guard lock(client->subscriptions_mutex_);
        for (Subscription& subscription : client->subscriptions_) subscription.requested = false;
    }
    // The library throws away the QoS 0 publications it had not written.
    const std::lock_guard lock(client->outgoing_mutex_);
    client->link_up_ = false;
    client->take_back();
}

void Client::on_log(mosquitto*, void*, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) logger()->error("Ошибка соединения : {}", text);
}

// Called once a QoS 0 publication has been written to the socket (a QoS 1 one once the
// broker acknowledged it): the window moves on from the network thread itself.
void Client::on_publish(mosquitto*, void* self, int message_mid) {
    logger()->info("Сообщение отправлено");
    auto* client = static_cast<Client*>(self);
    std::uint64_t dropped = 0;
    {
        const std::lock_guard lock(client->outgoing_mutex_);
        client->confirm(message_mid);
        client->hand_over(publish_window);
        dropped = client->drops_to_report();
    }
    report_drops(dropped);
}

void Client::on_subscribe(mosquitto*, void*, int, int, const int*) {
    logger()->info("Подписка оформлена");
}

void Client::on_unsubscribe(mosquitto*, void*, int) { logger()->info("Отписка оформлена"); }

void Client::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<Client*>(self);
    Message received;
    received.topic = message->topic != nullptr ? message->topic : "";
    const std::size_t size =
        message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
    if (size > max_command_payload) {
        received.refused_size = size;
    } else if (message->payload != nullptr && size > 0) {
        const auto* bytes = static_cast<const char*>(message->payload);
        // All of it: a NUL inside is the payload's own (refused by the conversion), not an
        // end that would write what comes before it.
        received.payload.assign(bytes, size);
    }
    received.mid = message->mid;
    received.qos = message->qos;
    received.retain = message->retain;
    bool queued = false;
    {
        const std::lock_guard lock(client->mutex_);
        if (received.refused_size > 0) {
            client->report_oversized(received.topic, size);
        } else {
            client->report_oversized_since();
        }
        queued = client->enqueue(std::move(received));
    }
    if (queued) client->ready_cv_.notify_one();
}

void Client::report_oversized(const std::string& topic_name, std::size_t size) {
    const auto now = std::chrono::steady_clock::now();
    if (last_oversized_report_ != std::chrono::steady_clock::time_point{} &&
        now - last_oversized_report_ < std::chrono::seconds(1)) {
        ++oversized_unreported_;
        return;
    }
    if (oversized_unreported_ == 0) {
        logger()->warn("Команда по топику [{}] отклонена: {} байт больше предела {} байт",
                       topic_name, size, max_command_payload);
    } else {
        logger()->warn(
            "Команда по топику [{}] отклонена: {} байт больше предела {} байт (и ещё "
            "{} таких команд с прошлой записи)",
            topic_name, size, max_command_payload, oversized_unreported_);
    }
    oversized_unreported_ = 0;
    last_oversized_report_ = now;
}

// The refusals a flood left unreported are counted once the next normal command comes.
void Client::report_oversized_since() {
    if (oversized_unreported_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_oversized_report_ < std::chrono::seconds(1)) return;
    logger()->warn("Команд отклонено по размеру без записи в журнал: {}", oversized_unreported_);
    oversized_unreported_ = 0;
    last_oversized_report_ = now;
}

bool Client::enqueue(Message&& message) {
    const std::size_t octets = message.topic.size() + message.payload.size();
    if (messages_.size() >= max_queued_messages || queued_octets_ + octets > max_queued_octets) {
        // One line a second at most while a flood lasts.
        const auto now = std::chrono::steady_clock::now();
        if (++dropped_ == 1 || now - last_drop_report_ >= std::chrono::seconds(1)) {
            last_drop_report_ = now;
            logger()->warn(
                "Очередь принятых сообщений заполнена, сообщение по топику [{}] "
                "отброшено (всего отброшено {})",
                message.topic, dropped_);
        }
        return false;
    }
    if (dropped_ > 0) {
        logger()->warn("Очередь принятых сообщений освободилась, отброшено сообщений: {}",
                       dropped_);
        dropped_ = 0;
    }
    queued_octets_ += octets;
    messages_.push_back(std::move(message));
    ready_ = true;
    return true;
}

}  // namespace Mqtt
