// A libmosquitto subscriber for the gateway benchmarks: every publication that matches its
// pattern (retained ones left out: they are an earlier run's) goes to a handler on the
// client's own thread, with the moment it arrived.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace gateway_bench {

// The constructor hands `this` to libmosquitto as user data, and each callback casts it back, so
// the object must stay where it is; copying is deleted. The connect and subscribe callbacks set
// flags under mutex_ and wake start(), which waits on them.
class MqttSubscriber {
  public:
    using Handler = std::function<void(const std::string& topic, std::string_view payload,
                                       std::chrono::steady_clock::time_point)>;

    MqttSubscriber(int port, Handler on_message) : on_message_(std::move(on_message)) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* s = static_cast<MqttSubscriber*>(self);
            const std::lock_guard lock(s->mutex_);
            // A refused connection (rc not 0) leaves connected_ false, so start() fails only when
            // its 5-second wait runs out.
            s->connected_ = rc == 0;
            s->changed_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<MqttSubscriber*>(self);
            const std::lock_guard lock(s->mutex_);
            s->subscribed_ = true;
            s->changed_.notify_all();
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                // The arrival time is taken first, before any filtering, so the handler gets the
                // earliest moment this thread saw the message.
                const auto at = std::chrono::steady_clock::now();
                if (m->retain) return;
                auto* s = static_cast<MqttSubscriber*>(self);
                s->on_message_(m->topic,
                               std::string_view(static_cast<const char*>(m->payload),
                                                static_cast<std::size_t>(m->payloadlen)),
                               at);
            });
        // If the connect call fails, the loop thread is never started, and start() returns false
        // after its wait.
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS) {
            mosquitto_loop_start(mosq_);
        }
    }
    ~MqttSubscriber() {
        mosquitto_disconnect(mosq_);
        // Passing false makes loop_stop wait for the loop thread to end on its own after the
        // disconnect, before destroy frees the handle.
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    // Connected and subscribed within a few seconds.
    bool start(const std::string& pattern) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return connected_; }))
            return false;
        // The lock is released around subscribe so the subscribe callback can take mutex_.
        // subscribed_ is checked only after relocking, so a quick acknowledgement is not missed.
        lock.unlock();
        if (mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 0) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        lock.lock();
        // subscribed_ is never reset, so this answers for the first acknowledgement only.
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; });
    }

  private:
    Handler on_message_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool subscribed_ = false;
};

}  // namespace gateway_bench
