/*
 * Exercises the logger through its public calls. Capture mode checks level filtering and Print,
 * and a real log file written by eight threads checks that records stay whole.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "applog/applog.h"
#include "applog/test_util.h"

namespace tarvel::applog {
namespace {

using testutil::ReadFile;
using testutil::SplitLines;
using testutil::TempDir;

// time=... prefix of a real record: local time, exactly three fractional
// digits, "Z" or a numeric offset.
const char kTimePrefix[] = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d) )";

TEST(LoggerTest, DropsDebugAndKeepsOtherLevels) {
  CaptureForTest capture;
  Debug("debug: hidden", {{"k", 1}});
  Info("info: shown");
  Warn("warn: shown");
  Error("error: shown");
  auto lines = capture.Lines();
  // Debug is below the threshold, so only three of the four calls produce lines.
  ASSERT_EQ(lines.size(), 3u);
  // Only the first line is matched in full, including the time prefix; the others are checked by
  // their tails.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(std::string(kTimePrefix) + R"(level=INFO msg="info: shown")")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"( level=WARN msg="warn: shown")")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"( level=ERROR msg="error: shown")")) << lines[2];
}

TEST(LoggerTest, PrintedLinesBecomeInfoRecords) {
  CaptureForTest capture;
  Print("bootstrap: open database: disk I/O error\n");
  Print("no newline");
  // This is one call and one record: its inner newline is escaped, so the capture still holds
  // exactly three lines.
  Print("two\nlines\n");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(R"( level=INFO msg="bootstrap: open database: disk I/O error")"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"( level=INFO msg="no newline")")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"( level=INFO msg="two\nlines")")) << lines[2];
}

TEST(LoggerTest, ConcurrentRecordsStayWholeLines) {
  TempDir dir;
  // Records go to the file only between Setup and Close. The file is read after Close has sent the
  // destination back to standard error.
  auto closer = applog::Setup(dir.path());
  ASSERT_TRUE(closer.has_value()) << closer.error().Message();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  // Long values make torn writes visible if records were not written whole.
  const std::string padding(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Info("test: record", {{"thread", t}, {"i", i}, {"pad", padding}});
      }
    });
  }
  for (auto& th : threads) th.join();
  closer->Close();

  auto lines = SplitLines(ReadFile(LogPath(dir.path())));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::regex record(std::string(kTimePrefix) +
                    R"(level=INFO msg="test: record" thread=(\d+) i=(\d+) pad=x{300})");
  // Each (thread, i) pair is unique, so 3200 distinct pairs across 3200 matching lines show that
  // no record was lost, duplicated or merged.
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tarvel::applog
