/*
 * Exercises LocalFaults with a fake clock, a capture of the log, and a callback that records each
 * fault change. The tests trace how repeats are throttled by time, how keys are kept apart, when a
 * fault starts and ends, and how upload failures are logged.
 */
#include "syncengine/local_faults.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "applog/applog.h"
#include "storage/database.h"

namespace tarvel::syncengine {
namespace {

using namespace std::chrono_literals;

// An error with an SQLITE_FULL payload; the tests expect it to become the fault text "local
// database: database or disk is full".
base::Error DiskFull() {
  return base::Error::WithPayload(storage::SqliteError{SQLITE_FULL, SQLITE_FULL},
                                  "database or disk is full");
}

class LocalFaultsTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1'750'000'000))};
  std::vector<std::optional<std::string>> changes_;
  // Mapping 7 shows up as mapping=7 in every captured line.
  LocalFaults faults_{7, clock_,
                      [this](const std::optional<std::string>& f) { changes_.push_back(f); }};
};

TEST_F(LocalFaultsTest, ARepeatedFailureIsLoggedAtItsStartOnceAMinuteAndWhenItClears) {
  applog::CaptureForTest capture;
  // Failures at 0 s to 49.5 s: the first is logged with failures=1, and the other 99 fall within
  // the minute after it.
  for (int i = 0; i < 100; ++i) {
    faults_.WriteFailed("syncengine: enqueue upload", DiskFull());
    clock_.Advance(500ms);  // 100 failures over 50 s
  }
  // At 60 s the 101st failure is logged with failures=101, since exactly a minute has passed; the
  // 102nd at the same time is not.
  clock_.Advance(10s);
  faults_.WriteFailed("syncengine: enqueue upload", DiskFull());
  faults_.WriteFailed("syncengine: enqueue upload", DiskFull());
  EXPECT_EQ(faults_.Current(), "local database: database or disk is full");

  // Writes working in between failures do not end the fault.
  clock_.Advance(4s);
  // At 4 s after the last failure, under kFaultSettle, this success leaves the fault and the
  // counts in place.
  faults_.WriteSucceeded();
  EXPECT_EQ(faults_.Current(), "local database: database or disk is full");
  clock_.Advance(1s);
  // At 5 s the first success clears the fault and logs failures=102. The second finds any_ false
  // and does nothing.
  faults_.WriteSucceeded();
  faults_.WriteSucceeded();
  EXPECT_EQ(faults_.Current(), std::nullopt);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"syncengine: enqueue upload\" mapping=7 failures=1 "
                          "error=\"database or disk is full\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=\"syncengine: enqueue upload\" mapping=7 failures=101 "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("level=INFO msg=\"syncengine: failure cleared\" mapping=7 "
                          "failure=\"syncengine: enqueue upload\" failures=102"),
            std::string::npos)
      << lines[2];
  // The callback ran twice: once when the fault started, once when it ended.
  EXPECT_EQ(changes_, (std::vector<std::optional<std::string>>{
                          "local database: database or disk is full", std::nullopt}));
}

// Three keys: two kinds sharing one error, and one kind with two errors. Each key is logged only
// at its first failure within these five rounds.
TEST_F(LocalFaultsTest, EachKindOfFailureIsCountedOnItsOwn) {
  applog::CaptureForTest capture;
  for (int i = 0; i < 5; ++i) {
    faults_.WriteFailed("syncengine: insert manifest row", DiskFull());
    faults_.WriteFailed("uploader: mark manifest synced", DiskFull());
    faults_.WriteFailed("uploader: mark manifest synced",
                        base::Error::WithPayload(storage::SqliteError{SQLITE_BUSY, SQLITE_BUSY},
                                                 "database is locked"));
  }
  EXPECT_EQ(capture.Lines().size(), 3u);
  // The first fault is the one shown, whatever follows.
  EXPECT_EQ(faults_.Current(), "local database: database or disk is full");
  // Later failures while the fault is set call nothing, whatever their error.
  EXPECT_EQ(changes_.size(), 1u);
}

// Per the assertions, an error without an SQLite payload sets no fault but is still counted and
// logged.
TEST_F(LocalFaultsTest, AFailureThatIsNotTheDatabasesShowsNothingButIsLoggedQuietlyToo) {
  applog::CaptureForTest capture;
  for (int i = 0; i < 3; ++i) {
    faults_.WriteFailed("syncengine: mark queued", base::Error("row vanished"));
  }
  EXPECT_EQ(faults_.Current(), std::nullopt);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(capture.Lines().size(), 1u);
  // Exactly kFaultSettle counts as settled. The success logs the cleared line with failures=3 and,
  // with no fault set, skips the callback.
  clock_.Advance(kFaultSettle);
  faults_.WriteSucceeded();
  EXPECT_TRUE(changes_.empty());
  ASSERT_EQ(capture.Lines().size(), 2u);
  EXPECT_NE(capture.Lines()[1].find("failures=3"), std::string::npos) << capture.Lines()[1];
}

TEST_F(LocalFaultsTest, FailedUploadsAreLoggedOncePerFileAndErrorThenOnceAMinute) {
  applog::CaptureForTest capture;
  queue::Job refused{.MappingID = 7, .RelativePath = "Scans/setup.exe"};
  // AttemptCount 2 is logged as attempt=3, and refused's default 0 as attempt=1.
  queue::Job busy{.MappingID = 7, .RelativePath = "Notes/a b.txt", .AttemptCount = 2};
  // Rounds at 0 s to 29 s: each file and error key is logged only at its first failure.
  for (int i = 0; i < 30; ++i) {
    faults_.UploadFailed(refused, "ERR_FILE_TYPE_NOT_SUPPORTED", "files ending in .exe", false);
    faults_.UploadFailed(busy, "", "upload: HTTP 503", true);
    clock_.Advance(1s);
  }
  // At 60 s busy's 31st failure is logged. The new key's sweep keeps refused, whose last failure
  // at 29 s is only 31 s old.
  clock_.Advance(30s);  // a minute since the first lines
  faults_.UploadFailed(busy, "", "upload: HTTP 503", true);
  // The same file with another error is a line of its own.
  faults_.UploadFailed(busy, "", "upload: connection refused", true);

  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  const char* want[] = {
      "level=WARN msg=\"upload refused\" mapping=7 path=Scans/setup.exe "
      "code=ERR_FILE_TYPE_NOT_SUPPORTED attempt=1 failures=1 error=\"files ending in .exe\"",
      "level=WARN msg=\"upload failed, will retry\" mapping=7 path=\"Notes/a b.txt\" code=\"\" "
      "attempt=3 failures=1 error=\"upload: HTTP 503\"",
      "level=WARN msg=\"upload failed, will retry\" mapping=7 path=\"Notes/a b.txt\" code=\"\" "
      "attempt=3 failures=31 error=\"upload: HTTP 503\"",
      "level=WARN msg=\"upload failed, will retry\" mapping=7 path=\"Notes/a b.txt\" code=\"\" "
      "attempt=3 failures=1 error=\"upload: connection refused\"",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  }
  // Upload failures are not the database's: no fault is shown.
  EXPECT_EQ(faults_.Current(), std::nullopt);
  EXPECT_TRUE(changes_.empty());
}

}  // namespace
}  // namespace tarvel::syncengine
