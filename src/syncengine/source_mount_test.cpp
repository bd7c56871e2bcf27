// A source folder that is a mount point whose file system goes away while
// the engine runs: a real bind mount, the development server and real
// workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "syncengine/test_fixture.h"
#include "testutil/bind_mount.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

class SourceMountTest : public EngineTest {
 protected:
  // The mapping's source folder becomes a bind mount of a folder of its
  // own; false when this process may not mount (the test then skips).
  bool MountSource(int64_t id) {
    disk_ = dir_.Join("disk-" + std::to_string(id));
    std::filesystem::create_directories(disk_);
    auto mount = testutil::BindMount::Create(disk_, SourceOf(id));
    if (!mount && base::Is(mount.error(), testutil::kErrMountNotPermitted)) return false;
    EXPECT_TRUE(mount) << mount.error().Message();
    if (mount) mount_ = std::move(*mount);
    return mount_ != nullptr;
  }
  void WriteDisk(const std::string& rel, const std::string& content) {
    testutil::WriteFile(std::filesystem::path(disk_) / rel, content);
  }
  bool StatusIs(Supervisor& sup, int64_t id, const std::string& state, const std::string& detail) {
    std::optional<MappingStatus> st = Status(sup, id);
    return st && st->State == state && st->Detail == detail;
  }
  std::string JobState(int64_t id, const std::string& rel) {
    std::optional<queue::Job> job = JobOf(id, rel);
    return job ? job->State : "<none>";
  }

  std::string disk_;
  std::unique_ptr<testutil::BindMount> mount_;
};

TEST_F(SourceMountTest, AnUnmountedSourceIsUnavailableUntilMountedAgain) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  if (!MountSource(id)) GTEST_SKIP() << "mounting is not permitted here";
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"},
                                                    {"sub/b.txt", std::string(70000, 'b')},
                                                    {"c.txt", "gamma"},
                                                    {"d.txt", "delta"}};
  WriteDisk("a.txt", files.at("a.txt"));
  WriteDisk("sub/b.txt", files.at("sub/b.txt"));

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, id, 1);
  ScanAndWait(*sup, id);
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"a.txt", "sub/b.txt"}, "synced"); }));

  // Two more files whose first uploads fail: their jobs wait for a retry.
  WriteDisk("c.txt", files.at("c.txt"));
  WriteDisk("d.txt", files.at("d.txt"));
  AddFault(
      {{"method", "POST"}, {"path_prefix", "/api/v1/sync/uploads"}, {"status", 503}, {"count", 2}});
  ScanAndWait(*sup, id);
  ScanAndWait(*sup, id);
  ASSERT_TRUE(WaitFor([&] {
    return JobState(id, "c.txt") == "retry_wait" && JobState(id, "d.txt") == "retry_wait";
  }));
  const int attempts = JobOf(id, "c.txt")->AttemptCount;
  ASSERT_EQ(JobOf(id, "d.txt")->AttemptCount, attempts);
  // Each failed upload asked for a cycle that checks the server. A worker
  // back asleep has asked; once those cycles are over, nothing but the
  // retries looks at the source until the test scans.
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(WaitFor([&] {
    for (const std::optional<workerSleep>& sleep : rt->workerSleepsForTest()) {
      if (!sleep) return false;
    }
    return true;
  })) << "every worker asleep after the failed uploads";
  WaitQuiet(*sup, id, rt->cyclesDoneForTest());
  // A job kept as it was, or put back by a worker that found its file gone.
  auto kept = [&](const std::string& rel) {
    std::optional<queue::Job> job = JobOf(id, rel);
    return job && (job->State == "queued" || job->State == "retry_wait") &&
           job->AttemptCount == attempts;
  };

  // The file system goes away. Before any cycle notices, the retries fall
  // due: the first worker to find no file sees why and puts its job back,
  // and from then on no worker takes a job.
  {
    base::Status unmounted = mount_->Unmount();
    ASSERT_TRUE(unmounted) << unmounted.error().Message();
  }
  clock_.Advance(80s);  // past the first retry
  // The clock moves on until idle workers have looked again (one that ran
  // late starts its 2-second wait after the jump); the scan interval is an
  // hour away.
  ASSERT_TRUE(WaitFor([&] {
    clock_.Advance(1s);
    return StatusIs(*sup, id, "source_unavailable", kDetailNotMounted) &&
           JobState(id, "c.txt") != "uploading" && JobState(id, "d.txt") != "uploading";
  }));
  EXPECT_TRUE(kept("c.txt"));
  EXPECT_TRUE(kept("d.txt"));
  EXPECT_TRUE(JobState(id, "c.txt") == "queued" || JobState(id, "d.txt") == "queued");
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'missing'"), 0);

  // Cycles while it is gone, before and after a restart, mark nothing
  // missing and drop no job.
  ScanAndWait(*sup, id);
  sup->Stop();
  sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, id, 1);
  ScanAndWait(*sup, id);
  EXPECT_TRUE(StatusIs(*sup, id, "source_unavailable", kDetailNotMounted));
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'missing'"), 0);
  EXPECT_TRUE(AllStatus(id, {"a.txt", "sub/b.txt"}, "synced"));
  EXPECT_TRUE(AllStatus(id, {"c.txt", "d.txt"}, "queued"));
  EXPECT_TRUE(kept("c.txt"));
  EXPECT_TRUE(kept("d.txt"));
  EXPECT_EQ(UploadsStored(), 2);

  // Mounted again: the mapping carries on and sends only what was waiting.
  ASSERT_TRUE(mount_->Mount());
  ScanAndWait(*sup, id);
  ASSERT_TRUE(WaitFor([&] {
    return AllStatus(id, {"a.txt", "sub/b.txt", "c.txt", "d.txt"}, "synced") &&
           StatusIs(*sup, id, "idle", "");
  }));
  sup->Stop();
  auto docs = Documents(id);
  ASSERT_EQ(docs.size(), files.size());
  for (const auto& [rel, content] : files) {
    EXPECT_EQ(docs[rel].sha256, uploader::SHA256Hex(content)) << rel;
    EXPECT_EQ(docs[rel].versions, 1) << rel;
  }
  EXPECT_EQ(UploadsStored(), 4);
}

