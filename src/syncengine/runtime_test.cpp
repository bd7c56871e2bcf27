// Pieces of a mapping runtime driven directly: state precedence, the queue
// cap, duplicate jobs, the ignore file and the wait between cycles.
#include "syncengine/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "applog/applog.h"
#include "syncengine/test_fixture.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;
using StateDetail = std::pair<std::string, std::string>;

// Builds runtimes against a real Supervisor as host but never starts them, so each test calls
// cycle, state and queue methods directly on its own thread and reads the results back from the
// stores and the notifier.
class RuntimeTest : public EngineTest {
 protected:
  // The runtime gets a Background context, so nothing here cancels it; the tests that need
  // cancellation build their own with a cancelable parent.
  std::unique_ptr<mappingRuntime> Runtime(Supervisor& sup, int64_t id) {
    auto m = mappings_->Get(id);
    EXPECT_TRUE(m);
    return std::make_unique<mappingRuntime>(&sup, base::Context::Background(), *m);
  }
  // Tests take this before and after a call: an unchanged count proves the call published nothing.
  size_t Published(int64_t id) { return notifier_->Statuses(id).size(); }
  // Gives the row the size and time of its file, as the scan that found the
  // file ready observed them.
  void ObserveFile(int64_t id, manifest::File& row) {
    // Fills the row from stat so it matches the file on disk as a scan would have seen it; the
    // time is in nanoseconds, e.g. 5 s and 250 ns gives 5'000'000'250.
    struct stat st {};
    ASSERT_EQ(::stat((SourceOf(id) + "/" + row.RelativePath).c_str(), &st), 0);
    row.Size = st.st_size;
    row.ModifiedNS = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
};

// A fault state set with setState survives jobs starting and finishing, while a cycle state such
// as "scanning" gives way to the work state at once; the published list at the end shows each
// change exactly once.
TEST_F(RuntimeTest, FaultStatesOutliveJobsButNotTheNextCycle) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);

  rt->jobStarted();  // "starting" may be replaced by the work state
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"syncing", ""}));
  // From here on, jobStarted and jobFinished must leave this state and its detail alone.
  rt->setState("error", "queue unreadable: x");
  rt->jobFinished();
  rt->jobStarted();
  rt->jobFinished();
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"error", "queue unreadable: x"}));

  // Unlike "error", a state set through setCycleState may be replaced by "syncing" as soon as a
  // job starts.
  rt->setCycleState("scanning", "");
  rt->jobStarted();
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"syncing", ""}));  // published at once
  EXPECT_EQ(notifier_->Statuses(id).back().State, "syncing");
  // Setting the state it already has changes nothing, so the runtime neither changes state nor
  // publishes.
  rt->setCycleState(rt->workState(), "");
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"syncing", ""}));
  rt->jobFinished();
  // With the last active job finished, the work state falls back to "idle".
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"idle", ""}));

  // The same state and detail again publishes nothing.
  const size_t before = Published(id);
  // Both setters skip publishing when state and detail are unchanged; only a differing detail
  // publishes.
  rt->setState("idle", "");
  rt->setCycleState("idle", "");
  EXPECT_EQ(Published(id), before);
  rt->setState("idle", "other detail");
  EXPECT_EQ(Published(id), before + 1);

  // Six entries: the no-op calls add none, and the detail change adds the second "idle".
  std::vector<std::string> states;
  for (const MappingStatus& s : notifier_->Statuses(id)) states.push_back(s.State);
  EXPECT_EQ(states,
            (std::vector<std::string>{"syncing", "error", "scanning", "syncing", "idle", "idle"}));
}

// A 503 on the list poll makes the runtime offline with the error text as the detail, and cycle
// states keep "offline" as the state.
TEST_F(RuntimeTest, WhileOfflineCycleStatesShowOfflineWithTheReason) {
  const int64_t id = AddMapping("docs", 0);
  // Every GET under the mappings list path answers 503, so the poll sees an unreachable server
  // rather than a client error.
  AddFault({{"method", "GET"},
            {"path_prefix", "/api/v1/sync/mappings"},
            {"status", 503},
            {"code", "ERR_DOWN"},
            {"message", "maintenance"}});
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  EXPECT_EQ(rt->pollMappingList(), pollResult::pollOffline);
  const StateDetail offline{"offline", "remoteapi: 503 ERR_DOWN: maintenance"};
  EXPECT_EQ(rt->stateForTest(), offline);
  // A scanning state with no detail leaves both the state and the offline reason in place.
  rt->setCycleState("scanning", "");
  EXPECT_EQ(rt->stateForTest(), offline);
  // The idle state with the cap detail replaces only the detail; the state stays "offline".
  rt->setCycleState("idle", "queue cap reached");
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"offline", "queue cap reached"}));
  rt->jobStarted();  // work state never replaces a fault
  EXPECT_EQ(rt->stateForTest().first, "offline");
}

