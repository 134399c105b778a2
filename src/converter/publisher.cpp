#include "converter/publisher.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace converter {

Publisher::Publisher(Publish publish, Failure failure, PublisherSettings settings)
    : publish_(std::move(publish)),
      failure_(std::move(failure)),
      capacity_(settings.capacity),
      time_limit_(settings.time_limit) {
    assert(publish_ && failure_ && settings.threads > 0);
    try {
        threads_.reserve(settings.threads);
        for (std::size_t i = 0; i < settings.threads; ++i) {
            threads_.emplace_back([this] { serve(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

Publisher::~Publisher() { stop(); }

void Publisher::stop() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool Publisher::submit(std::string topic, std::string value_text, std::string script) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = waiting_by_topic_.find(topic); found != waiting_by_topic_.end()) {
            found->second->value_text = std::move(value_text);
            found->second->script = std::move(script);
            return true;
        }
        if (waiting_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        waiting_.push_back(Job{topic, std::move(value_text), std::move(script)});
        waiting_by_topic_.emplace(std::move(topic), std::prev(waiting_.end()));
    }
    // A thread woken for a job whose topic is being converted finds nothing and sleeps
    // again: the thread converting that topic takes the job when it is done.
    work_.notify_one();
    return true;
}

std::uint64_t Publisher::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

bool Publisher::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return waiting_.empty() && running_.empty(); });
}

std::list<Publisher::Job>::iterator Publisher::next_ready() {
    // Every topic has one job waiting at most, so no more jobs are passed over than there
    // are threads.
    return std::find_if(waiting_.begin(), waiting_.end(), [this](const Job& job) {
        return std::find(running_.begin(), running_.end(), job.topic) == running_.end();
    });
}

void Publisher::serve() {
    // Created and ended on this thread: its worker process dies with the thread that
    // started it.
    Runner runner;
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = waiting_.end();
        work_.wait(lock, [&] { return stopping_ || (next = next_ready()) != waiting_.end(); });
        if (stopping_) return;
        Job job = std::move(*next);
        waiting_by_topic_.erase(job.topic);
        waiting_.erase(next);
        running_.push_back(job.topic);
        lock.unlock();

        const Conversion result = runner.convert(job.value_text, job.script, time_limit_);

        lock.lock();
        if (stopping_) return;
        lock.unlock();
        // The topic stays running until its outcome is handed on, so its next value can
        // neither overtake it nor be handed on at the same time.
        if (result.ok()) {
            publish_(job.topic, result.payload);
        } else {
            failure_(job.topic, result.error);
        }
        lock.lock();
        running_.erase(std::find(running_.begin(), running_.end(), job.topic));
        if (waiting_.empty() && running_.empty()) idle_.notify_all();
    }
}

}  // namespace converter