TEST_F(SourceMountTest, OnlyAFolderThatWasAMountPointIsRememberedAsOne) {
  const int64_t plain = AddMapping("plain", /*stable_seconds=*/0);
  const int64_t mounted = AddMapping("mounted", /*stable_seconds=*/0);
  if (!MountSource(mounted)) GTEST_SKIP() << "mounting is not permitted here";
  auto stored = [&](int64_t id) {
    return CountSQL("SELECT count(*) FROM app_state WHERE key = 'source_mount_point:" +
                    std::to_string(id) + "' AND value = '" + SourceOf(id) + "'");
  };
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, plain, 1);
  WaitQuiet(*sup, mounted, 1);
  EXPECT_EQ(stored(plain), 0);
  EXPECT_EQ(stored(mounted), 1);
  // An empty plain folder is just empty.
  ScanAndWait(*sup, plain);
  EXPECT_TRUE(StatusIs(*sup, plain, "idle", ""));
  sup->Stop();

  // Given another source folder, which is no mount point, the mapping
  // starts afresh rather than waiting for a mount.
  auto m = mappings_->Get(mounted);
  ASSERT_TRUE(m);
  m->SourcePath = dir_.Join("elsewhere");
  std::filesystem::create_directories(m->SourcePath);
  ASSERT_TRUE(mappings_->Upsert(*m));
  sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, mounted, 1);
  EXPECT_TRUE(StatusIs(*sup, mounted, "idle", ""));
  sup->Stop();

  // Deleting the mapping forgets what was remembered.
  ASSERT_TRUE(mappings_->Delete(mounted));
  EXPECT_EQ(CountSQL("SELECT count(*) FROM app_state WHERE key LIKE 'source_mount_point:%'"), 0);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
