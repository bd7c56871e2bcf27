#include "platform/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace tarvel::platform {
namespace {

TEST(TerminationWatchTest, PassesTheSignalOnOnce) {
  HoldTerminationSignals();
  std::promise<int> caught;
  std::future<int> signal = caught.get_future();
  std::atomic<int> calls{0};
  {
    TerminationWatch watch([&](int sig) {
      if (calls.fetch_add(1) == 0) caught.set_value(sig);
    });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(signal.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(signal.get(), SIGINT);
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(TerminationWatchTest, StopsWaitingWithoutCallingBack) {
  HoldTerminationSignals();
  std::atomic<int> calls{0};
  {
    TerminationWatch watch([&](int) { calls.fetch_add(1); });
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tarvel::platform
