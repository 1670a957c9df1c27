// A bounded queue between the logging thread and the notification workers. Offering never
// waits, so the thread that logs (with the log buffer locked) is never held up by a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qs::hooks::detail {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds `item` when there is room and the queue is open; false otherwise.
  bool try_push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  enum class Pop { item, timeout, closed, stopped };

  // The next item; waits until one arrives, the queue is closed and empty, `stop` is raised or
  // `deadline` passes. Items left in a closed queue are still handed out.
  template <class Clock, class Duration>
  Pop pop(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline,
          std::optional<T>& out) {
    std::unique_lock lock(mu_);
    const bool ready =
        cv_.wait_until(lock, stop, deadline, [&] { return closed_ || !items_.empty(); });
    if (stop.stop_requested()) return Pop::stopped;
    if (!ready) return Pop::timeout;
    if (items_.empty()) return Pop::closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Pop::item;
  }

  // Waits without a deadline and without a stop signal: only an item or the closed, empty
  // queue ends the wait.
  std::optional<T> pop_until_closed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qs::hooks::detail
