#ifndef TARVEL_BASE_SIGNAL_QUEUE_H_
#define TARVEL_BASE_SIGNAL_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tarvel::base {

// A small bounded queue whose senders never block: a value offered to a full
// queue is dropped and TrySend says so. Receivers wait under a Context.
template <typename T>
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity) {}

  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a value; nullopt once ctx ends with nothing queued.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.Wait(cv_, lock, [&] { return !items_.empty(); });
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
};

}  // namespace tarvel::base

#endif  // TARVEL_BASE_SIGNAL_QUEUE_H_
