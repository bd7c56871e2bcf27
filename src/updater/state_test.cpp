/*
 * Tests the state file's exact byte format, its round trip through LoadState, the fallback to an
 * empty state on bad input, the atomic save, and the timing rules for skipping checks and blocking
 * versions. The fixture pins the local zone to one at +07:00, because saved times are written in
 * local time. Each test also gets a fresh temporary directory for the state file.
 */
#include "updater/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "base/timefmt.h"
#include "testutil/temp_dir.h"

namespace tarvel::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so every literal passed here must be valid RFC 3339.
base::TimePoint At(const char* text) { return *base::ParseRFC3339(text); }

// The state file's times are local; these tests pin the zone.
class StateTest : public ::testing::Test {
 protected:
  // The previous TZ value is kept so TearDown can restore it, or unset it if there was none. tzset
  // makes the C library reread the variable.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "Asia/Bangkok", 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string Path() const { return dir_.Join(kStateFile); }

  testutil::TempDir dir_;
  std::optional<std::string> old_tz_;
};

TEST_F(StateTest, SavesTheExactFormatAndLoadsItBack) {
  State state;
  state.LastCheckAt = At("2026-12-15T03:04:05.25Z");
  state.PendingVersion = "0.2.0";
  state.RecordFailure("0.10.0", At("2026-12-15T01:00:00Z"));
  // This nanosecond time is overwritten by the next failure, so only the later whole-second time
  // reaches the file.
  state.RecordFailure("0.1.9", At("2026-12-15T02:00:00.123456789Z"));
  state.RecordFailure("0.1.9", At("2026-12-15T02:30:00Z"));
  // The save comes one to three hours after the failures, so pruning, which drops only entries a
  // day old or more, keeps both.
  ASSERT_TRUE(state.Save(Path(), At("2026-12-15T04:00:00Z")).has_value());

  // Each UTC time appears shifted by seven hours. The .25 fraction stays while zero fractions
  // vanish, and "0.1.9" sorts before "0.10.0" as strings.
  EXPECT_EQ(testutil::ReadFile(Path()),
            "{\n"
            "  \"last_check_at\": \"2026-12-15T10:04:05.25+07:00\",\n"
            "  \"pending_version\": \"0.2.0\",\n"
            "  \"failures\": {\n"
            "    \"0.1.9\": {\n"
            "      \"count\": 2,\n"
            "      \"last_fail_at\": \"2026-12-15T09:30:00+07:00\"\n"
            "    },\n"
            "    \"0.10.0\": {\n"
            "      \"count\": 1,\n"
            "      \"last_fail_at\": \"2026-12-15T08:00:00+07:00\"\n"
            "    }\n"
            "  }\n"
            "}");
  State loaded = LoadState(Path());
  EXPECT_EQ(loaded.LastCheckAt, state.LastCheckAt);
  EXPECT_EQ(loaded.PendingVersion, "0.2.0");
  ASSERT_EQ(loaded.Failures.size(), 2u);
  EXPECT_EQ(loaded.Failures["0.1.9"].Count, 2);
  EXPECT_EQ(loaded.Failures["0.1.9"].LastFailAt, At("2026-12-15T02:30:00Z"));
  // Nothing left behind but the file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(StateTest, AnEmptyStateWritesEveryKey) {
  ASSERT_TRUE(State().Save(Path(), At("2026-12-15T04:00:00Z")).has_value());
  // Absent values still write all three keys, with the zero-time text standing for the missing
  // check time.
  EXPECT_EQ(testutil::ReadFile(Path()),
            "{\n"
            "  \"last_check_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"pending_version\": \"\",\n"
            "  \"failures\": {}\n"
            "}");
  State loaded = LoadState(Path());
  EXPECT_FALSE(loaded.LastCheckAt.has_value());
  EXPECT_TRUE(loaded.Failures.empty());
}

