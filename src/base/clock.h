#ifndef TARVEL_BASE_CLOCK_H_
#define TARVEL_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::base {

// Wall-clock time with nanosecond resolution; everything stored or compared
// is such a time.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The source of wall-clock time. Components take a Clock& so tests can run
// stable times, backoffs and leases without waiting them out.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Returns once Now() >= until, or with ctx's error once ctx ends.
  virtual Status SleepUntil(const Context& ctx, TimePoint until) = 0;
  Status SleepFor(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }

  // A child of `parent` that also ends once Now() reaches `until`: a timer to
  // wait on together with other events (a signal queue's Receive, say).
  // Cancel it when done so the timer is released. This default counts real
  // time from now, which suits any clock that runs at real speed.
  virtual CancelableContext WithDeadlineAt(const Context& parent, TimePoint until);
};

// The real clock (process-wide instance).
Clock& SystemClock();

// A manually driven clock for tests. Sleepers wake when Advance/Set moves the
// time past their target.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start);
  TimePoint Now() const override;
  Status SleepUntil(const Context& ctx, TimePoint until) override;
  // Ends when Set/Advance move the time to `until` or past it (at once when
  // it already has).
  CancelableContext WithDeadlineAt(const Context& parent, TimePoint until) override;

  void Set(TimePoint t);
  void Advance(Duration d);
  // Number of threads currently inside SleepUntil (for tests that must know a
  // sleeper is parked before advancing).
  int Sleepers() const;
  // Number of WithDeadlineAt contexts still waiting for their time.
  int PendingTimers() const;

 private:
  struct Timer {
    TimePoint until;
    Context ctx;
    CancelFunc cancel;
  };
  // Sets the time to `to` (or moves it by `by`) and fires the timers it
  // reaches, outside the lock.
  void Move(TimePoint to, bool relative, Duration by);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  int sleepers_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace tarvel::base

#endif  // TARVEL_BASE_CLOCK_H_
