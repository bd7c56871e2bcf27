/*
 * Tests of Scan and ScanBatches run against real directory trees made fresh under the system temp
 * folder, so walk order, exclusion, link handling and file information come from the actual file
 * system. HookedReader sits between the scanner and the system directory reader: it can fail
 * chosen calls with an errno, report every listed entry's type as unknown, and count StatAt calls.
 * That count shows how far a walk got, since with types known the walker calls StatAt once per
 * regular file it keeps. ScanPaths wraps a scan with no deadline and reduces the result to its
 * relative paths in walk order.
 */
#include "scanner/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "scanner/normalize.h"

namespace tarvel::scanner {
namespace {

namespace fs = std::filesystem;

// Owns one mkdtemp directory for the life of the object, and the destructor removes everything
// under it, including links and pipes the test made.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "scanner_test.XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~TempTree() { fs::remove_all(root_); }

  const std::string& root() const { return root_; }
  // Paths given to the helpers are relative to the root and may contain "/" to reach nested
  // folders.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Missing parent folders are created first, so one call can build a whole chain. The file holds
  // `size` copies of 'x', which makes its byte size exactly `size`.
  void File(const std::string& rel, size_t size = 0) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << std::string(size, 'x');
  }
  void Dir(const std::string& rel) { fs::create_directories(Path(rel)); }
  // The ASSERT fires inside this void helper, so a failed symlink stops only the helper and the
  // test goes on to its own checks.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0);
  }

 private:
  std::string root_;
};

std::vector<std::string> RelPaths(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) out.push_back(o.RelPath);
  return out;
}

// A failed scan is recorded as a non-fatal failure and returns an empty list, so the caller's
// comparison fails as well and shows what was expected.
std::vector<std::string> ScanPaths(const std::string& root,
                                   const std::vector<std::string>& patterns,
                                   DirReader& reader = SystemDirReader()) {
  auto got = Scan(base::Context::Background(), root, patterns, reader);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? RelPaths(*got) : std::vector<std::string>{};
}

// Passes every call to the real file system unless a hook says otherwise.
class HookedReader : public DirReader {
 public:
  // For the root this hook sees the full root path, because the scanner opens it relative to the
  // working directory. For every deeper folder it sees only the entry's own name.
  std::function<int(const char* name)> open_dir;        // errno to fail with, or 0
  // The name comes from names_, which OpenDir fills. A directory opened without going through this
  // reader would show up as an empty string.
  std::function<int(const std::string& dir)> read_dir;  // by the name OpenDir got
  std::function<int(const char* name)> stat_at;
  // Forces the walker to call StatAt on every entry to learn its type, the path taken when a
  // listing carries no types.
  bool hide_types = false;  // report every entry's type as unknown
  // Counts every StatAt, including calls the stat_at hook fails.
  int stat_at_calls = 0;

  // Stat is never hooked, so the two root checks in ScanBatches always see the real file system.
  int Stat(const char* path, bool follow, EntryStat* out) override {
    return real_.Stat(path, follow, out);
  }
  int OpenDir(int dir, const char* name, int* fd) override {
    if (open_dir) {
      if (int err = open_dir(name)) return err;
    }
    int err = real_.OpenDir(dir, name, fd);
    // Descriptor numbers are reused after CloseDir, so the mapping is recorded only on success and
    // erased at close.
    if (err == 0) names_[*fd] = name;
    return err;
  }
  int ReadDir(int dir, DirListing* out) override {
    if (read_dir) {
      if (int err = read_dir(names_[dir])) return err;
    }
    if (!hide_types) return real_.ReadDir(dir, out);
    // Reads the real listing, then copies only the names with an unknown type. The real error is
    // still passed on.
    DirListing typed;
    int err = real_.ReadDir(dir, &typed);
    for (size_t i = 0; i < typed.size(); ++i) out->Add(typed.Name(i), EntryType::kUnknown);
    return err;
  }
  int StatAt(int dir, const char* name, EntryStat* out) override {
    ++stat_at_calls;
    if (stat_at) {
      if (int err = stat_at(name)) return err;
    }
    return real_.StatAt(dir, name, out);
  }
  void CloseDir(int dir) override {
    names_.erase(dir);
    real_.CloseDir(dir);
  }

