#ifndef TARVEL_TESTUTIL_SCALED_CLOCK_H_
#define TARVEL_TESTUTIL_SCALED_CLOCK_H_

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tarvel::testutil {

// Wall-clock time that runs `scale` times faster than real time from
// `origin`: Now() = origin + (real now - origin) * scale. Every process given
// the same origin and scale agrees on the time, so a test can kill and
// restart an engine and still see its leases and backoffs run out within
// seconds.
class ScaledClock : public base::Clock {
 public:
  ScaledClock(base::TimePoint origin, double scale);

  base::TimePoint Now() const override;
  base::Status SleepUntil(const base::Context& ctx, base::TimePoint until) override;
  base::CancelableContext WithDeadlineAt(const base::Context& parent,
                                         base::TimePoint until) override;

 private:
  // The steady-clock moment at which Now() reaches `until`.
  std::chrono::steady_clock::time_point RealDeadline(base::TimePoint until) const;

  const base::TimePoint origin_;
  const double scale_;
};

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_SCALED_CLOCK_H_
