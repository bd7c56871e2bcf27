// Watched source trees on real folders, the engine on real time: changes
// reach the server within seconds although the interval scan is an hour
// away, and a tree that cannot be watched falls back to interval scans.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "applog/applog.h"
#include "syncengine/inotify_watcher.h"
#include "syncengine/test_fixture.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kStableSeconds = 2;
constexpr int kHour = 3600;

class WatchTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_clock_ = &base::SystemClock();
    watcher_ = InotifyWatchers();
    EngineTest::SetUp();
  }

  // Starts the engine and waits for its first cycle.
  std::unique_ptr<Supervisor> Start(int64_t id) {
    auto sup = MakeSupervisor();
    EXPECT_TRUE(sup->Start(base::Context::Background()));
    WaitQuiet(*sup, id, 1);
    return sup;
  }

  // Whether the server holds the file with this content.
  bool Arrived(int64_t id, const std::string& rel, const std::string& content) {
    auto docs = Documents(id);
    auto it = docs.find(rel);
    return it != docs.end() && it->second.sha256 == uploader::SHA256Hex(content);
  }

  static size_t CountLines(const applog::CaptureForTest& capture, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : capture.Lines()) n += line.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(WatchTest, AWrittenFileReachesTheServerWithoutWaitingForTheInterval) {
  const int64_t id = AddMapping("docs", kStableSeconds, kHour);
  fs::create_directories(SourceOf(id) + "/sub");
  applog::CaptureForTest capture;
  auto sup = Start(id);
  EXPECT_TRUE(sup->runtimeForTest(id)->watchingForTest());
  EXPECT_EQ(CountLines(capture, "msg=\"syncengine: watching source folder\" mapping=" +
                                    std::to_string(id) + " watches=2"),
            1u);

  // The first write, then a second one a moment later: the version that
  // arrives is the last one.
  WriteSource(id, "sub/report.txt", "draft");
  std::this_thread::sleep_for(300ms);
  WriteSource(id, "sub/report.txt", "final version");
  EXPECT_TRUE(WaitFor([&] { return Arrived(id, "sub/report.txt", "final version"); }));
  sup->Stop();
  EXPECT_EQ(Documents(id).size(), 1u);
}

TEST_F(WatchTest, FoldersCreatedAfterStartAreWatched) {
  const int64_t id = AddMapping("docs", kStableSeconds, kHour);
  auto sup = Start(id);
  fs::create_directories(SourceOf(id) + "/new/deeper");
  WriteSource(id, "new/deeper/first.txt", "first");
  ASSERT_TRUE(WaitFor([&] { return Arrived(id, "new/deeper/first.txt", "first"); }));

  // Written after the folder's watch exists.
  WriteSource(id, "new/deeper/second.txt", "second");
  EXPECT_TRUE(WaitFor([&] { return Arrived(id, "new/deeper/second.txt", "second"); }));
  sup->Stop();
}

TEST_F(WatchTest, RenamesInsideTheTreeArePickedUp) {
  const int64_t id = AddMapping("docs", kStableSeconds, kHour);
  WriteSource(id, "a.txt", "alpha");
  WriteSource(id, "folder/b.txt", "beta");
  auto sup = Start(id);
  ASSERT_TRUE(WaitFor([&] { return Arrived(id, "a.txt", "alpha"); }));
  ASSERT_TRUE(WaitFor([&] { return Arrived(id, "folder/b.txt", "beta"); }));

  const std::string src = SourceOf(id);
  fs::rename(src + "/a.txt", src + "/renamed.txt");
  fs::rename(src + "/folder", src + "/moved");
  EXPECT_TRUE(WaitFor([&] { return Arrived(id, "renamed.txt", "alpha"); }));
  EXPECT_TRUE(WaitFor([&] { return Arrived(id, "moved/b.txt", "beta"); }));
  // The moved folder keeps being watched under its new name.
  WriteSource(id, "moved/c.txt", "gamma");
  EXPECT_TRUE(WaitFor([&] { return Arrived(id, "moved/c.txt", "gamma"); }));
  sup->Stop();
}

