/*
 * Provides a real clock and a manually driven fake one. The real clock reads the system clock and
 * sleeps by waiting on a private condition variable that only the context's stop token or the
 * target time can end. The fake clock keeps its time, a count of threads in SleepUntil and a list
 * of deadline timers under one mutex. Move changes the time, drops timers whose contexts already
 * ended, cancels the due ones after unlocking and wakes every sleeper so each rechecks its own
 * target.
 */
#include "base/clock.h"

namespace tarvel::base {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Status SleepUntil(const Context& ctx, TimePoint until) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends only at `until` or when the token is stopped;
    // ctx.Err() is OK when time ran out first.
    cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
    return ctx.Err();
  }
};

}  // namespace

CancelableContext Clock::WithDeadlineAt(const Context& parent, TimePoint until) {
  // Turns the wall-clock gap into a steady deadline: with Now()=100s and until=130s the deadline
  // is steady now+30s, and a past `until` gives a deadline already due.
  return WithDeadline(parent, std::chrono::steady_clock::now() + (until - Now()));
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Status FakeClock::SleepUntil(const Context& ctx, TimePoint until) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.wait(lock, ctx.StopToken(), [&] { return now_ >= until; });
  --sleepers_;
  // Reaching the target wins over cancellation when both hold by the time the wait returns.
  if (now_ >= until) return {};
  return ctx.Err();
}

CancelableContext FakeClock::WithDeadlineAt(const Context& parent, TimePoint until) {
  CancelableContext child = WithCancel(parent);
  bool due;
  {
    std::lock_guard lock(mu_);
    // Timers whose contexts were cancelled by their owner or parent are pruned here and in Move so
    // the list does not grow.
    std::erase_if(timers_, [](const Timer& t) { return t.ctx.Done(); });
    due = now_ >= until;
    if (!due) timers_.push_back(Timer{until, child.ctx, child.cancel});
  }
  // The cancel runs after mu_ is released, as in Move, so stop callbacks it triggers never run
  // under the clock's lock.
  if (due) child.cancel();
  return child;
}

void FakeClock::Move(TimePoint to, bool relative, Duration by) {
  std::vector<CancelFunc> fire;
  {
    std::lock_guard lock(mu_);
    now_ = relative ? now_ + by : to;
    std::erase_if(timers_, [&](Timer& timer) {
      if (timer.ctx.Done()) return true;
      // A timer at exactly the new time fires: until=10s with now_=10s is due.
      if (timer.until > now_) return false;
      fire.push_back(std::move(timer.cancel));
      return true;
    });
  }
  cv_.notify_all();
  for (auto& cancel : fire) cancel();
}

void FakeClock::Set(TimePoint t) { Move(t, false, {}); }

void FakeClock::Advance(Duration d) { Move({}, true, d); }

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

int FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Ended contexts can still sit in timers_ until the next Move or WithDeadlineAt prunes them, so
  // only live ones are counted.
  for (const Timer& t : timers_) n += t.ctx.Done() ? 0 : 1;
  return n;
}

}  // namespace tarvel::base
