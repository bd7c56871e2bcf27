/*
 * Maps real time onto a faster clock. Now scales the real time elapsed since origin_. RealDeadline
 * inverts that, turning a scaled moment into a steady-clock deadline, which SleepUntil and
 * WithDeadlineAt hand to the context.
 */
#include "testutil/scaled_clock.h"

namespace tarvel::testutil {

ScaledClock::ScaledClock(base::TimePoint origin, double scale) : origin_(origin), scale_(scale) {}

base::TimePoint ScaledClock::Now() const {
  base::TimePoint real = std::chrono::system_clock::now();
  auto elapsed = std::chrono::duration<double, std::nano>(real - origin_) * scale_;
  return origin_ + std::chrono::duration_cast<base::Duration>(elapsed);
}

std::chrono::steady_clock::time_point ScaledClock::RealDeadline(base::TimePoint until) const {
  // Example: at scale 60000 one scaled minute left is 1 ms of real time; a moment already past
  // gives zero.
  auto left = std::chrono::duration<double, std::nano>(until - Now()) / scale_;
  if (left.count() < 0) left = left.zero();
  // Rounded up so that a sleeper never wakes just short of `until`.
  return std::chrono::steady_clock::now() +
         std::chrono::ceil<std::chrono::steady_clock::duration>(left);
}

base::Status ScaledClock::SleepUntil(const base::Context& ctx, base::TimePoint until) {
  // Rechecks Now after each wake and sleeps again until the scaled time has truly reached until; a
  // context error ends the loop.
  while (Now() < until) {
    TARVEL_RETURN_IF_ERROR(ctx.SleepUntil(RealDeadline(until)));
  }
  return {};
}

base::CancelableContext ScaledClock::WithDeadlineAt(const base::Context& parent,
                                                    base::TimePoint until) {
  return base::WithDeadline(parent, RealDeadline(until));
}

}  // namespace tarvel::testutil