// Past the limit the mapping scans at intervals (short here, so the test
// need not wait long), says so once, and its status stays as it was.
TEST_F(WatchTest, ALoweredWatchLimitFallsBackToIntervalScans) {
  struct Case {
    const char* name;
    std::vector<std::string> folders_before;  // under the source root
    std::vector<std::string> folders_after;   // created once running
  };
  const Case cases[] = {
      {"limit reached at start", {"a", "b", "c"}, {}},
      {"limit reached by new folders", {"a"}, {"x/y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watcher_ = InotifyWatchers(/*max_watches_per_mapping=*/2);
    const int64_t id = AddMapping(c.name, /*stable_seconds=*/1, /*scan_interval_seconds=*/2);
    std::vector<std::string> files;
    for (const std::string& folder : c.folders_before) {
      WriteSource(id, folder + "/before.txt", folder);
      files.push_back(folder + "/before.txt");
    }
    applog::CaptureForTest capture;
    auto sup = Start(id);
    for (const std::string& folder : c.folders_after) {
      WriteSource(id, folder + "/after.txt", folder);
      files.push_back(folder + "/after.txt");
    }
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& rel : files) {
        if (!Documents(id).contains(rel)) return false;
      }
      return true;
    }));
    EXPECT_FALSE(sup->runtimeForTest(id)->watchingForTest());
    EXPECT_EQ(CountLines(capture,
                         "level=WARN msg=\"syncengine: not watching source folder, scanning at "
                         "intervals\" mapping=" +
                             std::to_string(id) + " interval_s=2 error=\"platform: watch limit"),
              1u);
    std::optional<MappingStatus> status = Status(*sup, id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Detail, "");
    EXPECT_NE(status->State, "error");
    sup->Stop();
    // Out of the next case's engine.
    ASSERT_TRUE(mappings_->Delete(id));
  }
}

// The agent's own folder inside a source: writing there (as the engine does
// at every cycle) neither syncs it nor asks for a scan, so it cannot keep
// the engine scanning.
TEST_F(WatchTest, TheAgentsOwnDataFolderInsideASourceIsNeitherSyncedNorWatched) {
  const int64_t id = AddMapping("home", kStableSeconds, kHour);
  own_data_dir_ = SourceOf(id) + "/.local/share/agent {1}";
  WriteSource(id, ".local/share/agent {1}/agent.db", "rows");
  WriteSource(id, ".local/notes.txt", "notes");
  auto sup = Start(id);
  ASSERT_TRUE(WaitFor([&] { return Arrived(id, ".local/notes.txt", "notes"); }));
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  ASSERT_TRUE(WaitFor([&] { return Idle(*sup, id); }));

  const int64_t cycles = rt->cyclesStartedForTest();
  for (int i = 0; i < 5; ++i) {
    WriteSource(id, ".local/share/agent {1}/agent.db", "rows " + std::to_string(i));
    WriteSource(id, ".local/share/agent {1}/agent.log", std::string(i + 1, 'x'));
    std::this_thread::sleep_for(300ms);
  }
  // Past the quiet period a watched change would have asked for a scan.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rt->cyclesStartedForTest(), cycles);
  // The rest of the tree is still watched.
  WriteSource(id, ".local/later.txt", "later");
  EXPECT_TRUE(WaitFor([&] { return Arrived(id, ".local/later.txt", "later"); }));
  sup->Stop();
  std::map<std::string, devserver::Document> docs = Documents(id);
  EXPECT_EQ(docs.size(), 2u);
  for (const auto& [rel, doc] : docs) EXPECT_EQ(rel.find("agent"), std::string::npos) << rel;
}

}  // namespace
}  // namespace tarvel::syncengine::testing
