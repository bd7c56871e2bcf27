/*
 * Tests RetryWhileLocked against a real SQLite file. A second raw connection holds the write lock,
 * and a fake clock is advanced by a driver thread only while the retry waits. Because of that,
 * each attempt's clock time is exact and whole backoff schedules can be compared. A table-driven
 * test covers success, giving up after the minute, and errors other than locking. Another test
 * checks that ending the context stops a wait after one attempt.
 */
#include "storage/locked_retry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "testutil/temp_dir.h"

namespace tarvel::storage {
namespace {

using namespace std::chrono_literals;

// A database file, the agent's connection to it and a second connection,
// another program's, that can hold the write lock.
class LockedRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(dir_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    Connection conn = db_->Acquire();
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (v INTEGER)"));
    // u already holds key 1, so inserting 1 again violates its primary key.
    ASSERT_TRUE(conn.Exec("CREATE TABLE u (v INTEGER PRIMARY KEY); INSERT INTO u VALUES (1)"));
    // SQLite's own wait for the lock runs in real time; kept short so that
    // a refused attempt comes back at once.
    ASSERT_TRUE(conn.Exec("PRAGMA busy_timeout = 20"));
    // This connection is opened on its own, apart from db_, so the lock it takes blocks db_'s
    // connections.
    ASSERT_EQ(sqlite3_open(dir_.Join("agent.db").c_str(), &other_), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(other_); }

  // BEGIN IMMEDIATE takes the write lock at once. db_'s writes then fail with SQLITE_BUSY after
  // busy_timeout, while its reads still succeed.
  void Lock() { ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), 0); }
  void Unlock() { ASSERT_EQ(sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr), 0); }

  base::Status Exec(const std::string& sql) { return db_->Acquire().Exec(sql); }

  struct Run {
    base::Status status;
    std::vector<base::Duration> attempts;  // clock time of each since the start
    std::vector<std::string> waiting;      // errors handed to `waiting`
  };
  // RetryWhileLocked over `op`, with the clock moved on a second at a time
  // whenever the retry waits for it, and only then.
  Run RetryDriven(const std::function<base::Status(base::Duration elapsed)>& op,
                  const base::Context& ctx = base::Context::Background()) {
    const base::TimePoint start = clock_.Now();
    // The clock moves only when a timer is pending, that is, only during a retry's wait. A 4 s
    // wait therefore takes four 1 s advances, and the attempt after waits of 1 s and 2 s is
    // recorded at exactly 3 s.
    std::atomic<bool> done{false};
    std::thread driver([&] {
      while (!done.load()) {
        if (clock_.PendingTimers() > 0) clock_.Advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
    Run run;
    run.status = RetryWhileLocked(
        clock_, ctx,
        [&] {
          const base::Duration elapsed = clock_.Now() - start;
          run.attempts.push_back(elapsed);
          return op(elapsed);
        },
        [&](const base::Error& err) { run.waiting.push_back(err.Message()); });
    // done is set only after RetryWhileLocked returns, so the driver serves every wait. The driver
    // is joined before run is returned because it captures locals by reference.
    done.store(true);
    driver.join();
    return run;
  }

  testutil::TempDir dir_;
  std::shared_ptr<Database> db_;
  sqlite3* other_ = nullptr;
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1'750'000'000))};
};

std::vector<base::Duration> Seconds(std::initializer_list<int> s) {
  std::vector<base::Duration> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

TEST_F(LockedRetryTest, RetriesWithBackoffWhileLockedForAtMostAMinute) {
  enum class Want { kOK, kGaveUp, kOtherError };
  struct Case {
    std::string name;
    bool locked;
    std::optional<base::Duration> released_at;  // of the clock, after the start
    std::string sql;
    std::vector<base::Duration> attempts;
    Want want;
  };
  const std::string kInsert = "INSERT INTO t VALUES (1)";
  // Refused only once the write lock is had.
  const std::string kDuplicate = "INSERT INTO u VALUES (1)";
  // The release is seen at the first attempt whose time reaches released_at. For 40 s that is the
  // attempt at 47, and for 2 s it is the attempt at 3. When the lock is held for the whole minute,
  // the attempt at 60 is still refused and the window has run out.
  const std::vector<Case> cases = {
      {"not locked", false, std::nullopt, kInsert, Seconds({0}), Want::kOK},
      {"released after 5 s", true, 5s, kInsert, Seconds({0, 1, 3, 7}), Want::kOK},
      {"released after 40 s", true, 40s, kInsert, Seconds({0, 1, 3, 7, 15, 31, 47}), Want::kOK},
      {"held for the whole minute", true, std::nullopt, kInsert,
       Seconds({0, 1, 3, 7, 15, 31, 47, 60}), Want::kGaveUp},
      {"another error while not locked", false, std::nullopt, kDuplicate, Seconds({0}),
       Want::kOtherError},
      {"another error once released", true, 2s, kDuplicate, Seconds({0, 1, 3}), Want::kOtherError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Exec("DELETE FROM t"));
    if (c.locked) Lock();
    // held tracks whether this test still holds the lock, so that the lock is released after a
    // case that never reached its release time.
    bool held = c.locked;
    Run run = RetryDriven([&](base::Duration elapsed) {
      // The lock is released inside the attempt itself, keyed to fake-clock time, so the outcome
      // never depends on real timing.
      if (held && c.released_at && elapsed >= *c.released_at) {
        Unlock();
        held = false;
      }
      return Exec(c.sql);
    });
    if (held) Unlock();

    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_EQ(run.waiting, c.locked ? std::vector<std::string>{"database is locked"}
                                    : std::vector<std::string>{});
    switch (c.want) {
      case Want::kOK:
        ASSERT_TRUE(run.status) << run.status.error().Message();
        break;
      case Want::kGaveUp:
        ASSERT_FALSE(run.status);
        EXPECT_TRUE(base::Is(run.status.error(), kErrLockedByAnotherProgram));
        // The SQLite error is kept as the cause, so IsLocked still recognises the error returned
        // on giving up.
        EXPECT_TRUE(IsLocked(run.status.error()));
        EXPECT_EQ(run.status.error().Message(),
                  "local database is locked by another program: database is locked");
        break;
      case Want::kOtherError:
        ASSERT_FALSE(run.status);
        EXPECT_FALSE(base::Is(run.status.error(), kErrLockedByAnotherProgram));
        EXPECT_FALSE(IsLocked(run.status.error()));
        EXPECT_EQ(run.status.error().Message(), "UNIQUE constraint failed: u.v");
        break;
    }
    // t was emptied before the case and kDuplicate never touches it, so the count is 1 exactly
    // when a kInsert case succeeded.
    auto rows = db_->Acquire().Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->Step());
    EXPECT_EQ(rows->ColumnInt64(0), c.want == Want::kOK ? 1 : 0);
  }
}

// The canceller waits until the retry has registered its first timer, then cancels. The clock is
// never advanced, so only the cancellation can end that wait, and a single attempt shows no retry
// followed it.
TEST_F(LockedRetryTest, AnEndedContextEndsTheWaitAtOnce) {
  Lock();
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    while (clock_.PendingTimers() == 0) std::this_thread::sleep_for(1ms);
    scope.cancel();
  });
  int attempts = 0;
  base::Status status = RetryWhileLocked(clock_, scope.ctx, [&] {
    ++attempts;
    return Exec("INSERT INTO t VALUES (1)");
  });
  canceller.join();
  Unlock();
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), base::kErrCanceled));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tarvel::storage
