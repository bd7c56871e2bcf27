/*
 * Tests RegularFile and StatEntry on real entries. Regular files are read in small chunks, rewound
 * and described. FIFOs, links, directories, missing paths and device nodes must fail with an exact
 * message and payload. Every open goes through OpenWithinBound, so one that waits on a FIFO fails
 * the test instead of hanging it.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "testutil/temp_dir.h"

namespace tarvel::platform {
namespace {

// Generous: only a blocking open would ever take this long.
constexpr auto kOpenBound = std::chrono::seconds(30);

// Opens `path` on another thread so that an open that blocks fails the test
// instead of hanging it; a writer then releases the stuck reader.
base::Result<RegularFile> OpenWithinBound(const std::string& path) {
  auto opening = std::async(std::launch::async, [path] { return RegularFile::Open(path); });
  if (opening.wait_for(kOpenBound) != std::future_status::ready) {
    ADD_FAILURE() << "RegularFile::Open(" << path << ") did not return within "
                  << kOpenBound.count() << " s";
    // A non-blocking write-only open of a FIFO fails when no reader is waiting, so this succeeds
    // only if the open really is stuck. The descriptor is closed at once.
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // get waits without a bound and returns once the released open finishes.
  return opening.get();
}

std::string ReadAll(RegularFile& file) {
  std::string out;
  // Four bytes make the 11 bytes of "hello world" take reads of 4, 4 and 3, then a read of 0, so
  // repeated reads are exercised.
  char buffer[4];
  for (;;) {
    auto n = file.Read(buffer);
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(RegularFileTest, ARegularFileIsReadRewoundAndDescribed) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a.txt");
  testutil::WriteFile(path, "hello world");
  auto file = OpenWithinBound(path);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(ReadAll(*file), "hello world");
  // A second full read after Rewind shows the position went back to the first byte.
  ASSERT_TRUE(file->Rewind());
  EXPECT_EQ(ReadAll(*file), "hello world");

  auto info = file->Info();
  ASSERT_TRUE(info) << info.error().Message();
  auto at_path = StatEntry(path);
  ASSERT_TRUE(at_path) << at_path.error().Message();
  EXPECT_EQ(info->Size, 11);
  // The descriptor's fstat and the path's lstat agree on time and identity because the path names
  // the file itself, not a link.
  EXPECT_EQ(info->ModifiedNS, at_path->ModifiedNS);
  EXPECT_TRUE(info->SameFile(*at_path));
  EXPECT_EQ(file->path(), path);
}

TEST(RegularFileTest, EverythingElseIsRefusedSayingWhatItIs) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("target.txt"), "secret");
  ASSERT_EQ(::mkfifo(dir.Join("target.fifo").c_str(), 0600), 0) << strerror(errno);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string what;  // "" for a missing file
  };
  // Links are refused as links whatever they point to: a file, a FIFO or nothing. The lstat and
  // O_NOFOLLOW both look at the entry itself.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"link-to-file",
       [&](const std::string& p) { std::filesystem::create_symlink(dir.Join("target.txt"), p); },
       "a symbolic link"},
      {"link-to-fifo",
       [&](const std::string& p) { std::filesystem::create_symlink(dir.Join("target.fifo"), p); },
       "a symbolic link"},
      {"dangling-link",
       [&](const std::string& p) { std::filesystem::create_symlink(dir.Join("none"), p); },
       "a symbolic link"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "a directory"},
      {"missing", [](const std::string&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    c.make(path);
    auto file = OpenWithinBound(path);
    ASSERT_FALSE(file);
    const base::Error& err = file.error();
    if (c.what.empty()) {
      // A missing path fails in the first lstat with ENOENT, so the error carries FileError and
      // not the not-regular sentinel.
      EXPECT_TRUE(IsNotExist(err));
      EXPECT_FALSE(base::Is(err, kErrNotRegularFile));
      EXPECT_EQ(err.Message(), "open " + path + ": No such file or directory");
      continue;
    }
    EXPECT_FALSE(IsNotExist(err));
    EXPECT_TRUE(base::Is(err, kErrNotRegularFile));
    // The message nests three parts: "open <path>", the sentinel's "not a regular file", and "is
    // <what>".
    EXPECT_EQ(err.Message(), "open " + path + ": not a regular file: is " + c.what);
    const NotRegularFile* other = base::As<NotRegularFile>(err);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->what, c.what);
  }
}

// A device node is refused from its directory entry, before any open.
TEST(RegularFileTest, ADeviceNodeIsRefused) {
  testutil::TempDir dir;
  const std::string path = dir.Join("null");
  // The numbers of /dev/null: harmless even if it were opened.
  if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod of a character device is not permitted here: " << strerror(errno);
  }
  auto file = OpenWithinBound(path);
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::Is(file.error(), kErrNotRegularFile));
  EXPECT_EQ(file.error().Message(), "open " + path + ": not a regular file: is a device");
}

TEST(RegularFileTest, StatEntryDescribesALinkItself) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("target.txt"), "twelve bytes");
  std::filesystem::create_symlink("target.txt", dir.Join("link"));
  auto link = StatEntry(dir.Join("link"));
  ASSERT_TRUE(link) << link.error().Message();
  auto target = StatEntry(dir.Join("target.txt"));
  ASSERT_TRUE(target) << target.error().Message();
  // lstat describes the link itself, which is a separate inode from its target.
  EXPECT_FALSE(link->SameFile(*target));
  // A symbolic link's size is the length of its target text: 10 bytes for "target.txt".
  EXPECT_EQ(link->Size, static_cast<int64_t>(std::string("target.txt").size()));
  auto missing = StatEntry(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "stat " + dir.Join("none") + ": No such file or directory");
}

}  // namespace
}  // namespace tarvel::platform
