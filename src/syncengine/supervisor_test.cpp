// The supervisor's lifecycle, reconciliation, pause, statuses and lease
// recovery.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/timefmt.h"
#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

class SupervisorTest : public EngineTest {
 protected:
  std::map<int64_t, std::string> States(Supervisor& sup) {
    std::map<int64_t, std::string> out;
    auto statuses = sup.Statuses();
    EXPECT_TRUE(statuses);
    if (!statuses) return out;
    for (const MappingStatus& s : *statuses) out[s.MappingID] = s.State;
    return out;
  }
  // Keeps the fake clock moving in 2-second steps (the workers' idle period)
  // until `pred` holds.
  bool AdvanceUntil(const std::function<bool()>& pred) {
    return WaitFor([&] {
      if (pred()) return true;
      clock_.Advance(2s);
      std::this_thread::sleep_for(20ms);
      return pred();
    });
  }
};

TEST_F(SupervisorTest, StartAndStopAreIdempotentAndRestartable) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  auto rt = sup->runtimeForTest(id);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  EXPECT_EQ(sup->runtimeForTest(id), rt);
  sup->Stop();
  sup->Stop();
  EXPECT_TRUE(rt->finished());
  EXPECT_EQ(States(*sup)[id], "paused");  // not running

  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(sup->runtimeForTest(id));
  EXPECT_NE(sup->runtimeForTest(id), rt);
  sup->Stop();
}

TEST_F(SupervisorTest, RefreshKeepsUnchangedRuntimesAndReplacesChangedOnes) {
  const int64_t a = AddMapping("a", 0);
  const int64_t b = AddMapping("b", 0);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, a);
  WaitQuiet(*sup, b);
  auto rt_a = sup->runtimeForTest(a);
  auto rt_b = sup->runtimeForTest(b);

  // Nothing changed: both kept, both run one more cycle with a list poll.
  const int64_t cycles_a = rt_a->cyclesDoneForTest();
  ASSERT_TRUE(sup->Refresh());
  EXPECT_EQ(sup->runtimeForTest(a), rt_a);
  EXPECT_EQ(sup->runtimeForTest(b), rt_b);
  WaitQuiet(*sup, a, cycles_a + 1);

  // Only the order of b's exclusion patterns changed: b gets a new runtime.
  mapping::Mapping m = *mappings_->Get(b);
  std::reverse(m.ExcludePatterns->begin(), m.ExcludePatterns->end());
  ASSERT_TRUE(mappings_->Upsert(m));
  ASSERT_TRUE(sup->Refresh());
  EXPECT_EQ(sup->runtimeForTest(a), rt_a);
  ASSERT_TRUE(sup->runtimeForTest(b));
  EXPECT_NE(sup->runtimeForTest(b), rt_b);
  EXPECT_TRUE(rt_b->finished());

  // Paused locally: its runtime goes, its status says so.
  ASSERT_TRUE(mappings_->SetPaused(a, true));
  ASSERT_TRUE(sup->Refresh());
  EXPECT_FALSE(sup->runtimeForTest(a));
  EXPECT_EQ(States(*sup)[a], "paused");
  sup->Stop();
}

