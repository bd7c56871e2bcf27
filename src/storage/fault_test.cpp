/*
 * Checks that LocalFault picks out only database faults, by payload rather than message, and that
 * write failures injected through the fault VFS reach a caller with that classification. The VFS
 * must be installed before Open so the database's files go through it, and it stays installed for
 * the rest of the process.
 */
#include "storage/fault.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/database.h"
#include "storage/fault_vfs.h"
#include "testutil/temp_dir.h"

namespace tarvel::storage {
namespace {

// Builds the payload as SQLite reports it: code is the low byte of the extended code, so
// SQLITE_IOERR_WRITE yields code SQLITE_IOERR; the message is never shown by LocalFault.
base::Error SqliteFailure(int extended) {
  return base::Error::WithPayload(SqliteError{extended & 0xff, extended}, "from sqlite");
}

TEST(LocalFaultTest, OnlyFaultsOfTheDatabaseItselfCount) {
  struct Case {
    base::Error err;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {SqliteFailure(SQLITE_FULL), "database or disk is full"},
      {SqliteFailure(SQLITE_BUSY), "database is locked"},
      {SqliteFailure(SQLITE_BUSY_SNAPSHOT), "database is locked"},
      {SqliteFailure(SQLITE_READONLY), "attempt to write a readonly database"},
      {SqliteFailure(SQLITE_IOERR_WRITE), "disk I/O error"},
      {SqliteFailure(SQLITE_CORRUPT), "database disk image is malformed"},
      {base::Error::Wrap(SqliteFailure(SQLITE_FULL), "queue: claim"), "database or disk is full"},
      {SqliteFailure(SQLITE_CONSTRAINT_UNIQUE), std::nullopt},
      {SqliteFailure(SQLITE_ERROR), std::nullopt},
      {base::Error("disk full, says someone"), std::nullopt},
      {kErrNoRows, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(LocalFault(c.err), c.want);
  }
}

TEST(FaultVfsTest, FailedWritesReachTheCallerAsTheDatabaseFaultAndHeal) {
  testing::FaultVfs& vfs = testing::FaultVfs::Install();
  testutil::TempDir dir;
  auto db = Open(dir.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().Message();
  Connection conn = (*db)->Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (v INTEGER)"));

  vfs.FailWrites(SQLITE_FULL);
  // FailedWrites is cumulative for the whole process, so only the growth during this statement is
  // checked.
  const int64_t failed_before = vfs.FailedWrites();
  base::Status st = conn.Exec("INSERT INTO t VALUES (1)");
  // Healed before the assertions so that a failing one cannot leave later writes failing.
  vfs.Heal();
  ASSERT_FALSE(st);
  EXPECT_EQ(LocalFault(st.error()), "database or disk is full");
  EXPECT_GT(vfs.FailedWrites(), failed_before);

  // Nothing of the failed statement stays; the next one goes through.
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (2)"));
  auto stmt = conn.Prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->Step());
  // "2" alone shows the failed insert left no row behind.
  EXPECT_EQ(stmt->ColumnText(0), "2");
}

TEST(FaultVfsTest, EveryNthWriteFails) {
  testing::FaultVfs& vfs = testing::FaultVfs::Install();
  testutil::TempDir dir;
  auto db = Open(dir.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().Message();
  Connection conn = (*db)->Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (v INTEGER)"));
  // Counting restarts here, so the 3rd, 6th, 9th write and so on fail; each insert makes an
  // unknown number of writes, so only that some succeed and some fail is checked.
  vfs.FailEveryNth(3, SQLITE_IOERR_WRITE);
  int ok = 0;
  int failed = 0;
  for (int i = 0; i < 30; ++i) {
    if (conn.Exec("INSERT INTO t VALUES (1)")) {
      ++ok;
    } else {
      ++failed;
    }
  }
  vfs.Heal();
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace tarvel::storage
