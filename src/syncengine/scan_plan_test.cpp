// Planning a scan against the manifest, batch by batch: new rows, keys
// shared by two files, and the ids seen that the missing sweep relies on.
#include "syncengine/scan_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "platform/path_key.h"
#include "scanner/normalize.h"
#include "syncengine/runtime.h"
#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

// The log holds exactly the warning about "makefile" sharing the key of
// "Makefile" in mapping `id`.
void ExpectOneSharedKeyWarning(const std::vector<std::string>& lines, int64_t id) {
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"syncengine: two files share one key\" mapping=" +
                          std::to_string(id) + " path=makefile other=Makefile"),
            std::string::npos)
      << lines[0];
}

class ScanPlanTest : public EngineTest {
 protected:
  std::unique_ptr<mappingRuntime> Runtime(
      Supervisor& sup, int64_t id, const base::Context& parent = base::Context::Background()) {
    auto m = mappings_->Get(id);
    EXPECT_TRUE(m);
    return std::make_unique<mappingRuntime>(&sup, parent, *m);
  }
  // Plans `observations` as the cycle plans a walk, `batch` at a time.
  static planResult Plan(mappingRuntime& rt, std::span<const scanner::Observation> observations,
                         base::TimePoint scan_start, size_t batch = kPlanBatch) {
    scanPlan planning = rt.beginPlan(scan_start);
    for (size_t i = 0; i < observations.size(); i += batch) {
      EXPECT_TRUE(planning.Add(observations.subspan(i, std::min(batch, observations.size() - i))));
    }
    return std::move(planning).Finish();
  }
  std::string Status(int64_t id, const std::string& rel) {
    std::optional<manifest::File> row = Row(id, rel);
    return row ? row->Status : "(none)";
  }
};

TEST_F(ScanPlanTest, NewFilesOfOneScanAreInsertedInBatchesAndNamesDifferingInCaseAreTwoFiles) {
  const int64_t id = AddMapping("docs", 30);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  // More new files than one insert batch holds, and names that differ only
  // in letter case or Unicode form: each is a file of its own here.
  std::vector<scanner::Observation> observations;
  for (int i = 0; i < 700; ++i) {
    observations.push_back({"f" + std::to_string(i), i, 1'000'000'000LL * i});
  }
  observations.insert(observations.begin() + 300, {{"Report.txt", 5, 7},
                                                   {"report.TXT", 16, 9},
                                                   {"caf\xc3\xa9.txt", 1, 1},
                                                   {"cafe\xcc\x81.txt", 2, 2}});
  const base::TimePoint scan_start = clock_.Now();
  applog::CaptureForTest capture;
  const planResult planned = Plan(*rt, observations, scan_start);
  EXPECT_EQ(planned.queued, 0);
  EXPECT_TRUE(planned.complete);
  EXPECT_EQ(planned.added, 704);
  EXPECT_EQ(planned.sharedKey, "");
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines()[0];

  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files"), 704);
  for (int i : {0, 299, 300, 499, 500, 699}) {
    auto row = Row(id, "f" + std::to_string(i));
    ASSERT_TRUE(row) << i;
    EXPECT_EQ(row->Size, i);
    EXPECT_EQ(row->Status, "waiting_stable");
    EXPECT_EQ(row->StableSince, scan_start);
  }
  for (const auto& [rel, size] :
       std::vector<std::pair<std::string, int64_t>>{{"Report.txt", 5},
                                                    {"report.TXT", 16},
                                                    {"caf\xc3\xa9.txt", 1},
                                                    {"cafe\xcc\x81.txt", 2}}) {
    auto row = Row(id, rel);
    ASSERT_TRUE(row) << rel;
    EXPECT_EQ(row->RelativePath, rel);
    EXPECT_EQ(row->Size, size);
  }
}

// On a platform that folds names, two files can still map to one key. The
// first is planned, the other is skipped and reported, and it never resets
// the first one's wait: both writing one row made it change in every scan.
TEST_F(ScanPlanTest, SecondFileWithTheSameKeyIsSkippedAndReported) {
  const int64_t id = AddMapping("docs", 30);
  auto folding = MakeSupervisor(2, 0, [](std::string_view p) { return scanner::Normalize(p); });
  auto rt = Runtime(*folding, id);
  const std::vector<scanner::Observation> observations = {
      {"Makefile", 10, 100}, {"a.txt", 1, 1}, {"makefile", 20, 200}};

  const base::TimePoint first_scan = clock_.Now();
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    applog::CaptureForTest capture;
    const planResult planned = Plan(*rt, observations, clock_.Now());
    EXPECT_EQ(planned.sharedKey, "two files share one key: Makefile and makefile");
    EXPECT_TRUE(planned.complete);
    ExpectOneSharedKeyWarning(capture.Lines(), id);
    clock_.Advance(10s);
  }
  auto row = manifest_->GetByPath(id, "makefile");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->RelativePath, "Makefile");
  EXPECT_EQ((*row)->Size, 10);
  EXPECT_EQ((*row)->ModifiedNS, 100);
  EXPECT_EQ((*row)->StableSince, first_scan);
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files"), 2);

  // The cycle shows it in the mapping's status.
  WriteSource(id, "Makefile", "upper");
  WriteSource(id, "makefile", "lower");
  EXPECT_FALSE(rt->cycle());
  EXPECT_EQ(rt->stateForTest().second, "two files share one key: Makefile and makefile");
}

