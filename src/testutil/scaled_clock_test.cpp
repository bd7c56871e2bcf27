/*
 * Tests ScaledClock against real time: how fast it runs, whether clocks sharing an origin agree,
 * sleeping to a scaled moment, ending a sleep by cancellation, and deadline contexts.
 */
#include "testutil/scaled_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvel::testutil {
namespace {

using namespace std::chrono_literals;

base::TimePoint RealNow() { return std::chrono::system_clock::now(); }

// How a context ends, waiting for it at most 30 s of real time.
base::Status EndOf(const base::Context& ctx) {
  return ctx.SleepUntil(std::chrono::steady_clock::now() + 30s);
}

TEST(ScaledClockTest, RunsScaleTimesFasterFromTheOrigin) {
  base::TimePoint origin = RealNow();
  ScaledClock clock(origin, 1000);
  auto real_start = RealNow();
  std::this_thread::sleep_for(5ms);
  base::Duration real = RealNow() - real_start;
  base::Duration scaled = clock.Now() - origin;
  // 5 ms of real sleep must read as at least 5 s on a 1000x clock; the scaled reading is taken
  // after the real one, so GE holds.
  EXPECT_GE(scaled, real * 1000);
}

TEST(ScaledClockTest, ClocksWithTheSameOriginAgree) {
  base::TimePoint origin = RealNow() - 1h;
  ScaledClock first(origin, 240), second(origin, 240);
  base::TimePoint a = first.Now();
  base::TimePoint b = second.Now();
  // Reading first, then second, then first again checks that the two clocks never put time out of
  // order.
  base::TimePoint c = first.Now();
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  // An hour of real time since the origin is 240 hours on these clocks.
  EXPECT_GE(a - origin, std::chrono::hours(240));
}

TEST(ScaledClockTest, SleepUntilReturnsOnceTheScaledTimeIsReached) {
  ScaledClock clock(RealNow(), 60'000);  // ten minutes take ten milliseconds
  base::TimePoint until = clock.Now() + 10min;
  ASSERT_TRUE(clock.SleepUntil(base::Context::Background(), until));
  EXPECT_GE(clock.Now(), until);
}

TEST(ScaledClockTest, SleepUntilEndsWithTheContext) {
  // At scale 2, 24 scaled hours take 12 real hours, so only the cancel after 5 ms can end this
  // sleep.
  ScaledClock clock(RealNow(), 2);
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    scope.cancel();
  });
  base::Status st = clock.SleepUntil(scope.ctx, clock.Now() + 24h);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled)) << st.error().Message();
}

TEST(ScaledClockTest, DeadlineContextEndsAtTheScaledTime) {
  // One scaled minute is 1 ms of real time, so EndOf sees the deadline long before its 30 s bound.
  ScaledClock clock(RealNow(), 60'000);
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  base::CancelableContext timer = clock.WithDeadlineAt(scope.ctx, clock.Now() + 1min);
  base::Status st = EndOf(timer.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().Message();
  // The deadline ends only the child context; the parent scope stays open.
  EXPECT_FALSE(scope.ctx.Done());

  // A deadline already past gives a context that is over at once, because RealDeadline clamps the
  // remaining time to zero.
  base::CancelableContext past = clock.WithDeadlineAt(scope.ctx, clock.Now() - 1h);
  base::Status past_end = EndOf(past.ctx);
  ASSERT_FALSE(past_end);
  EXPECT_TRUE(base::Is(past_end.error(), base::kErrDeadlineExceeded));
  timer.cancel();
  past.cancel();
}

}  // namespace
}  // namespace tarvel::testutil