TEST_F(SupervisorTest, PauseAllStopsEverythingAndResumeRestartsTheDesiredOnes) {
  const int64_t on = AddMapping("on", 0);
  const int64_t paused = AddMapping("paused", 0);
  const int64_t disabled = AddMapping("disabled", 0);
  ASSERT_TRUE(mappings_->SetPaused(paused, true));
  ASSERT_TRUE(mappings_->SetEnabled(disabled, false));
  WriteSource(on, "a.txt", "a");

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, on);
  EXPECT_FALSE(sup->runtimeForTest(paused));
  EXPECT_FALSE(sup->runtimeForTest(disabled));

  sup->PauseAll();
  EXPECT_FALSE(sup->runtimeForTest(on));
  sup->ScanNow(on);  // no runtime: ignored
  auto statuses = sup->Statuses();
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 3u);
  EXPECT_EQ((*statuses)[0].State, "paused");
  EXPECT_EQ((*statuses)[1].State, "paused");
  EXPECT_EQ((*statuses)[2].State, "disabled");
  EXPECT_EQ((*statuses)[0].LastScanAt, std::nullopt);
  // Counts are still reported.
  EXPECT_EQ((*statuses)[0].PendingFiles + (*statuses)[0].FailedFiles,
            CountSQL("SELECT count(*) FROM sync_files WHERE status IN "
                     "('waiting_stable','queued','failed') AND mapping_id = " +
                     std::to_string(on)));

  // A refresh while paused starts nothing; the pause survives Stop and Start.
  ASSERT_TRUE(sup->Refresh());
  EXPECT_FALSE(sup->runtimeForTest(on));
  sup->Stop();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  EXPECT_FALSE(sup->runtimeForTest(on));

  sup->ResumeAll();
  EXPECT_TRUE(sup->runtimeForTest(on));
  EXPECT_FALSE(sup->runtimeForTest(paused));
  EXPECT_FALSE(sup->runtimeForTest(disabled));
  sup->Stop();
}

TEST_F(SupervisorTest, AMappingStoppedByAPauseOrSwitchOffSaysSo) {
  const int64_t first = AddMapping("first", 0);
  const int64_t second = AddMapping("second", 0);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, first);
  WaitQuiet(*sup, second);

  // Paused on its own: the last status it publishes is "paused".
  ASSERT_TRUE(mappings_->SetPaused(first, true));
  ASSERT_TRUE(sup->Refresh());
  EXPECT_EQ(notifier_->States(first).back(), "paused");
  EXPECT_NE(notifier_->States(second).back(), "paused");

  // Switched off.
  ASSERT_TRUE(mappings_->SetPaused(first, false));
  ASSERT_TRUE(sup->Refresh());
  WaitQuiet(*sup, first);
  ASSERT_TRUE(mappings_->SetEnabled(first, false));
  ASSERT_TRUE(sup->Refresh());
  EXPECT_EQ(notifier_->States(first).back(), "disabled");

  // Everything paused: only the mappings that were running say so.
  const size_t published_for_first = notifier_->Statuses(first).size();
  sup->PauseAll();
  EXPECT_EQ(notifier_->States(second).back(), "paused");
  EXPECT_EQ(notifier_->Statuses(first).size(), published_for_first);
  sup->Stop();
}

TEST_F(SupervisorTest, StatusesWithoutRuntimesFollowTheFlagsInOrder) {
  const int64_t on = AddMapping("on", 0);
  const int64_t disabled = AddMapping("disabled", 0);
  ASSERT_TRUE(mappings_->SetEnabled(disabled, false));
  tokens_->SetLoginRequired(true);
  auto sup = MakeSupervisor();
  EXPECT_EQ(States(*sup), (std::map<int64_t, std::string>{{on, "paused"}, {disabled, "disabled"}}));

  // The first poll finds the sign-in gone.
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, on);
  EXPECT_TRUE(sup->AuthRequired());
  sup->PauseAll();
  EXPECT_EQ(States(*sup),
            (std::map<int64_t, std::string>{{on, "auth_required"}, {disabled, "disabled"}}));
  sup->Stop();
  EXPECT_TRUE(sup->AuthRequired());  // survives Stop
}

