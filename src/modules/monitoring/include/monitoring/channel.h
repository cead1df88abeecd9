#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace monitoring {

// A bounded queue between two tasks. Send waits while the queue is full;
// Receive waits while it is empty and gives nothing once it is closed and
// drained. Only the one writer closes it.
template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void Send(T item)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(item));
        not_empty_.notify_one();
    }

    std::optional<T> Receive()
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    void Close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<T> items_;
    bool closed_ = false;
};

// Counts the tasks still running; Wait returns once each has called Done.
class WaitGroup {
public:
    void Add(int n)
    {
        std::lock_guard lock(mutex_);
        count_ += n;
    }
    void Done()
    {
        std::lock_guard lock(mutex_);
        if (--count_ <= 0)
            zero_.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(mutex_);
        zero_.wait(lock, [&] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_ = 0;
};

} // namespace monitoring
