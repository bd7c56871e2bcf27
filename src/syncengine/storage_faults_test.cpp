// The engine over a database that fails under it: writes refused as by a
// full disk, and a database another program keeps locked.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "applog/applog.h"
#include "storage/fault_vfs.h"
#include "syncengine/test_fixture.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kDiskFull[] = "local database: database or disk is full";
constexpr char kLocked[] = "local database: database is locked";

std::string Content(int i) { return "file content " + std::to_string(i); }
std::string RelPath(int i) {
  return "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
}

class StorageFaultsTest : public EngineTest {
 protected:
  void SetUp() override {
    vfs_ = &storage::testing::FaultVfs::Install();
    EngineTest::SetUp();
  }
  void TearDown() override {
    StopTicking();
    vfs_->Heal();
    EngineTest::TearDown();
  }

  // Moves the engine's clock on in the background, ten times as fast as
  // real time, so that retry waits and interval scans come round.
  void StartTicking() {
    ticker_ = std::thread([this] {
      while (!stop_ticking_.load()) {
        clock_.Advance(100ms);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void StopTicking() {
    stop_ticking_.store(true);
    if (ticker_.joinable()) ticker_.join();
  }

  bool Showed(int64_t id, const std::string& detail) {
    for (const MappingStatus& s : notifier_->Statuses(id)) {
      if (s.State == kStateError && s.Detail == detail) return true;
    }
    return false;
  }
  std::optional<MappingStatus> LastPublished(int64_t id) {
    std::vector<MappingStatus> all = notifier_->Statuses(id);
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  // Every file on the server once, with its content's digest; nothing left
  // leased or waiting in the queue.
  void ExpectAllUploadedOnce(int64_t id, int files) {
    std::map<std::string, devserver::Document> docs = Documents(id);
    ASSERT_EQ(docs.size(), static_cast<size_t>(files));
    for (int i = 0; i < files; ++i) {
      const devserver::Document& d = docs[RelPath(i)];
      EXPECT_EQ(d.versions, 1) << RelPath(i);
      EXPECT_EQ(d.sha256, uploader::SHA256Hex(Content(i))) << RelPath(i);
    }
    EXPECT_EQ(UploadsStored(), files);
    EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs WHERE state <> 'completed'"), 0);
    EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status <> 'synced'"), 0);
  }

  storage::testing::FaultVfs* vfs_ = nullptr;
  std::thread ticker_;
  std::atomic<bool> stop_ticking_{false};
};

TEST_F(StorageFaultsTest, AFullDiskMidRunShowsAsAnErrorAndHealsWithoutARestart) {
  constexpr int kFiles = 2000;
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0, /*scan_interval_seconds=*/30);
  for (int i = 0; i < kFiles; ++i) WriteSource(id, RelPath(i), Content(i));
  applog::CaptureForTest capture;
  const base::TimePoint started = clock_.Now();
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  StartTicking();

  // Some files through, then one write in five refused, then all of them.
  ASSERT_TRUE(WaitFor([&] { return UploadsStored() >= 100; }, 60s));
  vfs_->FailEveryNth(5, SQLITE_FULL);
  ASSERT_TRUE(WaitFor([&] { return Showed(id, kDiskFull); }, 60s)) << UploadsStored();
  vfs_->FailWrites(SQLITE_FULL);
  const int64_t failed_before = vfs_->FailedWrites();
  ASSERT_TRUE(WaitFor([&] { return vfs_->FailedWrites() >= failed_before + 50; }, 60s));
  std::optional<MappingStatus> during = LastPublished(id);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->State, kStateError);
  EXPECT_EQ(during->Detail, kDiskFull);

  // Healed: the engine carries on by itself.
  vfs_->Heal();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::optional<MappingStatus> last = LastPublished(id);
        return UploadsStored() >= kFiles && last && last->State == kStateIdle &&
               last->PendingFiles == 0 &&
               CountSQL("SELECT count(*) FROM sync_files WHERE status <> 'synced'") == 0;
      },
      120s))
      << UploadsStored() << " stored, last state " << LastPublished(id)->State << " "
      << LastPublished(id)->Detail;
  StopTicking();
  sup->Stop();
  ExpectAllUploadedOnce(id, kFiles);

  // The log: each kind of failure at its start and then at most once a
  // minute of the engine's time, and once when writes work again.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(clock_.Now() - started).count();
  std::set<std::string> kinds;
  size_t errors = 0;
  size_t cleared = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.find("level=ERROR") != std::string::npos) {
      ++errors;
      const size_t from = line.find("msg=\"");
      kinds.insert(line.substr(from, line.find('"', from + 5) - from));
    }
    if (line.find("msg=\"syncengine: failure cleared\"") != std::string::npos) ++cleared;
  }
  EXPECT_GT(vfs_->FailedWrites(), 50);
  EXPECT_FALSE(kinds.empty());
  EXPECT_LE(errors, kinds.size() * static_cast<size_t>(minutes + 1) * 2)
      << errors << " error lines over " << minutes << " minutes";
  EXPECT_GT(cleared, 0u);
}

TEST_F(StorageFaultsTest, ADatabaseLockedByAnotherProgramShowsAndHealsWithoutARestart) {
  constexpr int kFiles = 40;
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0, /*scan_interval_seconds=*/30);
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return Idle(*sup, id); }));

  // Another program holds the write lock past the engine's wait for it
  // while new files turn up.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("agent.db").c_str(), &other), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_other(other, &sqlite3_close);
  // The engine may be writing at this moment: wait for it, as a program would.
  sqlite3_busy_timeout(other, 10'000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < kFiles; ++i) WriteSource(id, RelPath(i), Content(i));
  StartTicking();
  sup->ScanNow(id);
  ASSERT_TRUE(WaitFor([&] { return Showed(id, kLocked); }, 60s));
  EXPECT_EQ(UploadsStored(), 0);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::optional<MappingStatus> last = LastPublished(id);
        return UploadsStored() >= kFiles && last && last->State == kStateIdle &&
               CountSQL("SELECT count(*) FROM sync_files WHERE status <> 'synced'") == 0;
      },
      60s))
      << UploadsStored();
  StopTicking();
  sup->Stop();
  ExpectAllUploadedOnce(id, kFiles);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