// A cycle that found anything says so in one line; a quiet one says nothing.
TEST_F(RuntimeTest, CycleLogsWhatItFoundAndQuietCyclesLogNothing) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "a.txt", "alpha");
  WriteSource(id, "b.txt", "beta");
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  // Captures the log lines of exactly one cycle; none of these cycles asks the run task to end, so
  // cycle() returns false each time.
  auto cycle_lines = [&] {
    applog::CaptureForTest capture;
    EXPECT_FALSE(rt->cycle());
    return capture.Lines();
  };
  const std::string prefix =
      "level=INFO msg=\"syncengine: scan finished\" mapping=" + std::to_string(id) + " files=2 ";

  // First sight of both files: stable_seconds is 0, but they only start their stable wait, so
  // queued=0.
  std::vector<std::string> lines = cycle_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(prefix + "new=2 changed=0 queued=0 missing=0 ms="), std::string::npos)
      << lines[0];

  // The second cycle finds both stable and hashes and queues them.
  lines = cycle_lines();  // both are hashed and queued now
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(prefix + "new=0 changed=0 queued=2 missing=0 ms="), std::string::npos)
      << lines[0];

  EXPECT_TRUE(cycle_lines().empty());  // nothing new, changed or gone

  // Leaves one file (files=1) that changed, and one gone that counts as missing once the clock
  // moves past the earlier scan's start.
  std::filesystem::remove(SourceOf(id) + "/b.txt");
  Touch(id, "a.txt", 1'000'000'000);
  clock_.Advance(1s);  // rows not seen since an earlier scan's start go missing
  lines = cycle_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mapping=" + std::to_string(id) +
                          " files=1 new=0 changed=1 queued=0 missing=1 ms="),
            std::string::npos)
      << lines[0];
}

// The cap counts active jobs of every mapping: two jobs of another mapping block this mapping's
// scan at cap 2 but not at cap 3.
TEST_F(RuntimeTest, NoScanWhileTheBacklogIsAtTheCap) {
  const int64_t id = AddMapping("docs", 0);
  const int64_t other = AddMapping("other", 0);
  WriteSource(id, "new.txt", "n");
  // Two active jobs of another mapping make the global backlog.
  for (const char* key : {"k1", "k2"}) {
    // Insert fills row.ID, which the job then references through SyncFileID.
    manifest::File row;
    row.MappingID = other;
    row.RelativePath = key;
    row.NormalizedPath = key;
    row.Status = "queued";
    ASSERT_TRUE(manifest_->Insert(row));
    queue::Job job;
    job.MappingID = other;
    job.SyncFileID = row.ID;
    job.RelativePath = key;
    job.Operation = "upload";
    job.IdempotencyKey = key;
    ASSERT_TRUE(jobs_->Enqueue(job));
  }
  // At the cap the cycle stops before scanning, so new.txt gets no manifest row at all.
  auto at_cap = MakeSupervisor(2, /*queue_cap=*/2);
  auto rt = Runtime(*at_cap, id);
  EXPECT_FALSE(rt->cycle());
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"idle", "queue cap reached"}));
  EXPECT_EQ(Row(id, "new.txt"), std::nullopt);

  auto below_cap = MakeSupervisor(2, /*queue_cap=*/3);
  rt = Runtime(*below_cap, id);
  EXPECT_FALSE(rt->cycle());
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"idle", ""}));
  // Below the cap the scan runs and the new file starts its stable wait.
  EXPECT_EQ(Row(id, "new.txt")->Status, "waiting_stable");
}

