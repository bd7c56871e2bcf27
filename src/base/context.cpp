/*
 * Implements contexts as shared State objects linked to their parents. Each state has a stop
 * source, an atomic reason set once, an optional steady deadline and a stop callback on the
 * parent's token that cancels the child with the parent's reason. One detached thread holds weak
 * references to states ordered by deadline and cancels each when its time comes, while Done and
 * Err also check the deadline themselves. MakeChild builds every child, taking the earlier of the
 * parent's and its own deadline and returning a cancel function that holds only a weak reference.
 */
#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace tarvel::base {

namespace {
// Values stored in State::reason; kLive means the context has not ended.
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive

  struct Propagate {
    State* child;
    // Cancel sets the parent's reason before request_stop, so the child copies it and a parent's
    // deadline reaches the child as a deadline.
    void operator()() const noexcept { child->Cancel(child->parent->reason.load()); }
  };
  // If the parent is already stopped, the callback runs at once during emplace, so a child of an
  // ended parent starts done.
  std::optional<std::stop_callback<Propagate>> parent_link;

  void Cancel(int why) {
    int expected = kLive;
    // Only the first Cancel changes the reason, so the first cause sticks and request_stop runs
    // once; a kLive request is recorded as kCanceled.
    if (reason.compare_exchange_strong(expected, why == kLive ? kCanceled : why)) {
      source.request_stop();
    }
  }

  // Deadlines are also checked here so a context is exact even if the timer
  // thread is late.
  bool CheckDone() {
    if (reason.load() != kLive) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Cancel(kDeadline);
      return true;
    }
    return false;
  }
};

namespace {

// One thread fires every pending deadline in time order.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      // The multimap keeps entries in time order and allows equal deadlines.
      pending_.emplace(when, std::move(state));
      if (!thread_started_) {
        thread_started_ = true;
        // The thread starts lazily on the first Add and is never joined.
        std::thread([this] { Run(); }).detach();
      }
    }
    // Wakes Run so it rechecks the earliest entry, which may be earlier than the one it is waiting
    // for.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      // A weak reference keeps the timer from holding contexts alive; a state freed before its
      // time is simply skipped.
      std::weak_ptr<Context::State> weak = std::move(first->second);
      pending_.erase(first);
      // Cancel runs its stop callbacks outside mu_, so Add is not blocked while they run.
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> pending_;
  bool thread_started_ = false;
};

}  // namespace

struct ContextFactory {
  // File-local code reaches Context's private constructor and state through this friend.
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

// Done can itself move a context to kDeadline when its deadline has passed.
bool Context::Done() const { return state_->CheckDone(); }

Status Context::Err() const {
  if (!state_->CheckDone()) return {};
  return Fail(state_->reason.load() == kDeadline ? kErrDeadlineExceeded : kErrCanceled);
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

Status Context::SleepUntil(SteadyTime until) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, StopToken(), until, [] { return false; });
  return Err();
}

namespace {

CancelableContext MakeChild(const Context& parent, std::optional<SteadyTime> deadline) {
  const auto& parent_state = ContextFactory::StateOf(parent);
  auto state = std::make_shared<Context::State>();
  state->parent = parent_state;
  // The child inherits the parent's deadline and keeps its own only if earlier: a parent at +30ms
  // and a child asking for +1h gives +30ms.
  state->deadline = parent_state->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  state->parent_link.emplace(parent_state->source.get_token(),
                             Context::State::Propagate{state.get()});
  // A timer is registered only when the child's own deadline is the effective one; an inherited
  // deadline ends the child through the parent's cancellation.
  if (state->deadline && deadline == state->deadline) {
    DeadlineTimer::Get().Add(*state->deadline, state);
  }
  std::weak_ptr<Context::State> weak = state;
  // The weak capture keeps the cancel function from holding the state alive; once the context is
  // gone, cancelling does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {ContextFactory::Make(std::move(state)), std::move(cancel)};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  return MakeChild(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return MakeChild(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace tarvel::base
