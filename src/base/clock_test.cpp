/*
 * Tests that fake-clock sleepers wake only when time reaches their target or their context is
 * cancelled. They also check that fake deadline contexts end exactly at their time, end with their
 * parent, and stop counting as pending once released. The system clock's deadline and sleep are
 * checked against real time. Threads spin on Sleepers() before advancing so the sleeper has
 * already computed its target.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeReachesTarget) {
  FakeClock clock(TimePoint(1000s));
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(Context::Background(), 30s));
    woke = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(29s);
  // A short real pause gives a wrongly woken sleeper time to set the flag before it is checked.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  // 1000s+29s+1s reaches the 1030s target exactly, and now_ >= until wakes the sleeper.
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Now(), TimePoint(1030s));
}

TEST(FakeClockTest, CancelEndsSleep) {
  FakeClock clock(TimePoint(0s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread sleeper([&, ctx = ctx] {
    Status s = clock.SleepFor(ctx, 1h);
    // ASSERT inside the thread only leaves the lambda.
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), kErrCanceled));
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  cancel();
  sleeper.join();
}

TEST(FakeClockTest, DeadlineContextEndsWhenTimeIsReached) {
  FakeClock clock(TimePoint(0s));
  CancelableContext timer = clock.WithDeadlineAt(Context::Background(), TimePoint(10s));
  EXPECT_EQ(clock.PendingTimers(), 1);
  clock.Advance(9s);
  EXPECT_FALSE(timer.ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(timer.ctx.Done());
  EXPECT_EQ(clock.PendingTimers(), 0);

  // 5s is already behind the current 10s, so the context is cancelled before it is returned.
  CancelableContext past = clock.WithDeadlineAt(Context::Background(), TimePoint(5s));
  EXPECT_TRUE(past.ctx.Done());
}

TEST(FakeClockTest, DeadlineContextFollowsParentAndCancel) {
  FakeClock clock(TimePoint(0s));
  auto parent = WithCancel(Context::Background());
  CancelableContext timer = clock.WithDeadlineAt(parent.ctx, TimePoint(1h));
  CancelableContext released = clock.WithDeadlineAt(Context::Background(), TimePoint(1h));
  released.cancel();
  // The released timer's context is done, so it is not counted even while it stays in the list.
  EXPECT_EQ(clock.PendingTimers(), 1);
  parent.cancel();
  EXPECT_TRUE(timer.ctx.Done());
  EXPECT_EQ(clock.PendingTimers(), 0);
}

TEST(SystemClockTest, DeadlineContextEndsAfterRealTime) {
  CancelableContext timer =
      SystemClock().WithDeadlineAt(Context::Background(), SystemClock().Now() + 20ms);
  EXPECT_FALSE(timer.ctx.Done());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so only the deadline's timer thread stopping the token ends this
  // wait.
  timer.ctx.Wait(cv, lock, [] { return false; });
  EXPECT_TRUE(Is(timer.ctx.Err().error(), kErrDeadlineExceeded));
}

TEST(SystemClockTest, NowMovesForwardAndSleeps) {
  TimePoint before = SystemClock().Now();
  EXPECT_TRUE(SystemClock().SleepFor(Context::Background(), 2ms));
  EXPECT_GE(SystemClock().Now() - before, 2ms);
}

}  // namespace
}  // namespace tarvel::base