 private:
  // Every call a hook does not fail is passed to the system reader.
  DirReader& real_ = SystemDirReader();
  std::map<int, std::string> names_;
};

TEST(ScanTest, EmptyFolderYieldsEmptyList) {
  TempTree t;
  // An empty root is a success with no observations, not an error.
  auto got = Scan(base::Context::Background(), t.root(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST(ScanTest, WalkOrderIsByteOrderWithFolderContentsRightAfterTheFolder) {
  TempTree t;
  // Byte order puts "B.txt" (0x42) before every lower-case name. It puts "a" before "a-b" before
  // "a.txt", because '-' (0x2D) sorts below '.' (0x2E), and the folder "a" is ordered by its own
  // name, so its contents come out before "a-b". The empty folder "empty" contributes nothing.
  for (const char* f : {"b.txt", "a/z.txt", "c.txt", "a.txt", "a-b", "B.txt", "a/y/q", "a/x"}) {
    t.File(f);
  }
  t.Dir("empty");
  EXPECT_EQ(ScanPaths(t.root(), {}), (std::vector<std::string>{"B.txt", "a/x", "a/y/q", "a/z.txt",
                                                               "a-b", "a.txt", "b.txt", "c.txt"}));
}

// The walk handed over in batches is the whole walk, in order, cut into
// full batches and one last smaller one.
TEST(ScanTest, BatchesConcatenateToTheWholeWalk) {
  TempTree t;
  std::vector<std::string> want;
  for (const char* d : {"a", "a/b", "c"}) {
    for (int f = 0; f < 4; ++f) t.File(std::string(d) + "/f" + std::to_string(f));
  }
  t.File("a/b/deep/x");
  t.File("top");
  // Fourteen files in all. "a/b/..." comes before "a/f0" because 'b' < 'f', and "a/b/deep/x" comes
  // before "a/b/f0" because 'd' < 'f'.
  want = {"a/b/deep/x", "a/b/f0", "a/b/f1", "a/b/f2", "a/b/f3", "a/f0", "a/f1",
          "a/f2",       "a/f3",   "c/f0",   "c/f1",   "c/f2",   "c/f3", "top"};
  ASSERT_EQ(ScanPaths(t.root(), {}), want);

  struct Case {
    size_t batch_size;
    std::vector<size_t> sizes;
  };
  // Worked cases: with batch size 3, the 14 files flush as four full batches and a last one of 2.
  // With 13, there is one full batch and the final Flush hands over 1. With 500, the batch never
  // fills, so only the final Flush runs.
  for (const Case& c : std::vector<Case>{{1, std::vector<size_t>(14, 1)},
                                         {0, std::vector<size_t>(14, 1)},  // taken as 1
                                         {3, {3, 3, 3, 3, 2}},
                                         {7, {7, 7}},
                                         {13, {13, 1}},
                                         {14, {14}},
                                         {500, {14}}}) {
    SCOPED_TRACE(c.batch_size);
    std::vector<std::string> got;
    std::vector<size_t> sizes;
    base::Status st = ScanBatches(base::Context::Background(), t.root(), {}, c.batch_size,
                                  [&](std::span<Observation> batch) -> base::Status {
                                    sizes.push_back(batch.size());
                                    for (const Observation& o : batch) got.push_back(o.RelPath);
                                    return {};
                                  });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, want);
    EXPECT_EQ(sizes, c.sizes);
  }

  // An empty tree hands over nothing at all.
  TempTree empty;
  // Flush returns at once on an empty batch, so an empty tree never calls the sink.
  int calls = 0;
  EXPECT_TRUE(ScanBatches(base::Context::Background(), empty.root(), {}, 5,
                          [&](std::span<Observation>) -> base::Status {
                            ++calls;
                            return {};
                          }));
  EXPECT_EQ(calls, 0);
}

// A sink that fails, or cancels the walk, stops it: nothing after that point
// is listed or handed over.
TEST(ScanTest, SinkStopsTheWalk) {
  TempTree t;
  // Five folders of 20 files with a batch size of 15, so batches end partway through a folder.
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 20; ++f) t.File("d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  {
    HookedReader reader;
    int calls = 0;
    base::Status st = ScanBatches(
        base::Context::Background(), t.root(), {}, 15,
        [&](std::span<Observation>) -> base::Status {
          // The second call fails after 30 files have been handed over. stat_at_calls staying at
          // 30 shows that the error leaves Visit and every enclosing Walk without visiting another
          // entry. The sink's own error is returned unwrapped.
          return ++calls == 2 ? base::Fail("plan: stop") : base::Status{};
        },
        reader);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "plan: stop");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(reader.stat_at_calls, 30);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    HookedReader reader;
    std::vector<std::string> got;
    base::Status st = ScanBatches(
        ctx, t.root(), {}, 15,
        [&, cancel = cancel](std::span<Observation> batch) -> base::Status {
          for (const Observation& o : batch) got.push_back(o.RelPath);
          // Cancelling inside the sink takes effect at the Done check that starts the next loop
          // iteration in Walk. So only the 15 files of the first batch are statted, and the cancel
          // error is returned rather than a source error.
          cancel();
          return {};
        },
        reader);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
    EXPECT_FALSE(base::Is(st.error(), kErrSourceUnavailable));
    EXPECT_EQ(got.size(), 15u);
    EXPECT_EQ(got.back(), "d0/f4");  // byte order: f0, f1, f10 to f19, f2, f3, f4
    EXPECT_EQ(reader.stat_at_calls, 15);
  }
}

