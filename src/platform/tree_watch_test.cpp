// The recursive inotify watch on real temporary trees.
#include "platform/tree_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh temporary folder with an empty "root" in it; "outside" beside it is where
// folders leave the tree to. Open excludes every folder whose relative path ends in "skip".
class TreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }

  fs::path root() const { return dir_.path() / "root"; }
  void Write(const std::string& rel, const std::string& content = "x") {
    testutil::WriteFile(root() / rel, content);
  }
  void MakeDirs(const std::string& rel) { fs::create_directories(root() / rel); }

  // Records a failure instead of asserting and returns null, so each test asserts on the pointer.
  std::unique_ptr<TreeWatch> Open(size_t max_watches = 0) {
    auto watch = TreeWatch::Open(
        root().string(), [](std::string_view rel) { return rel.ends_with("skip"); }, max_watches);
    EXPECT_TRUE(watch) << watch.error().Message();
    return watch ? std::move(*watch) : nullptr;
  }

  // The changes the watch reports. The kernel queues an event within the
  // call that caused it, so the wait only runs out once nothing is left.
  static int Drain(TreeWatch& watch) {
    base::CancelableContext wait = base::WithTimeout(base::Context::Background(), 300ms);
    int total = 0;
    for (;;) {
      base::Result<int> n = watch.Wait(wait.ctx);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        return total;
      }
      // Wait gives 0 only once the timeout has ended its context, so the total covers every event
      // up to then.
      if (*n == 0) return total;
      total += *n;
    }
  }

  // Waits until the watch gives up; the reason.
  static base::Error WaitForError(TreeWatch& watch) {
    // A plain 0 means the context ran out, which becomes an error so the caller's kErrWatch check
    // fails with that message.
    base::CancelableContext wait = base::WithTimeout(base::Context::Background(), 10s);
    for (;;) {
      base::Result<int> n = watch.Wait(wait.ctx);
      if (!n) return n.error();
      if (*n == 0) return base::Error("no error before the timeout");
    }
  }

  testutil::TempDir dir_;
};

// "skip/inner" is never reached because its excluded parent is not listed.
TEST_F(TreeWatchTest, WatchesEveryFolderExceptExcludedOnes) {
  MakeDirs("a/b");
  MakeDirs("skip/inner");
  MakeDirs("a/skip");
  Write("top.txt");
  auto watch = Open();
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->Watches(), 3u);  // root, a, a/b

  Write("skip/inner/x.txt");
  Write("a/skip/y.txt");
  // Nothing covers files inside excluded folders, so these writes give no events.
  EXPECT_EQ(Drain(*watch), 0);
  Write("a/b/z.txt");
  EXPECT_GT(Drain(*watch), 0);
}

TEST_F(TreeWatchTest, NewFoldersAreWatchedWithWhatTheyAlreadyHold) {
  auto watch = Open();
  ASSERT_TRUE(watch);
  ASSERT_EQ(watch->Watches(), 1u);
  // Created and filled before the watch reads the event for "n".
  MakeDirs("n/m/k");
  Write("n/m/k/f.txt");
  MakeDirs("n/skip");
  EXPECT_GT(Drain(*watch), 0);
  // root, n, n/m and n/m/k; n/skip is excluded. The inner folders may already exist when "n" is
  // listed, so the listing rather than their own events finds them.
  EXPECT_EQ(watch->Watches(), 4u);

  Write("n/m/k/g.txt");
  EXPECT_GT(Drain(*watch), 0);
  Write("n/skip/h.txt");
  EXPECT_EQ(Drain(*watch), 0);
}

