#include "platform/termination.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be heavily loaded.
constexpr auto kPatience = 60s;

// A thread that has the termination signals unblocked, as the threads a
// toolkit starts have: the kernel may hand it a signal meant for the
// process, and a signal aimed at it can go nowhere else.
class UnblockedThread {
 public:
  UnblockedThread()
      : thread_([this] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
          unblocked_.count_down();
          end_.wait();
        }) {
    unblocked_.wait();
  }
  ~UnblockedThread() {
    end_.count_down();
    thread_.join();
  }
  pthread_t handle() { return thread_.native_handle(); }

 private:
  std::latch unblocked_{1};
  std::latch end_{1};
  std::thread thread_;
};

// WaitForTermination on a thread of its own, so that a signal that never
// arrives fails the test instead of hanging it: the signal's number, or 0
// when none came within kPatience (that thread is then left waiting).
int WaitForTerminationWithin() {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> answered = answer->get_future();
  std::thread([answer] { answer->set_value(WaitForTermination()); }).detach();
  return answered.wait_for(kPatience) == std::future_status::ready ? answered.get() : 0;
}

// How a signal reaches the process.
struct Delivery {
  std::string name;
  int sig;
  bool to_unblocked_thread;  // else to the process as a whole
};

void PrintTo(const Delivery& delivery, std::ostream* os) { *os << delivery.name; }

class DeliveryTest : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override { ASSERT_TRUE(HoldTerminationSignals()); }

  // Sends the case's signal; the process is still here to check what came.
  void Send(UnblockedThread& thread) {
    if (GetParam().to_unblocked_thread) {
      ASSERT_EQ(pthread_kill(thread.handle(), GetParam().sig), 0);
    } else {
      ASSERT_EQ(::kill(::getpid(), GetParam().sig), 0);
    }
  }
};

TEST_P(DeliveryTest, TerminationWatchPassesTheSignalOnOnce) {
  UnblockedThread toolkit_like;
  std::promise<int> caught;
  std::future<int> signal = caught.get_future();
  std::atomic<int> calls{0};
  {
    TerminationWatch watch([&](int sig) {
      if (calls.fetch_add(1) == 0) caught.set_value(sig);
    });
    Send(toolkit_like);
    ASSERT_EQ(signal.wait_for(kPatience), std::future_status::ready)
        << "no call from the watch within " << kPatience.count() << " s of sending signal "
        << GetParam().sig;
    EXPECT_EQ(signal.get(), GetParam().sig);
  }
  EXPECT_EQ(calls.load(), 1);
}

// Sent before anyone waits: WaitForTermination still returns it.
TEST_P(DeliveryTest, WaitForTerminationReturnsASignalSentBeforeTheWait) {
  UnblockedThread toolkit_like;
  Send(toolkit_like);
  EXPECT_EQ(WaitForTerminationWithin(), GetParam().sig)
      << "(0: WaitForTermination did not return within " << kPatience.count() << " s)";
}

INSTANTIATE_TEST_SUITE_P(Signals, DeliveryTest,
                         ::testing::Values(Delivery{"TermToUnblockedThread", SIGTERM, true},
                                           Delivery{"IntToUnblockedThread", SIGINT, true},
                                           Delivery{"TermToProcess", SIGTERM, false},
                                           Delivery{"IntToProcess", SIGINT, false}),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                           return info.param.name;
                         });

TEST(TerminationWatchTest, StopsWaitingWithoutCallingBack) {
  ASSERT_TRUE(HoldTerminationSignals());
  std::atomic<int> calls{0};
  {
    TerminationWatch watch([&](int) { calls.fetch_add(1); });
  }
  EXPECT_EQ(calls.load(), 0);
}

// A watch that has ended leaves later signals to the next waiter, each
// taken once.
TEST(TerminationWatchTest, EachSignalReachesOneWaiter) {
  ASSERT_TRUE(HoldTerminationSignals());
  {
    TerminationWatch first([](int) { ADD_FAILURE() << "no signal was sent to this watch"; });
  }
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const int one = WaitForTerminationWithin();
  const int two = WaitForTerminationWithin();
  // Both were pending (every thread blocks them) until a waiter unblocked
  // them; in which order the kernel then delivers them is its own choice.
  EXPECT_EQ(std::multiset<int>({one, two}), std::multiset<int>({SIGINT, SIGTERM}))
      << "(0: WaitForTermination did not return within " << kPatience.count() << " s)";
}

}  // namespace
}  // namespace tarvel::platform
