// The engine end to end against the development server: scanning, stable
// wait, hashing, queuing, uploading and the statuses it publishes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

#include "storage/commit_counter.h"
#include "syncengine/test_fixture.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

using EngineFlowTest = EngineTest;

TEST_F(EngineFlowTest, FilesGoFromNewThroughStableWaitToSynced) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/30);
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha"}, {"sub/b.txt", std::string(300000, 'b')}, {"c d.txt", "gamma"}};
  for (const auto& [rel, content] : files) WriteSource(id, rel, content);
  std::vector<std::string> rels;
  for (const auto& [rel, content] : files) rels.push_back(rel);

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  const base::TimePoint t0 = clock_.Now();
  WaitQuiet(*sup, id);
  EXPECT_EQ(LastScanAt(*sup, id), t0);
  EXPECT_TRUE(AllStatus(id, rels, "waiting_stable"));
  for (const std::string& rel : rels) {
    auto row = Row(id, rel);
    EXPECT_EQ(row->StableSince, t0) << rel;
    EXPECT_EQ(row->Checksum, "") << rel;
  }

  // One second short of the stable time nothing is hashed or queued.
  clock_.Advance(29s);
  ScanAndWait(*sup, id);
  EXPECT_TRUE(AllStatus(id, rels, "waiting_stable"));
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs"), 0);

  clock_.Advance(1s);
  sup->ScanNow(id);
  // A row is settled before its job is closed: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    return AllStatus(id, rels, "synced") &&
           CountSQL("SELECT count(*) FROM sync_jobs WHERE state = 'uploading'") == 0;
  }));

  auto docs = Documents(id);
  ASSERT_EQ(docs.size(), files.size());
  for (const auto& [rel, content] : files) {
    const std::string sha = uploader::SHA256Hex(content);
    EXPECT_EQ(docs[rel].sha256, sha) << rel;
    EXPECT_EQ(docs[rel].size, static_cast<int64_t>(content.size())) << rel;
    EXPECT_EQ(Row(id, rel)->Checksum, sha) << rel;
    EXPECT_EQ(JobOf(id, rel)->State, "completed") << rel;
  }
  sup->Stop();
}

TEST_F(EngineFlowTest, UnchangedContentIsNeverUploadedTwice) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "a.txt", "same content");
  WriteSource(id, "b.txt", "other");
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"a.txt", "b.txt"}, "synced"); }));
  WaitQuiet(*sup, id);
  ASSERT_EQ(UploadsStored(), 2);
  const int64_t requests = server_->State().counters.upload_requests;

  // A new modification time with the same content: seen as changed, hashed
  // again, found equal to what the server has, and marked synced without a job.
  Touch(id, "a.txt", 5'000'000'000);
  ScanAndWait(*sup, id);
  EXPECT_EQ(Row(id, "a.txt")->Status, "waiting_stable");
  ScanAndWait(*sup, id);
  EXPECT_EQ(Row(id, "a.txt")->Status, "synced");

  // A restart over the same database uploads nothing either.
  sup->Stop();
  sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, id);
  ScanAndWait(*sup, id);
  ScanAndWait(*sup, id);
  sup->Stop();

  EXPECT_EQ(server_->State().counters.upload_requests, requests);
  EXPECT_EQ(UploadsStored(), 2);
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs"), 2);
}

TEST_F(EngineFlowTest, FileChangedBetweenScansRestartsItsWait) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/30);
  WriteSource(id, "a.txt", "v1");
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  const base::TimePoint t0 = clock_.Now();
  WaitQuiet(*sup, id);

  clock_.Advance(20s);
  WriteSource(id, "a.txt", "version two");
  ScanAndWait(*sup, id);
  EXPECT_EQ(Row(id, "a.txt")->StableSince, t0 + 20s);
  EXPECT_EQ(Row(id, "a.txt")->Status, "waiting_stable");

  // 35 s after the first sighting but only 15 s after the change: not ready.
  clock_.Advance(15s);
  ScanAndWait(*sup, id);
  EXPECT_EQ(Row(id, "a.txt")->Status, "waiting_stable");
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs"), 0);

  clock_.Advance(15s);
  sup->ScanNow(id);
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"a.txt"}, "synced"); }));
  EXPECT_EQ(Documents(id)["a.txt"].sha256, uploader::SHA256Hex("version two"));
  EXPECT_EQ(UploadsStored(), 1);
  sup->Stop();
}

