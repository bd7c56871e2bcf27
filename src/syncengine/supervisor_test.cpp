// The supervisor's lifecycle, reconciliation, pause, statuses and lease
// recovery.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "applog/applog.h"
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
  // Every upload after the first `undelayed` waits at the server for
  // `delay` first.
  void DelayUploads(std::chrono::milliseconds delay, int undelayed = 0) {
    const nlohmann::json rule = {
        {"method", "POST"}, {"path_prefix", "/api/v1/sync/uploads"}, {"action", "delay"}};
    if (undelayed > 0) {
      nlohmann::json first = rule;
      first["delay_ms"] = 0;
      first["count"] = undelayed;
      AddFault(first);
    }
    nlohmann::json later = rule;
    later["delay_ms"] = delay.count();
    AddFault(later);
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
  Admin("POST", "/_dev/mappings/" + std::to_string(disabled) + "/disable");
  ASSERT_TRUE(mappings_->SetEnabled(disabled, false));
  WriteSource(on, "a.txt", "a");

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, on);
  EXPECT_FALSE(sup->runtimeForTest(paused));
  EXPECT_FALSE(sup->runtimeForTest(disabled));
  const std::optional<base::TimePoint> scanned_before_pause = LastScanAt(*sup, on);

  sup->PauseAll();
  EXPECT_TRUE(sup->PausedAll());
  EXPECT_FALSE(sup->runtimeForTest(on));
  sup->ScanNow(on);  // no runtime: ignored
  auto statuses = sup->Statuses();
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 3u);
  EXPECT_EQ((*statuses)[0].State, "paused");
  EXPECT_EQ((*statuses)[1].State, "paused");
  EXPECT_EQ((*statuses)[2].State, "disabled");
  // The pause keeps what the runtime had scanned.
  ASSERT_TRUE(scanned_before_pause);
  EXPECT_EQ((*statuses)[0].LastScanAt, scanned_before_pause);
  EXPECT_EQ(notifier_->Statuses(on).back().LastScanAt, scanned_before_pause);
  EXPECT_EQ((*statuses)[1].LastScanAt, std::nullopt);  // never ran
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
  EXPECT_FALSE(sup->PausedAll());
  EXPECT_TRUE(sup->runtimeForTest(on));
  EXPECT_FALSE(sup->runtimeForTest(paused));
  EXPECT_FALSE(sup->runtimeForTest(disabled));
  // Each change is told, and each start tells the setting it starts with.
  EXPECT_EQ(notifier_->PausedAll(), (std::vector<bool>{false, true, true, false}));
  sup->Stop();
}

TEST_F(SupervisorTest, AResumedRuntimeShowsTheLastScanUntilItsOwnFirstScan) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, id);
  const std::optional<base::TimePoint> first = LastScanAt(*sup, id);
  ASSERT_TRUE(first);
  sup->PauseAll();
  // The resumed runtime's first status comes before it has scanned: it
  // carries the earlier scan, never the zero time.
  const size_t before_resume = notifier_->Statuses(id).size();
  clock_.Advance(10s);
  sup->ResumeAll();
  WaitQuiet(*sup, id);
  const std::vector<MappingStatus> published = notifier_->Statuses(id);
  ASSERT_GT(published.size(), before_resume);
  for (size_t i = before_resume; i < published.size(); ++i) {
    ASSERT_TRUE(published[i].LastScanAt) << "status " << i << ": " << published[i].State;
    EXPECT_GE(*published[i].LastScanAt, *first);
  }
  EXPECT_GT(*LastScanAt(*sup, id), *first);
  sup->Stop();
}

TEST_F(SupervisorTest, AMappingEnabledOnTheServerWhileAllIsPausedShowsPaused) {
  const int64_t id = AddMapping("docs", 0);
  Admin("POST", "/_dev/mappings/" + std::to_string(id) + "/disable");
  ASSERT_TRUE(mappings_->SetEnabled(id, false));
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  sup->PauseAll();
  EXPECT_EQ(Status(*sup, id)->State, "disabled");

  Admin("POST", "/_dev/mappings/" + std::to_string(id) + "/enable");
  sup->ScanNow(id);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> states = notifier_->States(id);
    return !states.empty() && states.back() == "paused";
  })) << "the mapping published as paused, no longer disabled";
  EXPECT_TRUE(mappings_->Get(id)->Enabled);
  EXPECT_FALSE(sup->runtimeForTest(id));
  sup->ResumeAll();
  EXPECT_TRUE(sup->runtimeForTest(id));
  sup->Stop();
}

