/*
 * Tests that a cancel reaches children but not parents and that repeating it is harmless. They
 * also check that a child of an ended parent starts done, that deadlines fire without polling and
 * wake waiters, that a child's deadline is capped by its parent's, and that sleeps end on cancel
 * or on time. A stress case creates and cancels many children from several threads under one root.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  // Err returns a Status, so true here means OK.
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild's own 1h deadline does not keep the child's cancel from reaching it, and the
  // reason stays canceled.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_FALSE(grandchild.Err());
  EXPECT_TRUE(Is(grandchild.Err().error(), kErrCanceled));
  EXPECT_EQ(grandchild.Err().error().Message(), "context canceled");
  cancel_child();  // twice is harmless
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), kErrCanceled));
}

TEST(ContextTest, DeadlineFiresByItselfAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  bool woke = ctx.Wait(cv, lock, [] { return false; });  // only the deadline can end this
  EXPECT_FALSE(woke);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().Message(), "context deadline exceeded");
  // The timer thread stopped the token, so the context did not end just through a Done check.
  EXPECT_TRUE(ctx.StopToken().stop_requested());
}

TEST(ContextTest, ChildDeadlineNeverOutlivesParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  // The child asked for 1h but inherits the parent's earlier 30ms deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // The child registered no timer of its own; the parent's timer ends it through propagation.
  EXPECT_FALSE(child.SleepFor(1h));
  EXPECT_TRUE(Is(child.Err().error(), kErrDeadlineExceeded));
}

TEST(ContextTest, CancelFromAnotherThreadEndsSleep) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Status slept = ctx.SleepFor(1h);
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), kErrCanceled));
}

TEST(ContextTest, SleepReturnsOkWhenTimeElapses) {
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(ContextTest, ManyConcurrentChildrenAndCancels) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = WithTimeout(root, 10s);
        // Half the children stay registered with the timer thread for 10s; it holds them only
        // weakly, so they are still freed at scope end.
        if (i % 2 == 0) cancel();
      }
      auto [c, cancel] = WithCancel(root);
      (void)c.SleepFor(1h);
      done++;
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel_root();
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace tarvel::base