TEST_F(TreeWatchTest, RenamesAreSeenAndMovedFoldersFollowed) {
  MakeDirs("docs/old");
  MakeDirs("keep");
  Write("docs/a.txt");
  Write("docs/old/b.txt");
  auto watch = Open();
  ASSERT_TRUE(watch);
  // root, docs, docs/old and keep.
  ASSERT_EQ(watch->Watches(), 4u);

  struct Case {
    const char* name;
    std::function<void()> change;
    size_t watches_after;
  };
  const fs::path outside = dir_.path() / "outside";
  // Renaming a folder drops and re-adds its watch, keeping 4; moving it out brings only
  // IN_MOVED_FROM, dropping to 3; moving it back adds one.
  const std::vector<Case> cases = {
      {"file renamed", [&] { fs::rename(root() / "docs/a.txt", root() / "docs/c.txt"); }, 4},
      {"file moved to another folder",
       [&] { fs::rename(root() / "docs/c.txt", root() / "keep/c.txt"); }, 4},
      {"folder renamed", [&] { fs::rename(root() / "docs/old", root() / "docs/new"); }, 4},
      {"file written in the renamed folder", [&] { Write("docs/new/d.txt"); }, 4},
      {"folder moved out of the tree", [&] { fs::rename(root() / "docs/new", outside); }, 3},
      {"folder moved into the tree", [&] { fs::rename(outside, root() / "back"); }, 4},
      {"file written in the folder moved in", [&] { Write("back/e.txt"); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_GT(Drain(*watch), 0);
    EXPECT_EQ(watch->Watches(), c.watches_after);
  }
}

TEST_F(TreeWatchTest, FolderMovedOutIsNoLongerWatched) {
  MakeDirs("away");
  auto watch = Open();
  ASSERT_TRUE(watch);
  const fs::path outside = dir_.path() / "outside";
  fs::rename(root() / "away", outside);
  EXPECT_GT(Drain(*watch), 0);
  testutil::WriteFile(outside / "f.txt", "x");
  // Forget removed the watch when the folder left, so writes at its new place are not reported.
  EXPECT_EQ(Drain(*watch), 0);
}

TEST_F(TreeWatchTest, ReachingTheLimitIsReportedAtOpenAndLater) {
  MakeDirs("a");
  MakeDirs("b");
  auto too_small = TreeWatch::Open(root().string(), nullptr, 2);
  ASSERT_FALSE(too_small);
  EXPECT_TRUE(base::Is(too_small.error(), kErrWatchLimit)) << too_small.error().Message();

  // Three watches at open; "c/d" brings the fourth for c, and d, found by listing c or by its own
  // event, exceeds the cap.
  auto watch = Open(/*max_watches=*/4);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->Watches(), 3u);
  MakeDirs("c/d");
  const base::Error err = WaitForError(*watch);
  EXPECT_TRUE(base::Is(err, kErrWatchLimit)) << err.Message();
}

TEST_F(TreeWatchTest, LostEventsAndAVanishedRootEndTheWatch) {
  {
    auto watch = Open();
    ASSERT_TRUE(watch);
    // Each file written is at least two events; more than the kernel
    // queues for one watch instance.
    int queued = 16384;
    // Uses the kernel's actual queue size, keeping 16384 when the file cannot be read.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    for (int i = 0; i < queued / 2 + 100; ++i) Write("f" + std::to_string(i));
    const base::Error err = WaitForError(*watch);
    EXPECT_TRUE(base::Is(err, kErrWatchOverflow)) << err.Message();
  }
  auto watch = Open();
  ASSERT_TRUE(watch);
  // Deleting the root sends IN_DELETE_SELF on the root's watch.
  fs::remove_all(root());
  const base::Error err = WaitForError(*watch);
  EXPECT_TRUE(base::Is(err, kErrWatchRootGone)) << err.Message();
}

TEST_F(TreeWatchTest, WaitEndsWithItsContext) {
  auto watch = Open();
  ASSERT_TRUE(watch);
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    scope.cancel();
  });
  // The cancel from the other thread wakes the poll through the eventfd, and the result is 0, not
  // an error.
  base::Result<int> n = watch->Wait(scope.ctx);
  canceller.join();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0);
}

TEST(WatchableFileSystemTest, NetworkAndFuseFileSystemsAreNot) {
  struct Case {
    int64_t f_type;
    bool watchable;
  };
  const Case cases[] = {
      {0xEF53, true},       // ext4
      {0x58465342, true},   // XFS
      {0x9123683E, true},   // Btrfs
      {0x01021994, true},   // tmpfs
      {0x6969, false},      // NFS
      {0xFF534D42, false},  // CIFS
      {0xFE534D42, false},  // SMB2
      {0x517B, false},      // SMB
      {0x65735546, false},  // FUSE
      {0x01021997, false},  // 9P
  };
  for (const Case& c : cases) {
    // Printed in hex so a failure can be compared with the constants.
    EXPECT_EQ(WatchableFileSystem(c.f_type), c.watchable) << std::hex << c.f_type;
  }
}

}  // namespace
}  // namespace tarvel::platform