TEST_F(SupervisorTest, AMappingEnabledAgainOnTheServerSyncsAgain) {
  // ScanNow asks at once; otherwise the mapping's scan interval passing does.
  for (const bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "scan now" : "interval");
    const int64_t id = AddMapping(ask ? "asked" : "timed", 0, /*scan_interval_seconds=*/60);
    WriteSource(id, "a.txt", "alpha");
    auto sup = MakeSupervisor();
    ASSERT_TRUE(sup->Start(base::Context::Background()));
    ASSERT_TRUE(WaitFor([&] { return Documents(id).contains("a.txt"); }, 60s))
        << "a.txt uploaded before the disable";

    std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
    Admin("POST", "/_dev/mappings/" + std::to_string(id) + "/disable");
    sup->ScanNow(id);
    ASSERT_TRUE(WaitFor([&] { return rt->finished(); }, 60s)) << "the runtime ended by the poll";
    EXPECT_FALSE(mappings_->Get(id)->Enabled);
    EXPECT_EQ(Status(*sup, id)->State, "disabled");
    EXPECT_EQ(Status(*sup, id)->Detail, "disabled on server");
    if (!ask) {
      // A reconciliation does not bring it back while the server says no.
      ASSERT_TRUE(sup->Refresh());
      EXPECT_FALSE(sup->runtimeForTest(id));
    }  // else its ended runtime is still listed when Scan now is asked

    Admin("POST", "/_dev/mappings/" + std::to_string(id) + "/enable");
    WriteSource(id, "b.txt", "beta");
    if (ask) sup->ScanNow(id);
    const bool back = WaitFor(
        [&] {
          if (!ask) clock_.Advance(30s);
          std::shared_ptr<mappingRuntime> next = sup->runtimeForTest(id);
          return next != nullptr && !next->finished();
        },
        60s);
    ASSERT_TRUE(back) << "a new runtime for the mapping enabled on the server";
    EXPECT_TRUE(mappings_->Get(id)->Enabled);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!ask) clock_.Advance(30s);
          return Documents(id).contains("b.txt");
        },
        60s))
        << "b.txt uploaded after the enable";
    sup->Stop();
  }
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

  // Switched off on the server, as the local flag says (else the engine
  // would mirror the server's enable back).
  ASSERT_TRUE(mappings_->SetPaused(first, false));
  ASSERT_TRUE(sup->Refresh());
  WaitQuiet(*sup, first);
  Admin("POST", "/_dev/mappings/" + std::to_string(first) + "/disable");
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
  Admin("POST", "/_dev/mappings/" + std::to_string(disabled) + "/disable");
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
  DelayUploads(1500ms);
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
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  for (const std::string& rel : files) WriteSource(id, rel, rel);
  DelayUploads(5000ms);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  // Two uploads run; the workers hold more jobs leased in their batches.
  ASSERT_TRUE(WaitFor([&] { return JobsInState(id, files, "uploading") > 2; }));
  const auto started = std::chrono::steady_clock::now();
  sup->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  for (const std::string& rel : files) {
    auto job = JobOf(id, rel);
    ASSERT_TRUE(job) << rel;
    EXPECT_EQ(job->State, "queued") << rel;
    EXPECT_EQ(job->AttemptCount, 0) << rel;
    EXPECT_EQ(JobColumn(job->IdempotencyKey, "lease_owner"), "") << rel;
  }
}

TEST_F(SupervisorTest, StopRecordsTheFinishedUploadsOfABatchAndRequeuesTheRest) {
  const int64_t id = AddMapping("docs", 0);
  const std::vector<std::string> rels = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& rel : rels) QueueFile(id, rel, "content of " + rel);
  DelayUploads(5000ms, 2);
  auto sup = MakeSupervisor(1);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  // One worker leased all three; the third upload waits at the server.
  ASSERT_TRUE(WaitFor([&] { return server_->State().counters.faults_fired == 3; }));
  sup->Stop();

  EXPECT_EQ(JobOf(id, "a.txt")->State, "completed");
  EXPECT_EQ(JobOf(id, "b.txt")->State, "completed");
  EXPECT_EQ(Row(id, "a.txt")->Status, "synced");
  EXPECT_EQ(Row(id, "b.txt")->Status, "synced");
  EXPECT_EQ(JobOf(id, "c.txt")->State, "queued");
  EXPECT_EQ(Row(id, "c.txt")->Status, "queued");
  EXPECT_EQ(UploadsStored(), 2);
}