// Wherever the batches cut the walk, a second file with a key already taken
// is skipped and reported: within a batch by its key, in a later batch by
// the row the first file read or inserted.
TEST_F(ScanPlanTest, SharedKeyIsFoundWithinAndAcrossBatches) {
  const std::vector<scanner::Observation> observations = {
      {"Makefile", 10, 100}, {"a.txt", 1, 1}, {"b.txt", 2, 2}, {"makefile", 20, 200}};
  for (size_t batch : {1, 2, 3, 4}) {
    SCOPED_TRACE(batch);
    const int64_t id = AddMapping("docs" + std::to_string(batch), 30);
    auto folding = MakeSupervisor(2, 0, [](std::string_view p) { return scanner::Normalize(p); });
    auto rt = Runtime(*folding, id);
    const base::TimePoint first_scan = clock_.Now();
    for (int scan = 0; scan < 2; ++scan) {
      SCOPED_TRACE(scan);
      applog::CaptureForTest capture;
      const planResult planned = Plan(*rt, observations, clock_.Now(), batch);
      EXPECT_EQ(planned.sharedKey, "two files share one key: Makefile and makefile");
      EXPECT_TRUE(planned.complete);
      EXPECT_EQ(planned.files, 4);
      EXPECT_EQ(planned.seen.size(), 3u);
      EXPECT_EQ(planned.added, scan == 0 ? 3 : 0);
      EXPECT_EQ(planned.changed, 0);
      ExpectOneSharedKeyWarning(capture.Lines(), id);
      clock_.Advance(10s);
    }
    auto row = manifest_->GetByPath(id, "makefile");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Size, 10);
    EXPECT_EQ((*row)->StableSince, first_scan);
    EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE mapping_id = " + std::to_string(id)),
              3);
  }

  // Across batches the other file is named as the manifest stores it.
  const int64_t id = AddMapping("stored", 30);
  auto folding = MakeSupervisor(2, 0, [](std::string_view p) { return scanner::Normalize(p); });
  auto rt = Runtime(*folding, id);
  Plan(*rt, std::vector<scanner::Observation>{{"README", 1, 1}}, clock_.Now());
  const planResult planned = Plan(
      *rt, std::vector<scanner::Observation>{{"ReadMe", 1, 1}, {"readme", 1, 1}}, clock_.Now(), 1);
  EXPECT_EQ(planned.sharedKey, "two files share one key: README and readme");
}