TEST_F(StateTest, MissingOrBrokenFilesLoadAsEmpty) {
  EXPECT_FALSE(LoadState(Path()).LastCheckAt.has_value());
  // Each input is invalid JSON, a non-object, or an object with one wrongly typed field. Several
  // also carry a valid pending_version that must not survive.
  for (const char* text :
       {"", "{", "[]", "null", R"({"last_check_at": "soon"})", R"({"pending_version": 3})",
        R"({"pending_version": "0.2.0", "failures": {"0.2.0": {"count": "x"}}})",
        R"({"pending_version": "0.2.0", "failures": []})"}) {
    testutil::WriteFile(Path(), text);
    State state = LoadState(Path());
    // Nothing of a partial decoding survives.
    EXPECT_TRUE(state.PendingVersion.empty()) << text;
    EXPECT_TRUE(state.Failures.empty()) << text;
    EXPECT_FALSE(state.LastCheckAt.has_value()) << text;
  }
  // Too deep to walk safely: refused whole, though it would decode.
  testutil::WriteFile(Path(), R"({"pending_version": "0.2.0", "x": )" + std::string(100'000, '[') +
                                  std::string(100'000, ']') + "}");
  // The 100,000 nested brackets trip the depth check before parsing, so even the valid
  // pending_version is lost.
  EXPECT_TRUE(LoadState(Path()).PendingVersion.empty());
  // An explicit null for failures is treated like an absent key, not as a type error.
  testutil::WriteFile(Path(), R"({"pending_version": "0.2.0", "failures": null})");
  State state = LoadState(Path());
  EXPECT_EQ(state.PendingVersion, "0.2.0");
  EXPECT_TRUE(state.Failures.empty());
}

TEST_F(StateTest, AFailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(State().Save(Path(), At("2026-12-15T04:00:00Z")).has_value());
  const std::string before = testutil::ReadFile(Path());
  // The rename cannot replace a directory.
  State state;
  state.PendingVersion = "0.2.0";
  // A non-empty directory at the target lets the temporary file be written but makes the rename
  // fail, which exercises the cleanup path.
  const std::string blocked = dir_.Join("blocked");
  fs::create_directories(fs::path(blocked) / "inside");
  base::Status saved = state.Save(blocked, At("2026-12-15T04:00:00Z"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(fs::is_directory(blocked));
  // The first file is unchanged byte for byte. Afterwards the directory holds only that file and
  // blocked, so a count of 2 shows the temporary file was removed.
  EXPECT_EQ(testutil::ReadFile(Path()), before);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
  // A folder that does not exist: the temporary file cannot be made.
  EXPECT_FALSE(state.Save(dir_.Join("missing/update-state.json"), At("2026-12-15T04:00:00Z")));
}

TEST_F(StateTest, CheckIntervalIsFourHours) {
  const base::TimePoint now = At("2026-12-15T12:00:00Z");
  // Just under four hours skips, exactly four no longer does, and one hour in the future skips.
  struct Case {
    std::optional<base::TimePoint> last;
    bool skip;
  } cases[] = {
      {std::nullopt, false}, {now - 3h - 59min, true}, {now - 4h, false},
      {now - 5h, false},     {now + 1h, true},  // the clock was set back
  };
  for (const Case& c : cases) {
    State state;
    state.LastCheckAt = c.last;
    EXPECT_EQ(state.ShouldSkipCheck(now), c.skip)
        << (c.last ? base::FormatTrimmedUTC(*c.last) : "never");
  }
}

TEST_F(StateTest, ThreeFailuresBlockUntilADayAfterTheLast) {
  State state;
  state.RecordFailure("0.2.0", At("2026-12-15T00:00:00Z"));
  state.RecordFailure("0.2.0", At("2026-12-15T01:00:00Z"));
  EXPECT_FALSE(state.IsBlocked("0.2.0", At("2026-12-15T01:30:00Z")));
  state.RecordFailure("0.2.0", At("2026-12-15T02:00:00Z"));
  EXPECT_TRUE(state.IsBlocked("0.2.0", At("2026-12-15T02:30:00Z")));
  // The block holds until 24 hours after the third failure: one second before it still applies,
  // and at that instant it lifts.
  EXPECT_TRUE(state.IsBlocked("0.2.0", At("2026-12-16T01:59:59Z")));
  EXPECT_FALSE(state.IsBlocked("0.2.0", At("2026-12-16T02:00:00Z")));
  EXPECT_FALSE(state.IsBlocked("0.3.0", At("2026-12-15T02:30:00Z")));

  // A save just before the day has passed keeps the entry, one at that
  // moment drops it.
  ASSERT_TRUE(state.Save(Path(), At("2026-12-16T01:59:59Z")));
  EXPECT_EQ(LoadState(Path()).Failures.count("0.2.0"), 1u);
  ASSERT_TRUE(state.Save(Path(), At("2026-12-16T02:00:00Z")));
  EXPECT_TRUE(LoadState(Path()).Failures.empty());
}

TEST_F(StateTest, ASaveBetweenFailuresForgetsTheOldOnes) {
  const base::TimePoint first = At("2026-12-15T00:00:00Z");
  const base::TimePoint second = At("2026-12-15T01:00:00Z");
  // The third failure comes 25 hours after the second, which is 24 hours after the pruning save
  // below.
  const base::TimePoint third = second + 25h;
  {
    State state;
    state.RecordFailure("0.2.0", first);
    state.RecordFailure("0.2.0", second);
    // Without a save in between, nothing prunes, so all three failures count however far apart
    // they are.
    state.RecordFailure("0.2.0", third);
    EXPECT_EQ(state.Failures["0.2.0"].Count, 3);
    EXPECT_TRUE(state.IsBlocked("0.2.0", third));
  }
  {
    State state;
    state.RecordFailure("0.2.0", first);
    state.RecordFailure("0.2.0", second);
    // Saving exactly 24 hours after the last failure drops the entry, so the reloaded state counts
    // again from 1.
    ASSERT_TRUE(state.Save(Path(), second + 24h));
    state = LoadState(Path());
    state.RecordFailure("0.2.0", third);
    EXPECT_EQ(state.Failures["0.2.0"].Count, 1);
    EXPECT_FALSE(state.IsBlocked("0.2.0", third));
  }
}

TEST_F(StateTest, ClearForgetsPendingAndFailures) {
  State state;
  state.PendingVersion = "0.2.0";
  state.RecordFailure("0.2.0", At("2026-12-15T00:00:00Z"));
  state.RecordFailure("0.3.0", At("2026-12-15T00:00:00Z"));
  // Clearing a version that isn't pending leaves PendingVersion alone and removes only that
  // version's failure entry.
  state.Clear("0.3.0");
  EXPECT_EQ(state.PendingVersion, "0.2.0");
  EXPECT_EQ(state.Failures.count("0.3.0"), 0u);
  state.Clear("0.2.0");
  EXPECT_TRUE(state.PendingVersion.empty());
  EXPECT_TRUE(state.Failures.empty());
}

}  // namespace
}  // namespace tarvel::updater
