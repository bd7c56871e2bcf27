#ifndef TARVEL_BASE_CONTEXT_H_
#define TARVEL_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tarvel::base {

inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

// A cancellation scope with an optional deadline. Cancelling a context cancels
// all of its children; a child's deadline never outlives its parent's. A
// deadline fires by itself (a shared timer thread cancels the scope), so the
// stop token is a complete signal for waits and for aborting transfers.
// Contexts are cheap shared handles and safe to use from any thread.
class Context {
 public:
  // The root scope: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // OK while live; kErrCanceled or kErrDeadlineExceeded once done.
  Status Err() const;
  std::stop_token StopToken() const;
  std::optional<SteadyTime> Deadline() const;

  // Waits on `cv` (with `lock` held) until `pred` holds or the context ends.
  // Returns pred() as seen last.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }

  // Waits until `until` passes or the context ends; the error when it ended.
  Status SleepUntil(SteadyTime until) const;
  Status SleepFor(std::chrono::nanoseconds d) const {
    return SleepUntil(std::chrono::steady_clock::now() + d);
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend struct ContextFactory;

  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;  // idempotent; cancels ctx and its children
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_CONTEXT_H_
