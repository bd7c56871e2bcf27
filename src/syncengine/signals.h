#ifndef TARVEL_SYNCENGINE_SIGNALS_H_
#define TARVEL_SYNCENGINE_SIGNALS_H_

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tarvel::syncengine {

// A signal that is closed once and stays closed; any number of waiters.
class onceSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Counts running tasks; Wait returns once the count is back at zero.
class waitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  // Notifies under the lock so that a waiter that returns and destroys the
  // group never races with this call.
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// Blocks until `ctx` ends (a timer context from Clock::WithDeadlineAt, say).
inline void WaitDone(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.Wait(cv, lock, [] { return false; });
}

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_SIGNALS_H_