// For each existing job state, a job with the same idempotency key already exists; finished jobs
// (completed, failed) are replaced by a fresh queued job, and live ones are kept as they are.
TEST_F(RuntimeTest, DuplicateKeysReplaceFinishedJobsAndKeepLiveOnes) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  struct Case {
    const char* existing_state;
    bool replaced;
  };
  for (const Case c : {Case{"completed", true}, Case{"failed", true}, Case{"queued", false},
                       Case{"retry_wait", false}, Case{"uploading", false}}) {
    SCOPED_TRACE(c.existing_state);
    const std::string rel = std::string(c.existing_state) + ".txt";
    WriteSource(id, rel, "content");
    manifest::File row;
    row.MappingID = id;
    row.RelativePath = rel;
    row.NormalizedPath = rel;
    row.Status = "waiting_stable";
    ObserveFile(id, row);
    ASSERT_TRUE(manifest_->Insert(row));
    const std::string sha = uploader::SHA256Hex("content");
    queue::Job old;
    old.MappingID = id;
    old.SyncFileID = row.ID;
    old.RelativePath = rel;
    old.Operation = "upload";
    // The key is built from the device, the mapping, the normalized path and the content hash, so
    // that the runtime's own job for this content has the same key.
    old.IdempotencyKey = uploader::IdempotencyKey(device_id_, id, row.NormalizedPath, sha);
    ASSERT_TRUE(jobs_->Enqueue(old));
    CountSQL("SELECT count(*) FROM (SELECT 1)");  // keeps statements ordered
    {
      // Enqueue creates the job as queued; this update sets the state under test directly in the
      // table.
      auto conn = db_->Acquire();
      auto stmt = conn.Prepare("UPDATE sync_jobs SET state = ? WHERE id = ?");
      ASSERT_TRUE(stmt);
      stmt->Bind(1, c.existing_state).Bind(2, old.ID);
      ASSERT_TRUE(stmt->Run());
    }

    // The job is staged, then enqueued with its batch.
    EXPECT_EQ(rt->hashAndQueue(row, rel, row.NormalizedPath) + rt->flushStagedJobs(), 1);
    auto job = JobOf(id, rel);
    ASSERT_TRUE(job);
    // A replaced job has a new ID; a kept job keeps the old ID and its state.
    EXPECT_EQ(job->ID != old.ID, c.replaced);
    EXPECT_EQ(job->State, c.replaced ? "queued" : c.existing_state);
    EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs WHERE relative_path = '" + rel + "'"), 1);
    EXPECT_EQ(Row(id, rel)->Status, "queued");
  }
}

TEST_F(RuntimeTest, ReadyFilesAreEnqueuedInBatchesNeverHeldBehindALongHash) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  auto ready = [&](const std::string& rel, const std::string& content) {
    WriteSource(id, rel, content);
    manifest::File row;
    row.MappingID = id;
    row.RelativePath = row.NormalizedPath = rel;
    row.Status = "waiting_stable";
    ObserveFile(id, row);
    EXPECT_TRUE(manifest_->Insert(row));
    return row;
  };
  auto jobs = [&] { return CountSQL("SELECT count(*) FROM sync_jobs"); };
  auto queued = [&] { return CountSQL("SELECT count(*) FROM sync_files WHERE status = 'queued'"); };

  // Staged jobs go out in batches: what a call reports is in the queue, the
  // rest is not yet, and no hundred jobs are ever held back. (A batch may go
  // out earlier once its first job has waited 50 ms, on a slow machine.)
  int flushed = 0;
  // After each call, the jobs table and the queued rows match exactly what the calls reported, and
  // fewer than 100 staged jobs are ever waiting.
  for (int i = 0; i < 150; ++i) {
    const std::string rel = "small" + std::to_string(i) + ".txt";
    flushed += rt->hashAndQueue(ready(rel, rel), rel, rel);
    EXPECT_EQ(jobs(), flushed) << i;
    EXPECT_EQ(queued(), flushed) << i;
    EXPECT_LT(i + 1 - flushed, 100) << i;
  }
  // The final flush sends whatever is still staged, bringing the total to 150.
  flushed += rt->flushStagedJobs();
  EXPECT_EQ(flushed, 150);

  // Files staged before a large one are enqueued before it is hashed.
  manifest::File a = ready("a.txt", "a"), b = ready("b.txt", "b");
  // Small files are only staged here; a flush made by these calls may still report them.
  const int early = rt->hashAndQueue(a, "a.txt", "a.txt") + rt->hashAndQueue(b, "b.txt", "b.txt");
  manifest::File large = ready("large.bin", std::string(2 << 20, 'x'));
  // Hashing the 2 MiB file (2 << 20 = 2,097,152 bytes) first sends a and b, so the three calls
  // report 2 together and the table holds 150 + 2 = 152 jobs.
  EXPECT_EQ(early + rt->hashAndQueue(large, "large.bin", "large.bin"), 2);
  EXPECT_EQ(jobs(), 152);
  EXPECT_FALSE(JobOf(id, "large.bin"));
  // The large file's job was only staged until this flush, which makes 153 queued rows.
  EXPECT_EQ(rt->flushStagedJobs(), 1);
  EXPECT_TRUE(JobOf(id, "large.bin"));
  EXPECT_EQ(queued(), 153);
}

