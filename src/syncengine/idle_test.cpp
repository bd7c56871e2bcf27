// Idle workers sleep until there is something to claim: a wake-up from the
// cycle or the lease sweep, or the earliest retry time; never a poll of the
// queue on a timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

class IdleTest : public EngineTest {
 protected:
  // The earliest time a sleeping worker waits for (nullopt: every worker
  // waits for a wake-up only), once every worker sleeps.
  std::optional<workerSleep> EarliestSleep(mappingRuntime& rt) {
    std::vector<std::optional<workerSleep>> sleeps = rt.workerSleepsForTest();
    if (sleeps.empty()) return std::nullopt;
    workerSleep earliest;
    for (const std::optional<workerSleep>& s : sleeps) {
      if (!s) return std::nullopt;  // still working
      if (*s && (!earliest || **s < *earliest)) earliest = *s;
    }
    return earliest;
  }
  // Waits until every worker sleeps and the earliest wait is `expected`.
  bool SleepsUntil(mappingRuntime& rt, workerSleep expected) {
    return WaitFor([&] {
      std::optional<workerSleep> earliest = EarliestSleep(rt);
      return earliest && *earliest == expected;
    });
  }
};

TEST_F(IdleTest, WorkersSleepUntilThereIsSomethingToClaim) {
  struct Case {
    const char* name;
    // Puts work in place before the engine starts, or once it has settled
    // with its workers asleep when `settled` (nothing wakes them for it);
    // returns the file that must reach the server ("" for none).
    std::function<std::string(int64_t id)> before;
    bool settled;
    // What the earliest sleeping worker waits for before the trigger,
    // relative to the start.
    std::optional<base::Duration> sleeps_until;
    // Makes the work due.
    std::function<void(Supervisor& sup, int64_t id)> trigger;
  };
  const Case cases[] = {
      {"no jobs", [](int64_t) { return std::string(); }, false, std::nullopt,
       [&](Supervisor&, int64_t) { clock_.Advance(50min); }},
      {"a retry due in 10 minutes",
       [&](int64_t id) {
         queue::Job job = QueueFile(id, "retry.txt", "retry");
         EXPECT_TRUE(jobs_->FailRetryable(job.ID, "ERR_X", "failed", 1, clock_.Now() + 10min));
         return std::string("retry.txt");
       },
       false, 10min, [&](Supervisor&, int64_t) { clock_.Advance(10min); }},
      {"a job enqueued by the cycle", [](int64_t) { return std::string("new.txt"); }, false,
       std::nullopt,
       [&](Supervisor& sup, int64_t id) {
         WriteSource(id, "new.txt", "new");
         ScanAndWait(sup, id);  // records it
         ScanAndWait(sup, id);  // queues it
       }},
      {"a lease recovered",
       [&](int64_t id) {
         // Taken during this run and never finished; a lease left by an
         // earlier run is taken back by the start itself.
         QueueFile(id, "leased.txt", "leased");
         EXPECT_TRUE(jobs_->Claim(id, "elsewhere", kLease, clock_.Now()));
         return std::string("leased.txt");
       },
       true, std::nullopt, [&](Supervisor&, int64_t) { clock_.Advance(kLease + 1s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = AddMapping(c.name, /*stable_seconds=*/0, /*scan_interval_seconds=*/3600);
    const base::TimePoint start = clock_.Now();
    std::string file = c.settled ? "" : c.before(id);
    auto sup = MakeSupervisor(/*workers=*/2);
    ASSERT_TRUE(sup->Start(base::Context::Background()));
    std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
    ASSERT_TRUE(rt);
    WaitQuiet(*sup, id, 2);  // the start's cycle and the one its poke asks for
    if (c.settled) {
      ASSERT_TRUE(SleepsUntil(*rt, std::nullopt));
      file = c.before(id);
    }

    workerSleep expected;
    if (c.sleeps_until) expected = start + *c.sleeps_until;
    ASSERT_TRUE(SleepsUntil(*rt, expected));
    // Besides the sleeping workers only the interval scan and the lease
    // sweep keep a timer; the progress task too until its last tick.
    clock_.Advance(kProgressTick);
    const int timers = 2 + (c.sleeps_until ? 2 : 0);
    EXPECT_TRUE(WaitFor([&] { return clock_.PendingTimers() == timers; }));
    const int64_t claims = rt->claimsForTest();

    c.trigger(*sup, id);
    if (file.empty()) {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(rt->claimsForTest(), claims);
    } else {
      EXPECT_TRUE(WaitFor([&] { return Documents(id).contains(file); }));
      EXPECT_GT(rt->claimsForTest(), claims);
    }
    EXPECT_TRUE(SleepsUntil(*rt, std::nullopt));
    sup->Stop();
    // Out of the next case's engine.
    ASSERT_TRUE(mappings_->Delete(id));
  }
}

// A worker held back while the server is unreachable sleeps without a
// timer and claims as soon as a list poll gets through again.
TEST_F(IdleTest, WorkersHeldBackWhileOfflineAreWokenWhenItEnds) {
  const int64_t id = AddMapping("docs", 0);
  AddFault({{"method", "GET"},
            {"path_prefix", "/api/v1/sync/mappings"},
            {"status", 503},
            {"code", "ERR_DOWN"},
            {"message", "maintenance"}});
  auto sup = MakeSupervisor(/*workers=*/2);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  ASSERT_TRUE(rt);
  WaitQuiet(*sup, id, 1);
  ASSERT_TRUE(rt->offlineForTest());
  QueueFile(id, "held.txt", "held");
  rt->wakeAllWorkers();
  ASSERT_TRUE(SleepsUntil(*rt, std::nullopt));
  EXPECT_TRUE(Documents(id).empty());

  ClearFaults();
  ScanAndWait(*sup, id);  // the poll gets through
  EXPECT_TRUE(WaitFor([&] { return Documents(id).contains("held.txt"); }));
  sup->Stop();
}

}  // namespace
}  // namespace tarvel::syncengine::testing
