// Conversions off the caller's thread: values of converted topics wait here in a bounded
// queue and are run through their scripts on threads of this type's own, so a slow script
// holds up its own topic and never the caller's transactions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "converter/converter.hpp"

namespace converter {

// Topics whose values may wait at once. A poll pass brings each topic's value once, so
// this is far more topics than a gateway has.
inline constexpr std::size_t publisher_capacity = 4096;

struct PublisherSettings {
    // Conversions that run at once, each on a thread with a worker process of its own: a
    // script that runs to its time limit takes one of them and leaves the others going.
    std::size_t threads = 2;
    std::size_t capacity = publisher_capacity;
    std::chrono::milliseconds time_limit = conversion_time_limit;
};

// Takes (topic, value text, script) jobs and returns at once; its threads convert them
// and hand each outcome to the callbacks. A topic has at most one value waiting: a newer
// one replaces it in its place. One topic's values are converted one at a time and handed
// on in the order given; the newest value of every topic is handed on in the end.
class Publisher {
  public:
    // Called on the publisher's threads, at the same time for different topics, never for
    // one topic twice at once. They must not throw.
    using Publish = std::function<void(const std::string& topic, const std::string& payload)>;
    // A conversion that failed (its worker could not be started): the topic and the error.
    using Failure = std::function<void(const std::string& topic, const std::string& error)>;

    Publisher(Publish publish, Failure failure, PublisherSettings settings = {});
    // Values still waiting are dropped, and so is the outcome of a conversion that ends
    // meanwhile; waits for the conversions under way (at most their time limit and grace).
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // False when the value was dropped: its topic had none waiting and the queue is full.
    bool submit(std::string topic, std::string value_text, std::string script);

    // Values dropped by submit so far.
    std::uint64_t dropped() const;

    // Waits until nothing waits or runs and every outcome has been handed on; false when
    // that has not come within `limit`.
    bool flush(std::chrono::milliseconds limit);

  private:
    struct Job {
        std::string topic;
        std::string value_text;
        std::string script;
    };

    void serve();
    // Ends and joins the threads started so far.
    void stop() noexcept;
    // The oldest job whose topic is not being converted, or waiting_.end().
    std::list<Job>::iterator next_ready();

    const Publish publish_;
    const Failure failure_;
    const std::size_t capacity_;
    const std::chrono::milliseconds time_limit_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::list<Job> waiting_;
    std::unordered_map<std::string, std::list<Job>::iterator> waiting_by_topic_;
    // Topics being converted; no more of them than threads.
    std::vector<std::string> running_;
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;

    // Last: the threads use everything above.
    std::vector<std::thread> threads_;
};

}  // namespace converter