TEST_F(EngineFlowTest, FileDeletedAfterQueuingBecomesMissing) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "gone.txt", "soon deleted");
  // The first upload attempt fails, so the job waits for its retry.
  AddFault(
      {{"method", "POST"}, {"path_prefix", "/api/v1/sync/uploads"}, {"status", 503}, {"count", 1}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    auto job = JobOf(id, "gone.txt");
    return job && job->State == "retry_wait";
  }));
  EXPECT_EQ(Row(id, "gone.txt")->Status, "queued");
  WaitQuiet(*sup, id);

  std::filesystem::remove(SourceOf(id) + "/gone.txt");
  clock_.Advance(1s);  // a later scan; rows seen by an earlier one are older
  ScanAndWait(*sup, id);
  auto row = Row(id, "gone.txt");
  EXPECT_EQ(row->Status, "missing");
  EXPECT_EQ(row->MissingSince, clock_.Now());

  // When the retry comes the uploader finds the file gone and drops the job.
  clock_.Advance(80s);
  ASSERT_TRUE(WaitFor([&] { return !JobOf(id, "gone.txt"); }));
  EXPECT_EQ(Row(id, "gone.txt")->Status, "missing");
  EXPECT_EQ(UploadsStored(), 0);
  sup->Stop();
}

TEST_F(EngineFlowTest, ACycleThatFindsNothingNewChangedOrGoneWritesNothing) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  std::vector<std::string> rels;
  for (int i = 0; i < 600; ++i) {  // more rows than one read chunk
    rels.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt");
    WriteSource(id, rels.back(), "content " + std::to_string(i));
  }
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, rels, "synced"); }));
  WaitQuiet(*sup, id);

  // The commit counter of the database as another program sees it.
  storage::testing::CommitCounter commits(dir_.Join("agent.db"));
  const int64_t before = commits.Value();
  clock_.Advance(1s);
  ScanAndWait(*sup, id);
  ScanAndWait(*sup, id);
  EXPECT_EQ(commits.Value(), before);

  // Files gone are still found by the same kind of cycle.
  std::filesystem::remove(SourceOf(id) + "/" + rels[5]);
  std::filesystem::remove(SourceOf(id) + "/" + rels[550]);
  clock_.Advance(1s);
  ScanAndWait(*sup, id);
  EXPECT_NE(commits.Value(), before);
  EXPECT_EQ(Row(id, rels[5])->Status, "missing");
  EXPECT_EQ(Row(id, rels[550])->Status, "missing");
  EXPECT_EQ(Row(id, rels[550])->MissingSince, clock_.Now());
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status = 'missing'"), 2);
  sup->Stop();
}

TEST_F(EngineFlowTest, IgnoreFileAndDefaultExcludesAreHonoured) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, ".syncignore", "# build output\n*.log\nbuild/\n!keep.log\n");
  for (const char* rel :
       {"keep.txt", "sub/keep2.txt", "a.tmp", "b.part", "~$lock.docx", ".DS_Store", "sub/Thumbs.DB",
        "x.log", "keep.log", "build/out.bin", "sub/build/y.txt"}) {
    WriteSource(id, rel, std::string("content of ") + rel);
  }
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"keep.txt", "sub/keep2.txt"}, "synced"); }));
  WaitQuiet(*sup, id);
  ScanAndWait(*sup, id);
  sup->Stop();

  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files"), 2);
  auto docs = Documents(id);
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(docs.contains("keep.txt"));
  EXPECT_TRUE(docs.contains("sub/keep2.txt"));
}