TEST(ScanTest, ReportsSizeAndModificationTimeInNanoseconds) {
  TempTree t;
  t.File("sub/f.bin", 1234);
  // The first timespec sets the access time and the second the modification time. Only the latter
  // is reported: 1700000001 s and 123456789 ns give 1700000001123456789 ns.
  struct timespec times[2] = {{1700000000, 5}, {1700000001, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, t.Path("sub/f.bin").c_str(), times, 0), 0);
  auto got = Scan(base::Context::Background(), t.root(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Observation{"sub/f.bin", 1234, 1700000001123456789}));
}

TEST(ScanTest, LinksAreNeverFollowed) {
  TempTree t, outside;
  outside.File("secret.txt");
  outside.File("d/inner.txt");
  t.File("real.txt");
  // A link to a file, a link to a folder and a dangling link are all skipped, so none of the
  // outside tree is seen.
  t.Link(outside.Path("secret.txt"), "file-link");
  t.Link(outside.Path("d"), "dir-link");
  t.Link(t.Path("missing"), "dangling");
  EXPECT_EQ(ScanPaths(t.root(), {}), (std::vector<std::string>{"real.txt"}));

  // A root that is itself a link passes the root check but yields nothing.
  TempTree holder;
  holder.Link(outside.root(), "linked-root");
  // The first Stat follows the link and finds a folder, so the root check passes. The lstat then
  // sees a symlink, and the scan returns success with nothing in it.
  auto got = Scan(base::Context::Background(), holder.Path("linked-root"), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST(ScanTest, ExcludedFoldersAreNotDescended) {
  TempTree t;
  t.File("build/keep.txt");
  t.File("src/build/deep.txt");
  t.File("docs/a.md");
  t.File("docs/b.txt");
  t.File("x/docs/a.md");
  t.File("node_modules/m/index.js");
  t.File("src/main.cpp");
  t.File("src/tmp.tmp");
  EXPECT_EQ(ScanPaths(t.root(), {"build", "docs/*.md", "**/node_modules", "*.tmp"}),
            (std::vector<std::string>{"docs/b.txt", "src/main.cpp", "x/docs/a.md"}));
  // A trailing "/**" excludes the folder itself, so nothing under it is seen.
  EXPECT_EQ(ScanPaths(t.root(), {"src/**"}),
            (std::vector<std::string>{"build/keep.txt", "docs/a.md", "docs/b.txt",
                                      "node_modules/m/index.js", "x/docs/a.md"}));
}

TEST(ScanTest, IgnoreFileIsNeverReported) {
  TempTree t;
  // Matching runs on normalised names, so the pattern also excludes ".SyncIgnore" with its
  // different letter case, at every depth.
  t.File(".syncignore");
  t.File("sub/.syncignore");
  t.File("sub/deeper/.SyncIgnore");
  t.File("sub/x");
  EXPECT_EQ(ScanPaths(t.root(), {".syncignore"}), (std::vector<std::string>{"sub/x"}));
}

TEST(ScanTest, NamesAreReportedAsStoredAndMatchedNormalised) {
  TempTree t;
  // "A" followed by a combining diaeresis, stored decomposed. It is reported byte for byte as
  // stored, while Normalize turns it into the composed lower-case form. The same folding lets
  // "Thumbs.db" exclude "Thumbs.DB".
  const std::string decomposed = "A\u0308rger.txt";
  t.File(decomposed);
  t.File("Thumbs.DB");
  t.File("keep.txt");
  auto got = Scan(base::Context::Background(), t.root(), {"Thumbs.db"});
  ASSERT_TRUE(got);
  EXPECT_EQ(RelPaths(*got), (std::vector<std::string>{decomposed, "keep.txt"}));
  EXPECT_EQ(Normalize((*got)[0].RelPath), "\u00e4rger.txt");

  // A composed, lower-case pattern excludes the decomposed name.
  EXPECT_EQ(ScanPaths(t.root(), {"\u00e4rger.txt"}),
            (std::vector<std::string>{"Thumbs.DB", "keep.txt"}));
}

TEST(ScanTest, SpecialFilesAreNotReported) {
  TempTree t;
  t.File("a.txt");
  // A named pipe is not a regular file, so the walker skips it without opening it, and the scan
  // does not block on it.
  ASSERT_EQ(mkfifo(t.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ScanPaths(t.root(), {}), (std::vector<std::string>{"a.txt"}));
}

TEST(ScanTest, UnreadableSubfolderIsSkippedSilently) {
  TempTree t;
  t.File("a.txt");
  t.File("locked/hidden.txt");
  t.File("locked/deep/more.txt");
  t.File("broken/gone.txt");
  t.File("m/n.txt");
  t.File("z.txt");
  HookedReader reader;
  // One folder fails to open and another fails to list. Both subtrees are left out silently, later
  // siblings such as m/n.txt and z.txt are still visited, and the scan succeeds.
  reader.open_dir = [](const char* name) { return std::string(name) == "locked" ? EACCES : 0; };
  reader.read_dir = [](const std::string& dir) { return dir == "broken" ? EIO : 0; };
  EXPECT_EQ(ScanPaths(t.root(), {}, reader),
            (std::vector<std::string>{"a.txt", "m/n.txt", "z.txt"}));
}

TEST(ScanTest, FileWithUnreadableInformationIsSkipped) {
  TempTree t;
  t.File("a.txt");
  t.File("b.txt");
  t.File("c.txt");
  HookedReader reader;
  // Failing StatAt drops only b.txt. The entries around it are still visited.
  reader.stat_at = [](const char* name) { return std::string(name) == "b.txt" ? EIO : 0; };
  EXPECT_EQ(ScanPaths(t.root(), {}, reader), (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST(ScanTest, EntriesWithoutTypeInTheListingAreClassifiedByTheirInformation) {
  TempTree t, outside;
  outside.File("o.txt");
  t.File("d/f.txt", 7);
  t.File("g.txt");
  t.Link(outside.root(), "link");
  t.Dir("skip");
  t.File("skip/s.txt");
  HookedReader reader;
  reader.hide_types = true;
  // With no types in the listing, StatAt classifies every entry. "d" is descended, "link" is seen
  // as a symlink and skipped, and "skip" is excluded by its pattern only after it has been
  // classified as a folder.
  EXPECT_EQ(ScanPaths(t.root(), {"skip"}, reader), (std::vector<std::string>{"d/f.txt", "g.txt"}));
}

TEST(ScanTest, RootFailuresWrapSourceUnavailable) {
  TempTree t;
  t.File("file.txt");

  const std::string missing = t.Path("missing");
  auto got = Scan(base::Context::Background(), missing, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrSourceUnavailable));
  // Each root failure message is the sentinel text, then ": ", then the detail. The missing path
  // fails at the first, link-following stat.
  EXPECT_EQ(got.error().Message(),
            "scanner: source unavailable: stat " + missing + ": No such file or directory");

  got = Scan(base::Context::Background(), t.Path("file.txt"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrSourceUnavailable));
  EXPECT_EQ(got.error().Message(),
            "scanner: source unavailable: " + t.Path("file.txt") + " is not a directory");

  HookedReader cannot_open;
  // This compares against the full root path because that is the name OpenDir receives for the
  // root.
  cannot_open.open_dir = [&](const char* name) { return name == t.root() ? EACCES : 0; };
  got = Scan(base::Context::Background(), t.root(), {}, cannot_open);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrSourceUnavailable));
  EXPECT_EQ(got.error().Message(),
            "scanner: source unavailable: open " + t.root() + ": Permission denied");

  HookedReader cannot_list;
  cannot_list.read_dir = [&](const std::string& dir) { return dir == t.root() ? EIO : 0; };
  got = Scan(base::Context::Background(), t.root(), {}, cannot_list);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrSourceUnavailable));
  EXPECT_EQ(got.error().Message(),
            "scanner: source unavailable: readdirent " + t.root() + ": Input/output error");
}

TEST(ScanTest, CancelledContextStopsBeforeTheNextEntry) {
  TempTree t;
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 20; ++f) t.File("d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  HookedReader reader;
  reader.stat_at = [&, cancel = cancel](const char*) {
    // The hook runs after the counter is bumped, so the 10th file's StatAt triggers the cancel and
    // that file still completes. The count stays at 10, and the unfinished batch is dropped with
    // the error.
    if (reader.stat_at_calls == 10) cancel();
    return 0;
  };
  auto got = Scan(ctx, t.root(), {}, reader);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
  EXPECT_FALSE(base::Is(got.error(), kErrSourceUnavailable));
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_EQ(reader.stat_at_calls, 10);  // the entry after the cancel was not visited

  // Already cancelled: nothing is visited at all.
  HookedReader untouched;
  // ScanBatches checks the context after the first Stat but before the lstat and any StatAt, so an
  // already cancelled context visits nothing.
  got = Scan(ctx, t.root(), {}, untouched);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
  EXPECT_EQ(untouched.stat_at_calls, 0);
}

TEST(ScanTest, ExpiredDeadlineIsReturnedUnchanged) {
  TempTree t;
  t.File("a.txt");
  // A zero timeout has already passed when the walk checks the context, so the deadline error is
  // returned unchanged.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(0));
  auto got = Scan(ctx, t.root(), {});
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded));
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
}

TEST(ScanTest, ConcurrentScansAgree) {
  TempTree t;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 30; ++f) {
      t.File("d" + std::to_string(d) + "/F" + std::to_string(f) + (f % 5 == 0 ? ".tmp" : ".txt"));
    }
  }
  // Each folder has 30 files, 6 of them .tmp, leaving 24 .txt. That gives 8 × 24 = 192, minus 24
  // for d3, minus 8 per folder for F11 to F19 without F15 in d5 and d6, which is 176. The
  // upper-case "F" names match "f1?" only because matching folds case.
  const std::vector<std::string> patterns = {"*.tmp", "d3/**", "{d5,d6}/f1?.txt"};
  auto want = Scan(base::Context::Background(), t.root(), patterns);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 8u * 24 - 24 - 2 * 8);  // d3 and f11-f19 but f15 in d5, d6

  std::vector<std::vector<Observation>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Four threads each scan five times and keep their last successful result. Every result must
    // equal the single-threaded scan, since each call builds its own matcher and walker.
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        auto r = Scan(base::Context::Background(), t.root(), patterns);
        if (r) g = std::move(*r);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, *want);
}

}  // namespace
}  // namespace tarvel::scanner