// A file marked missing whose hash equals its confirmed checksum is marked synced with no upload
// job.
TEST_F(RuntimeTest, ContentEqualToTheConfirmedChecksumIsMarkedSyncedWithoutAJob) {
  const int64_t id = AddMapping("docs", 0);
  WriteSource(id, "a.txt", "on the server already");
  manifest::File row;
  row.MappingID = id;
  row.RelativePath = "a.txt";
  row.NormalizedPath = "a.txt";
  row.Checksum = uploader::SHA256Hex("on the server already");
  row.Status = "missing";
  ObserveFile(id, row);
  ASSERT_TRUE(manifest_->Insert(row));
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  EXPECT_EQ(rt->hashAndQueue(row, "a.txt", "a.txt") + rt->flushStagedJobs(), 0);
  EXPECT_EQ(Row(id, "a.txt")->Status, "synced");
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs"), 0);

  // A file gone before its hash is skipped without a word.
  applog::CaptureForTest capture;
  // The row is reused under a path that has no file, so hashing fails because the file is gone.
  row.RelativePath = row.NormalizedPath = "vanished.txt";
  EXPECT_EQ(rt->hashAndQueue(row, "vanished.txt", "vanished.txt") + rt->flushStagedJobs(), 0);
  EXPECT_TRUE(capture.Lines().empty());
}

// Only the first 65,536 bytes of the ignore file are read, and rules it cannot use only warn; the
// header takes 6+10+7 = 23 bytes.
TEST_F(RuntimeTest, IgnoreFileIsReadUpTo64KiBAndItsFaultsOnlyWarn) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  EXPECT_TRUE(rt->ignorePatterns().patterns.empty());

  // A pattern beyond the first 65,536 bytes does not count.
  std::string content = "*.log\n!keep.log\n!other\n";
  // 65,536 - 23 - 5 = 65,508 '#' plus a newline end at byte 65,532, so "*.tmp2" starts 4 bytes
  // before the limit and is cut to "*.tm".
  content += std::string(65536 - content.size() - 5, '#') + "\n";  // one long comment line
  content += "*.tmp2\n*.beyond\n";                                 // cut after "*.tm"
  ASSERT_EQ(content.find("*.tmp2"), 65536u - 4);
  WriteSource(id, ".syncignore", content);
  {
    applog::CaptureForTest capture;
    std::vector<std::string> patterns = rt->ignorePatterns().patterns;
    // The two negated lines are the unsupported ones (count=2); the comment line adds no pattern.
    EXPECT_EQ(patterns, (std::vector<std::string>{"*.log", "*.tm"}));
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("syncengine: ignore file has unsupported lines"), std::string::npos);
    EXPECT_NE(lines[0].find("count=2"), std::string::npos);
  }
  // The exclusions are the defaults, then the ignore file itself, then its rules in file order.
  std::vector<std::string> excludes = rt->excludes().patterns;
  const std::vector<std::string> defaults = mapping::DefaultExcludes();
  std::vector<std::string> want = defaults;
  want.push_back(".syncignore");
  want.push_back("*.log");
  want.push_back("*.tm");
  EXPECT_EQ(excludes, want);

  // An ignore file that cannot be used: a warning without the source path,
  // and a note for the status.
  std::filesystem::remove(SourceOf(id) + "/.syncignore");
  std::filesystem::create_directory(SourceOf(id) + "/.syncignore");
  applog::CaptureForTest capture;
  const auto unusable = rt->ignorePatterns();
  EXPECT_TRUE(unusable.patterns.empty());
  EXPECT_EQ(unusable.note, ".syncignore is not a regular file (a directory); ignored");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("syncengine: open ignore file"), std::string::npos);
  EXPECT_NE(lines[0].find("<source>"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(SourceOf(id)), std::string::npos) << lines[0];
}