TEST_F(SupervisorTest, ALargeUploadDoesNotHoldBackTheRecordsOfTheSmallOnesBeforeIt) {
  const int64_t id = AddMapping("docs", 0);
  QueueFile(id, "a.txt", "small");
  QueueFile(id, "b.txt", "small too");
  QueueFile(id, "c.bin", std::string(2 << 20, 'x'));
  DelayUploads(3000ms, 2);
  auto sup = MakeSupervisor(1);
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return server_->State().counters.faults_fired == 3; }));
  // The large file is on its way; the two before it are already recorded.
  EXPECT_EQ(JobOf(id, "a.txt")->State, "completed");
  EXPECT_EQ(JobOf(id, "b.txt")->State, "completed");
  EXPECT_EQ(JobOf(id, "c.bin")->State, "uploading");
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"a.txt", "b.txt", "c.bin"}, "synced"); }));
  sup->Stop();
}

TEST_F(SupervisorTest, StartAfterACrashRequeuesEveryLeasedJobAtOnce) {
  const int64_t id = AddMapping("docs", 0);
  // Left "uploading" by a process that died: one lease ran out long ago, the
  // other two would run for hours yet.
  const std::vector<std::string> rels = {"ran-out.txt", "fresh.txt", "retried.txt"};
  std::vector<queue::Job> jobs;
  for (const std::string& rel : rels) jobs.push_back(QueueFile(id, rel, "content of " + rel));
  ASSERT_TRUE(jobs_->Claim(id, "m1-w0", 600s, clock_.Now() - 700s)->has_value());
  ASSERT_TRUE(jobs_->Claim(id, "m1-w1", 24h, clock_.Now())->has_value());
  ASSERT_TRUE(jobs_->Claim(id, "m1-w0", 24h, clock_.Now())->has_value());

  applog::CaptureForTest log;
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  // The clock stands still: no lease has to run out first.
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, rels, "synced"); }));
  sup->Stop();

  EXPECT_EQ(Documents(id).size(), rels.size());
  for (const queue::Job& job : jobs) {
    EXPECT_EQ(server_->State().counters.upload_attempts[job.IdempotencyKey], 1) << job.RelativePath;
  }
  int requeued_lines = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("level=INFO msg=\"syncengine: requeued jobs leased by an earlier run\" "
                  "count=3") != std::string::npos) {
      ++requeued_lines;
    }
  }
  EXPECT_EQ(requeued_lines, 1);
}

TEST_F(SupervisorTest, WhileRunningOnlyLeasesThatRanOutAreRecovered) {
  const int64_t id = AddMapping("docs", 0);
  const int64_t paused = AddMapping("paused", 0);
  ASSERT_TRUE(mappings_->SetPaused(paused, true));
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, id);

  // Leased after the start and never given back, as when a worker's write
  // of its outcome failed; no worker runs for its mapping to take it again.
  queue::Job lost = QueueFile(paused, "lost.txt", "lost");
  ASSERT_TRUE(jobs_->Claim(paused, "m2-w0", 600s, clock_.Now())->has_value());
  const base::TimePoint leased = clock_.Now();
  clock_.Advance(599s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(JobColumn(lost.IdempotencyKey, "state"), "uploading");

  // The sweep after its lease ran out returns it (sweeps run every 60 s).
  ASSERT_TRUE(AdvanceUntil([&] { return JobColumn(lost.IdempotencyKey, "state") == "queued"; }));
  EXPECT_LE(clock_.Now() - leased, 600s + 60s + 10s);
  sup->Stop();
}

