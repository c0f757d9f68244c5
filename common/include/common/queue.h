#pragma once
// A bounded queue whose producers never wait: a push into a full queue drops
// the item. Consumers wait with a context.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace common {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was full and the item was dropped.
  bool tryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Waits for an item; nullopt once the context has ended.
  std::optional<T> pop(const Context& ctx) {
    auto reg = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || ctx.done(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace common
