#ifndef TARVEL_BASE_CLOCK_H_
#define TARVEL_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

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

  void Set(TimePoint t);
  void Advance(Duration d);
  // Number of threads currently inside SleepUntil (for tests that must know a
  // sleeper is parked before advancing).
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  int sleepers_ = 0;
};

}  // namespace tarvel::base

#endif  // TARVEL_BASE_CLOCK_H_