// A walk longer than one batch: every file is planned once, new files of
// every batch are inserted, and the sweep after the complete plan marks
// exactly the files that are gone, wherever the batches cut the walk.
TEST_F(ScanPlanTest, MissingSweepAfterAMultiBatchScanMarksExactlyTheGoneFiles) {
  const int64_t id = AddMapping("docs", 30);
  constexpr int kFiles = 2 * kPlanBatch + 137;
  auto rel = [](int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) WriteSource(id, rel(i), "x");
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  ASSERT_FALSE(rt->cycle());
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'waiting_stable'"), kFiles);

  // Gone: the first and last files of the walk and files either side of the
  // batch edges (the walk is in byte order, so edges fall between names).
  std::vector<std::string> walk;
  for (int i = 0; i < kFiles; ++i) walk.push_back(rel(i));
  std::sort(walk.begin(), walk.end());
  std::vector<std::string> gone = {walk[0], walk[kPlanBatch - 1], walk[kPlanBatch],
                                   walk[2 * kPlanBatch], walk[kFiles - 1]};
  for (const std::string& g : gone) std::filesystem::remove(SourceOf(id) + "/" + g);
  // And one new file late in the walk.
  WriteSource(id, "zz-new", "y");
  clock_.Advance(1s);
  ASSERT_FALSE(rt->cycle());
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'missing'"),
            static_cast<int64_t>(gone.size()));
  for (const std::string& g : gone) EXPECT_EQ(Status(id, g), "missing") << g;
  for (const std::string& kept : {walk[1], walk[kPlanBatch - 2], walk[kPlanBatch + 1],
                                  walk[2 * kPlanBatch - 1], walk[kFiles - 2]}) {
    EXPECT_EQ(Status(id, kept), "waiting_stable") << kept;
  }
  EXPECT_EQ(Status(id, "zz-new"), "waiting_stable");
}

// Set by the test below: cancels the runtime when the key of the n-th path
// is asked for, which happens while a batch is being planned.
std::atomic<int> keys_until_cancel{-1};
base::CancelFunc cancel_runtime;

std::string CancellingKey(std::string_view path) {
  if (keys_until_cancel.fetch_sub(1) == 1) cancel_runtime();
  return platform::PathKey(path);
}

// A scan cut short in a later batch keeps what it planned but marks
// nothing missing: the files it did not reach are not gone.
TEST_F(ScanPlanTest, CancelledMultiBatchScanMarksNothingMissing) {
  const int64_t id = AddMapping("docs", 30);
  constexpr int kFiles = 3 * kPlanBatch;
  auto rel = [](int i) { return "f" + std::to_string(10000 + i); };  // walk order = i
  for (int i = 0; i < kFiles; ++i) WriteSource(id, rel(i), "x");
  {
    auto sup = MakeSupervisor();
    auto rt = Runtime(*sup, id);
    ASSERT_FALSE(rt->cycle());
  }
  for (int i : {0, 10, kFiles - 1}) std::filesystem::remove(SourceOf(id) + "/" + rel(i));
  for (int i = kFiles; i < kFiles + 2 * static_cast<int>(kPlanBatch); ++i)
    WriteSource(id, rel(i), "new");

  // Cancelled while the fourth batch is keyed. The third batch ends with
  // the first three new files; the fourth holds only new ones.
  auto sup = MakeSupervisor(2, 0, CancellingKey);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_runtime = cancel;
  keys_until_cancel = 3 * kPlanBatch + 10;
  auto rt = Runtime(*sup, id, ctx);
  clock_.Advance(1s);
  EXPECT_TRUE(rt->cycle());  // the runtime must end
  keys_until_cancel = -1;
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'missing'"), 0);
  // The new files of the batches planned before the cancel are in.
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files"), kFiles + 3);

  // The next complete scan marks the three, and takes in the rest.
  auto rt2 = Runtime(*sup, id);
  ASSERT_FALSE(rt2->cycle());
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'missing'"), 3);
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files"), kFiles + 2 * kPlanBatch);
}

// Added batch by batch: Add fails with the runtime's cancellation, keeps
// the new rows it had planned, and the plan is incomplete.
TEST_F(ScanPlanTest, AddStopsWithTheCancellationAndThePlanIsIncomplete) {
  const int64_t id = AddMapping("docs", 30);
  auto sup = MakeSupervisor();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rt = Runtime(*sup, id, ctx);
  const std::vector<scanner::Observation> first = {{"a", 1, 1}, {"b", 1, 1}};
  const std::vector<scanner::Observation> second = {{"c", 1, 1}};
  scanPlan planning = rt->beginPlan(clock_.Now());
  ASSERT_TRUE(planning.Add(first));
  cancel();
  base::Status st = planning.Add(second);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  const planResult planned = std::move(planning).Finish();
  EXPECT_FALSE(planned.complete);
  EXPECT_EQ(planned.added, 2);
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files"), 2);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