// One mapping for each thing that can stand in the ignore file's place: each
// scans as if there were no ignore file, its status says why, and nothing
// waits for a writer to come to a FIFO, not even the stop.
TEST_F(EngineFlowTest, AnIgnoreFileThatIsNoRegularFileIsSetAsideAndNamed) {
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;  // false: not permitted here
    std::string what;                              // as the status names it
    int64_t id = 0;
  };
  testutil::WriteFile(dir_.Join("shared-rules"), "*.log\n");
  std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
      // The numbers of /dev/null: harmless even if it were opened.
      {"device",
       [](const std::string& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
       },
       "a device"},
      {"link",
       [&](const std::string& p) {
         return ::symlink(dir_.Join("shared-rules").c_str(), p.c_str()) == 0;
       },
       "a symbolic link"},
  };
  const std::vector<std::string> rels = {"keep.txt", "sub/x.log"};
  std::string not_permitted;
  std::vector<Case> made;
  for (Case& c : cases) {
    c.id = AddMapping(c.name, /*stable_seconds=*/0);
    for (const std::string& rel : rels) WriteSource(c.id, rel, "content of " + rel);
    if (c.make(SourceOf(c.id) + "/.syncignore")) {
      made.push_back(c);
    } else {
      not_permitted += c.name + ": " + strerror(errno) + "; ";
    }
  }

  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  for (const Case& c : made) {
    SCOPED_TRACE(c.name);
    const std::string detail = ".syncignore is not a regular file (" + c.what + "); ignored";
    std::optional<MappingStatus> last;
    const bool settled = WaitFor([&] {
      last = Status(*sup, c.id);
      return AllStatus(c.id, rels, "synced") && last && last->State == kStateIdle &&
             last->Detail == detail;
    });
    EXPECT_TRUE(settled) << "waited for both files synced and the mapping idle with detail \""
                         << detail << "\"; last status: "
                         << (last ? last->State + " \"" + last->Detail + "\"" : "none");
  }

  constexpr auto kStopBound = 20s;  // only a stop that waits on a file takes long
  auto stopping = std::async(std::launch::async, [&] { sup->Stop(); });
  if (stopping.wait_for(kStopBound) != std::future_status::ready) {
    ADD_FAILURE() << "Supervisor::Stop did not return within " << kStopBound.count() << " s";
    for (const Case& c : made) {
      int writer = ::open((SourceOf(c.id) + "/.syncignore").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
  }
  stopping.get();

  for (const Case& c : made) {
    auto docs = Documents(c.id);
    EXPECT_EQ(docs.size(), rels.size()) << c.name;
    for (const std::string& rel : rels) EXPECT_TRUE(docs.contains(rel)) << c.name << " " << rel;
  }
  if (!not_permitted.empty()) GTEST_SKIP() << "not made here: " << not_permitted;
}

TEST_F(EngineFlowTest, PublishedStatesFollowTheCycle) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "a.txt", "alpha");
  WriteSource(id, "b.txt", "beta");
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    return AllStatus(id, {"a.txt", "b.txt"}, "synced") && Idle(*sup, id);
  }));
  sup->Stop();

  std::vector<std::string> states = notifier_->States(id);
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], "starting");
  EXPECT_EQ(states[1], "scanning");
  EXPECT_NE(std::find(states.begin(), states.end(), "syncing"), states.end());
  EXPECT_EQ(states.back(), "idle");
  for (const std::string& s : states) {
    EXPECT_TRUE(s == "starting" || s == "scanning" || s == "syncing" || s == "idle") << s;
  }
  std::vector<MappingStatus> all = notifier_->Statuses(id);
  EXPECT_EQ(all.front().PendingFiles, 0);
  EXPECT_EQ(all.back().PendingFiles, 0);
  EXPECT_EQ(all.back().FailedFiles, 0);
  EXPECT_EQ(all.back().LastScanAt, clock_.Now());
}

}  // namespace
}  // namespace tarvel::syncengine::testing