TEST_F(SupervisorTest, WorkersLeaseAsMappingAndWorkerNumber) {
  const int64_t id = AddMapping("docs", 0);
  WriteSource(id, "a.txt", "a");
  WriteSource(id, "b.txt", "b");
  // Both uploads are held at the server for a while.
  AddFault({{"method", "POST"},
            {"path_prefix", "/api/v1/sync/uploads"},
            {"action", "delay"},
            {"delay_ms", 1500}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  std::set<std::string> owners;
  ASSERT_TRUE(WaitFor([&] {
    owners.clear();
    for (const char* rel : {"a.txt", "b.txt"}) {
      auto job = JobOf(id, rel);
      if (job) owners.insert(JobColumn(job->IdempotencyKey, "lease_owner"));
    }
    return owners.size() == 2 && !owners.contains("");
  }));
  const std::string m = "m" + std::to_string(id);
  EXPECT_EQ(owners, (std::set<std::string>{m + "-w0", m + "-w1"}));
  EXPECT_EQ(Status(*sup, id)->State, "syncing");
  sup->Stop();
}

TEST_F(SupervisorTest, StopCancelsRunningUploadsAndRequeuesTheirJobs) {
  const int64_t id = AddMapping("docs", 0);
  WriteSource(id, "a.txt", "a");
  AddFault({{"method", "POST"},
            {"path_prefix", "/api/v1/sync/uploads"},
            {"action", "delay"},
            {"delay_ms", 5000}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    auto job = JobOf(id, "a.txt");
    return job && JobColumn(job->IdempotencyKey, "state") == "uploading";
  }));
  const auto started = std::chrono::steady_clock::now();
  sup->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  auto job = JobOf(id, "a.txt");
  EXPECT_EQ(job->State, "queued");
  EXPECT_EQ(job->AttemptCount, 0);
  EXPECT_EQ(JobColumn(job->IdempotencyKey, "lease_owner"), "");
}

TEST_F(SupervisorTest, ExpiredLeasesAreRecoveredAtStartAndWhileRunning) {
  const int64_t id = AddMapping("docs", 0);
  // Two jobs left "uploading" by a process that died: one lease ran out
  // before this start, one runs out while the engine runs.
  QueueFile(id, "old.txt", "old");
  queue::Job recent_job = QueueFile(id, "recent.txt", "recent");
  ASSERT_TRUE(jobs_->Claim(id, "m1-w0", 600s, clock_.Now() - 700s));
  ASSERT_TRUE(jobs_->Claim(id, "m1-w1", 600s, clock_.Now() - 100s));

  const base::TimePoint start = clock_.Now();
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"old.txt"}, "synced"); }));
  WaitQuiet(*sup, id);
  EXPECT_EQ(JobColumn(recent_job.IdempotencyKey, "state"), "uploading");

  // Its lease ends 500 s from now; the sweep after that returns it.
  clock_.Advance(499s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(JobColumn(recent_job.IdempotencyKey, "state"), "uploading");
  ASSERT_TRUE(AdvanceUntil([&] { return AllStatus(id, {"recent.txt"}, "synced"); }));
  // Within about a minute of the lease's end (sweeps run every 60 s).
  EXPECT_LE(clock_.Now() - start, 500s + 60s + 10s);
  sup->Stop();
  EXPECT_EQ(Documents(id).size(), 2u);
}

TEST_F(SupervisorTest, LeaseSweepNeverTakesAJobThisProcessIsStillUploading) {
  const int64_t id = AddMapping("docs", 0);
  WriteSource(id, "slow.txt", "slow upload");
  // The upload outlives its 600-second lease (in fake time) and two sweeps.
  AddFault({{"method", "POST"},
            {"path_prefix", "/api/v1/sync/uploads"},
            {"action", "delay"},
            {"delay_ms", 1500},
            {"count", 1}});
  auto sup = MakeSupervisor(/*workers=*/2);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  std::optional<queue::Job> job;
  ASSERT_TRUE(WaitFor([&] {
    job = JobOf(id, "slow.txt");
    return job && JobColumn(job->IdempotencyKey, "state") == "uploading";
  }));
  clock_.Advance(700s);
  std::this_thread::sleep_for(100ms);
  clock_.Advance(61s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(JobColumn(job->IdempotencyKey, "state"), "uploading");
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"slow.txt"}, "synced"); }));
  sup->Stop();
  EXPECT_EQ(server_->State().counters.upload_attempts[job->IdempotencyKey], 1);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