// Another program's connection to the engine's database file, holding its
// write lock until released.
class OtherProgramLock {
 public:
  explicit OtherProgramLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~OtherProgramLock() {
    Release();
    sqlite3_close(db_);
  }
  void Release() {
    if (held_.exchange(false)) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  std::atomic<bool> held_{true};
};

constexpr char kLockedRetrying[] = "local database is locked by another program; retrying";
constexpr char kLockedWarning[] =
    "level=WARN msg=\"syncengine: local database is locked by another program; retrying\"";

TEST_F(SupervisorTest, ADatabaseLockedAtStartIsWaitedForUpToAMinute) {
  // SQLite's own wait for a lock runs in real time; kept short here so that
  // each refused attempt comes back at once.
  ASSERT_TRUE(db_->Acquire().Exec("PRAGMA busy_timeout = 20"));
  struct Case {
    std::string name;
    std::optional<base::Duration> released_at;  // of the engine's clock
    bool started;
    base::Duration recovered_at;  // when the start got the database, or gave up
  };
  const std::vector<Case> cases = {
      {"released after 5 s", 5s, true, 7s},
      {"released after 50 s", 50s, true, 60s},
      {"held for the whole minute", std::nullopt, false, 60s},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    notifier_ = std::make_shared<RecordingNotifier>();
    const int64_t id = AddMapping("docs" + std::to_string(i), 0);
    // A job an earlier run left leased, in a mapping that does not run, so
    // that its row keeps the time it was returned to the queue.
    const int64_t held = AddMapping("held" + std::to_string(i), 0);
    ASSERT_TRUE(mappings_->SetPaused(held, true));
    queue::Job leased = QueueFile(held, "leased.txt", "leased");
    ASSERT_TRUE(jobs_->Claim(held, "m-w0", 24h, clock_.Now())->has_value());

    applog::CaptureForTest log;
    OtherProgramLock lock(dir_.Join("agent.db"));
    auto sup = MakeSupervisor();
    const base::TimePoint t0 = clock_.Now();
    auto retrying = [&] {
      std::vector<MappingStatus> published = notifier_->Statuses(id);
      return !published.empty() && published.back().State == kStateStarting &&
             published.back().Detail == kLockedRetrying;
    };
    // Moves the clock a second at a time while the start waits, and only
    // then.
    std::atomic<bool> done{false};
    std::thread driver([&] {
      while (!done.load()) {
        if (c.released_at && clock_.Now() - t0 >= *c.released_at) lock.Release();
        if (clock_.PendingTimers() > 0 && retrying()) clock_.Advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
    base::Status started = sup->Start(base::Context::Background());
    done.store(true);
    driver.join();

    std::vector<MappingStatus> published = notifier_->Statuses(id);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front().State, kStateStarting);
    EXPECT_EQ(published.front().Detail, kLockedRetrying);
    int warnings = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find(kLockedWarning) != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1);

    if (c.started) {
      ASSERT_TRUE(started) << started.error().Message();
      EXPECT_EQ(JobColumn(leased.IdempotencyKey, "state"), "queued");
      EXPECT_EQ(JobColumn(leased.IdempotencyKey, "updated_at"),
                base::FormatFixedUTC(t0 + c.recovered_at));
      ASSERT_TRUE(WaitFor([&] { return Idle(*sup, id); }));
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Message(),
                "syncengine: recover leases: local database is locked by another program: "
                "database is locked");
      EXPECT_EQ(clock_.Now() - t0, c.recovered_at);
      EXPECT_EQ(JobColumn(leased.IdempotencyKey, "state"), "uploading");
      std::optional<MappingStatus> now = Status(*sup, id);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->State, kStateError);
      EXPECT_EQ(now->Detail, "local database is locked by another program");
      EXPECT_EQ(published.back(), *now);
      EXPECT_EQ(Status(*sup, held)->State, kStatePaused);
    }
    sup->Stop();
    lock.Release();
    ASSERT_TRUE(mappings_->SetPaused(id, true));  // out of the next case's way
  }
}

TEST_F(SupervisorTest, StopEndsAStartWaitingForALockedDatabase) {
  ASSERT_TRUE(db_->Acquire().Exec("PRAGMA busy_timeout = 20"));
  const int64_t id = AddMapping("docs", 0);
  queue::Job leased = QueueFile(id, "leased.txt", "leased");
  ASSERT_TRUE(jobs_->Claim(id, "m1-w0", 24h, clock_.Now())->has_value());
  auto lock = std::make_unique<OtherProgramLock>(dir_.Join("agent.db"));
  auto sup = MakeSupervisor();

  base::Status started;
  std::thread starter([&] { started = sup->Start(base::Context::Background()); });
  ASSERT_TRUE(WaitFor([&] { return clock_.PendingTimers() > 0; }));  // between attempts
  EXPECT_EQ(Status(*sup, id)->State, kStateStarting);
  const auto stopping = std::chrono::steady_clock::now();
  sup->Stop();
  starter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  ASSERT_FALSE(started);
  EXPECT_TRUE(base::Is(started.error(), base::kErrCanceled)) << started.error().Message();
  EXPECT_EQ(Status(*sup, id)->State, kStatePaused);  // stopped

  // Once the other program lets go, a new start carries on with the job.
  lock.reset();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"leased.txt"}, "synced"); }));
  sup->Stop();
  EXPECT_EQ(server_->State().counters.upload_attempts[leased.IdempotencyKey], 1);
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
