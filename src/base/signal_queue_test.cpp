/*
 * Tests SignalQueue: a full queue rejects sends without blocking and keeps FIFO order, and Receive
 * waits for either a sender thread or its context to end.
 */
#include "base/signal_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalQueueTest, FullQueueDropsInsteadOfBlocking) {
  SignalQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryReceive(), 1);
  // Receiving 1 freed a slot, so a send succeeds again.
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(q.Receive(Context::Background()), 2);
  EXPECT_EQ(q.Receive(Context::Background()), 4);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(SignalQueueTest, ReceiverWaitsForSenderOrContext) {
  SignalQueue<std::string> q(4);
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    q.TrySend("hello");
  });
  EXPECT_EQ(q.Receive(Context::Background()), "hello");
  sender.join();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Nothing is sent, so Receive returns nullopt only once the 20ms timeout ends ctx.
  EXPECT_EQ(q.Receive(ctx), std::nullopt);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace tarvel::base