TEST_F(RuntimeTest, AnIgnoreRuleTooComplexToUseIsNamedInTheDetail) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  std::string over;
  for (int i = 0; i < 10; ++i) over += "{a,b}";
  WriteSource(id, "keep.txt", "k");
  WriteSource(id, "x.log", "l");
  WriteSource(id, ".syncignore", "*.log\n" + over + "\n!keep.txt\n" + over + "/\n");
  {
    applog::CaptureForTest capture;
    EXPECT_FALSE(rt->cycle());
    bool warned = false;
    for (const std::string& line : capture.Lines()) {
      warned |= line.find("syncengine: ignore file has unsupported lines") != std::string::npos &&
                line.find("count=3") != std::string::npos;
    }
    EXPECT_TRUE(warned);
  }
  const StateDetail flagged{"idle", "ignore rule on line 2 is too complex"};
  EXPECT_EQ(rt->stateForTest(), flagged);
  EXPECT_EQ(notifier_->Statuses(id).back().Detail, flagged.second);
  // The usable rules still apply.
  EXPECT_TRUE(Row(id, "keep.txt"));
  EXPECT_FALSE(Row(id, "x.log"));

  // The note stays while jobs come and go, until a cycle finds the rule gone.
  rt->jobStarted();
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"syncing", flagged.second}));
  rt->jobFinished();
  EXPECT_EQ(rt->stateForTest(), flagged);
  // With the bad rules gone, the next cycle clears the detail.
  WriteSource(id, ".syncignore", "*.log\n");
  EXPECT_FALSE(rt->cycle());
  EXPECT_EQ(rt->stateForTest(), (StateDetail{"idle", ""}));
}

// An interval of zero or less falls back to the 120 s default, and several pokes made before the
// wait make a single pending request.
TEST_F(RuntimeTest, ScanIntervalDefaultsAndPokesCoalesce) {
  struct Case {
    int seconds;
    base::Duration want;
  };
  for (const Case c : {Case{0, 120s}, Case{-5, 120s}, Case{7, 7s}}) {
    const int64_t id = AddMapping("m" + std::to_string(c.seconds), 0, c.seconds);
    auto sup = MakeSupervisor();
    EXPECT_EQ(Runtime(*sup, id)->cycleWait(), c.want) << c.seconds;
  }
  // A one-hour interval means only the pokes can end the wait during the test.
  const int64_t id = AddMapping("poked", 0, 3600);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  rt->poke();
  rt->poke();
  rt->poke();
  EXPECT_TRUE(rt->waitForNextCycle());     // the pending request, at once
  EXPECT_FALSE(rt->scanPendingForTest());  // several pokes made one request
}

TEST_F(RuntimeTest, WaitForNextCycleEndsOnTheTimerOrCancellation) {
  const int64_t id = AddMapping("docs", 0, 30);
  auto sup = MakeSupervisor();
  auto parent = base::WithCancel(base::Context::Background());
  // Built on the stack with a cancelable parent, so cancelling the parent reaches
  // waitForNextCycle.
  mappingRuntime rt(sup.get(), parent.ctx, *mappings_->Get(id));
  std::thread timer_wait([&] { EXPECT_TRUE(rt.waitForNextCycle()); });
  // The wait has registered its one timer on the fake clock, for the 30 s interval.
  ASSERT_TRUE(WaitFor([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(29s);
  // Gives the waiting thread time to return early if it were going to; at 29 s its timer must
  // still be pending.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock_.PendingTimers(), 1);
  clock_.Advance(1s);
  timer_wait.join();

  std::thread cancelled([&] { EXPECT_FALSE(rt.waitForNextCycle()); });
  ASSERT_TRUE(WaitFor([&] { return clock_.PendingTimers() == 1; }));
  // Cancellation ends the wait with false, and the wait's timer is removed from the clock.
  parent.cancel();
  cancelled.join();
  EXPECT_EQ(clock_.PendingTimers(), 0);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
