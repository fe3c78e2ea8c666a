#pragma once
// The bounded queue between every relay thread and the reporter thread.
// Senders never block: an event that finds the queue full (or the receiver
// gone) is dropped. The one receiver waits with a time limit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "quib/event.h"

namespace quib {

inline constexpr size_t kEventQueueCapacity = 8192;

class EventQueue {
public:
    explicit EventQueue(size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}

    // Queues the event unless the queue is full or closed; returns whether it was queued.
    bool try_send(ProxyEvent event) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || events_.size() >= capacity_) return false;
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
        return true;
    }

    // The next event, waiting up to `timeout`; nothing when none arrived in time.
    std::optional<ProxyEvent> receive(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !events_.empty(); });
        if (events_.empty()) return std::nullopt;
        ProxyEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    // The next event if one is queued, without waiting.
    std::optional<ProxyEvent> try_receive() { return receive(std::chrono::milliseconds(0)); }

    // Stops accepting events (the receiver has gone).
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ProxyEvent> events_;
    bool closed_ = false;
};

using EventSender = std::shared_ptr<EventQueue>;

}  // namespace quib
