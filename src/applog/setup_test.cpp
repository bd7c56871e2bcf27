/*
 * Runs Setup against real temporary directories and checks the file location, permissions,
 * appending, start-up rotation at the size threshold, failures that leave records on standard
 * error, and how Closer returns the destination. StderrToFile redirects descriptor 2 so that
 * fallback records can be read back from a file. Each Closer is closed or destroyed before its
 * test ends, so the shared destination is standard error again for the next test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "applog/applog.h"
#include "applog/test_util.h"
#include "base/clock.h"
#include "base/timefmt.h"

namespace tarvel::applog {
namespace {

using testutil::ReadFile;
using testutil::SplitLines;
using testutil::StderrToFile;
using testutil::TempDir;

// Equals 5 * 1024 * 1024, the rotation threshold that Setup uses.
constexpr off_t kLimit = 5'242'880;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  return st.st_mode & 07777;
}

void WriteFileOfSize(const std::string& path, off_t size, const std::string& head) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // ftruncate pads with zero bytes after `head` up to `size`, so the file starts with `head` and
  // still has the exact length required.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  // -1 marks a missing file, which keeps it distinct from an empty one.
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

TEST(SetupTest, WritesRealRecordsToTheLogFile) {
  TempDir dir;
  // Cut to milliseconds because the stamp is truncated to milliseconds; an uncut start time could
  // fall after the stamp.
  auto before = std::chrono::time_point_cast<std::chrono::milliseconds>(base::SystemClock().Now());
  {
    auto closer = applog::Setup(dir.path());
    ASSERT_TRUE(closer.has_value()) << closer.error().Message();
    Warn("syncengine: mark missing", {{"mapping", "01J0ABCDEF"},
                                      {"path", "/home/user/Documents/report.pdf"},
                                      {"error", base::Error("database is locked")},
                                      {"count", 3}});
    Info("upload: done", {{"path", "/home/user/My Documents/a=b \"c\".txt"}, {"raw", "bad\xff"}});
  }  // the closer's destructor closes the file
  auto after = base::SystemClock().Now();

  EXPECT_EQ(LogPath(dir.path()), dir.path() + "/logs/agent.log");
  auto lines = SplitLines(ReadFile(LogPath(dir.path())));
  ASSERT_EQ(lines.size(), 2u);

  // time=<local RFC 3339 with milliseconds> and the rest in caller order.
  const std::string& first = lines[0];
  ASSERT_TRUE(first.starts_with("time="));
  size_t space = first.find(' ');
  std::string stamp = first.substr(5, space - 5);
  auto t = base::ParseRFC3339(stamp);
  ASSERT_TRUE(t.has_value()) << stamp;
  // Parsing and re-formatting must reproduce the same text, so the stamp is local time with
  // exactly three fractional digits.
  EXPECT_EQ(stamp, base::FormatLocalMillis(*t));
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
  EXPECT_EQ(first.substr(space),
            " level=WARN msg=\"syncengine: mark missing\" mapping=01J0ABCDEF "
            "path=/home/user/Documents/report.pdf error=\"database is locked\" count=3");
  // The path is quoted because of its space, '=' and quotes, and those quotes are escaped. The
  // invalid byte in raw is written as \xff.
  EXPECT_TRUE(lines[1].ends_with(
      R"( level=INFO msg="upload: done" path="/home/user/My Documents/a=b \"c\".txt" raw="bad\xff")"))
      << lines[1];
}

TEST(SetupTest, CreatesOwnerOnlyDirectoryAndFile) {
  TempDir dir;
  auto closer = applog::Setup(dir.path());
  ASSERT_TRUE(closer.has_value()) << closer.error().Message();
  EXPECT_EQ(ModeOf(dir.path() + "/logs"), 0700u);
  EXPECT_EQ(ModeOf(LogPath(dir.path())), 0600u);
}

TEST(SetupTest, NarrowsAnExistingLogToTheOwner) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/logs").c_str(), 0700), 0);
  std::ofstream(LogPath(dir.path())) << "earlier line\n";
  ASSERT_EQ(chmod(LogPath(dir.path()).c_str(), 0644), 0);
  auto closer = applog::Setup(dir.path());
  ASSERT_TRUE(closer.has_value()) << closer.error().Message();
  EXPECT_EQ(ModeOf(LogPath(dir.path())), 0600u);
  // Narrowing the mode must leave the earlier content untouched.
  EXPECT_EQ(ReadFile(LogPath(dir.path())), "earlier line\n");
}

TEST(SetupTest, AppendsToAnExistingLog) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/logs").c_str(), 0700), 0);
  std::ofstream(LogPath(dir.path())) << "earlier line\n";
  {
    auto closer = applog::Setup(dir.path());
    ASSERT_TRUE(closer.has_value()) << closer.error().Message();
    Info("later");
  }
  auto lines = SplitLines(ReadFile(LogPath(dir.path())));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with(" level=INFO msg=later")) << lines[1];
}

TEST(SetupTest, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    const char* name;
    off_t size;
    bool rotated;
  };
  const Case cases[] = {
      {"exactly the limit stays", kLimit, false},
      {"one byte more rotates", kLimit + 1, true},
      {"small log stays", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string log = LogPath(dir.path());
    ASSERT_EQ(mkdir((dir.path() + "/logs").c_str(), 0700), 0);
    WriteFileOfSize(log, c.size, "current generation\n");
    std::ofstream(log + ".1") << "previous generation\n";
    {
      auto closer = applog::Setup(dir.path());
      ASSERT_TRUE(closer.has_value()) << closer.error().Message();
      Info("after start");
    }
    std::string record_tail = " level=INFO msg=\"after start\"\n";
    if (c.rotated) {
      // The old .1 is replaced by the current log; the new log starts empty.
      EXPECT_EQ(SizeOf(log + ".1"), c.size);
      EXPECT_TRUE(ReadFile(log + ".1").starts_with("current generation\n"));
      std::string fresh = ReadFile(log);
      EXPECT_TRUE(fresh.starts_with("time=")) << fresh;
      EXPECT_TRUE(fresh.ends_with(record_tail)) << fresh;
      EXPECT_EQ(SplitLines(fresh).size(), 1u);
    } else {
      EXPECT_EQ(ReadFile(log + ".1"), "previous generation\n");
      // Without rotation, the record is appended after the existing bytes.
      EXPECT_GT(SizeOf(log), c.size);
      EXPECT_TRUE(ReadFile(log).ends_with(record_tail));
    }
    // Never more than one older generation.
    EXPECT_FALSE(std::filesystem::exists(log + ".2"));
  }
}

TEST(SetupTest, RotationFailureIsIgnored) {
  TempDir dir;
  std::string log = LogPath(dir.path());
  ASSERT_EQ(mkdir((dir.path() + "/logs").c_str(), 0700), 0);
  WriteFileOfSize(log, kLimit + 10, "big\n");
  // A non-empty directory named agent.log.1 makes the rename fail.
  ASSERT_EQ(mkdir((log + ".1").c_str(), 0700), 0);
  std::ofstream(log + ".1/keep") << "x";
  {
    auto closer = applog::Setup(dir.path());
    ASSERT_TRUE(closer.has_value()) << closer.error().Message();
    Info("appended anyway");
  }
  EXPECT_GT(SizeOf(log), kLimit + 10);
  EXPECT_TRUE(ReadFile(log).ends_with(" level=INFO msg=\"appended anyway\"\n"));
}

TEST(SetupTest, FailsWhenLogsDirectoryCannotBeCreatedAndKeepsStderr) {
  TempDir dir;
  std::string not_a_dir = dir.path() + "/data";
  // A regular file where the data directory should be makes creating logs beneath it fail.
  std::ofstream(not_a_dir) << "a file where the data directory should be";
  std::string err_path = dir.path() + "/stderr.txt";
  {
    StderrToFile redirect(err_path);
    auto closer = applog::Setup(not_a_dir);
    ASSERT_FALSE(closer.has_value());
    EXPECT_EQ(closer.error().Message(), "mkdir " + not_a_dir + ": Not a directory");
    // No file was installed, so the record goes to descriptor 2, which the redirect sends to
    // err_path.
    Warn("still logging", {{"where", "stderr"}});
  }
  std::string err = ReadFile(err_path);
  EXPECT_TRUE(err.starts_with("time=")) << err;
  EXPECT_TRUE(err.ends_with(" level=WARN msg=\"still logging\" where=stderr\n")) << err;
}

TEST(SetupTest, FailsWhenLogFileCannotBeOpened) {
  TempDir dir;
  std::string log = LogPath(dir.path());
  // A directory in the log file's place lets the earlier steps succeed and makes only the open
  // fail, as the expected message shows.
  ASSERT_TRUE(std::filesystem::create_directories(log));  // a directory in the file's place
  std::string err_path = dir.path() + "/stderr.txt";
  {
    StderrToFile redirect(err_path);
    auto closer = applog::Setup(dir.path());
    ASSERT_FALSE(closer.has_value());
    EXPECT_EQ(closer.error().Message(), "open " + log + ": Is a directory");
    Info("on stderr");
  }
  EXPECT_TRUE(ReadFile(err_path).ends_with(" level=INFO msg=\"on stderr\"\n"));
}

TEST(SetupTest, CloseSendsRecordsBackToStderrAndIsIdempotent) {
  TempDir dir;
  std::string err_path = dir.path() + "/stderr.txt";
  StderrToFile redirect(err_path);
  auto closer = applog::Setup(dir.path());
  ASSERT_TRUE(closer.has_value()) << closer.error().Message();
  Info("to file");
  closer->Close();
  // The second Close finds the descriptor already at -1 and does nothing.
  closer->Close();
  Info("to stderr");
  auto file_lines = SplitLines(ReadFile(LogPath(dir.path())));
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_TRUE(file_lines[0].ends_with(" msg=\"to file\""));
  auto err_lines = SplitLines(ReadFile(err_path));
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_TRUE(err_lines[0].ends_with(" msg=\"to stderr\""));
}

TEST(SetupTest, ClosingAnOlderFileKeepsTheNewerDestination) {
  TempDir first_dir, second_dir;
  auto first = applog::Setup(first_dir.path());
  ASSERT_TRUE(first.has_value());
  auto second = applog::Setup(second_dir.path());
  ASSERT_TRUE(second.has_value());
  // first's descriptor is no longer the destination, so closing it leaves second's file in use;
  // first's file receives nothing.
  first->Close();
  Info("goes to second");
  second->Close();
  EXPECT_EQ(ReadFile(LogPath(first_dir.path())), "");
  EXPECT_TRUE(ReadFile(LogPath(second_dir.path())).ends_with(" msg=\"goes to second\"\n"));
}

}  // namespace
}  // namespace tarvel::applog
