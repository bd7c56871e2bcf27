/*
 * Exercises the storage layer against real files in a temporary folder: how Open configures,
 * names, reports and protects the database file, how the one connection is shared by waiting
 * threads and nested statements, what errors carry, what Close leaves behind, and how
 * InTransaction commits or rolls back. Each test opens its own database and holds the connection
 * through a Connection that lives only to the end of its scope, because any Acquire on another
 * thread waits until then. Two schema tests check the migrated tables' cascades and that the fixed
 * time format sorts as text in time order.
 */
#include "storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"

namespace tarvel::storage {
namespace {

using testutil::TempDir;

TEST(OpenTest, AppliesConnectionSettings) {
  TempDir dir;
  auto db = Open(dir.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().Message();
  Connection conn = (*db)->Acquire();
  auto pragma = [&](const char* sql) {
    auto stmt = conn.Prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(*stmt->Step());
    return stmt->ColumnText(0);
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
}

TEST(OpenTest, PathWithUriSpecialCharacters) {
  TempDir dir;
  // The name holds characters that carry meaning in a URI (query, fragment, percent escape); the
  // check is that the file appears under exactly this path.
  std::string path = dir.Join("odd ?name#%41.db");
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenTest, CorruptFileIsReportedAndLeftUntouched) {
  TempDir dir;
  std::string path = dir.Join("agent.db");
  // 8192 bytes of one repeated byte cannot pass as a database header; comparing the whole file
  // afterwards proves Open wrote nothing into it, and no -wal file may appear beside it.
  std::string garbage(8192, '\x5a');
  testutil::WriteFile(path, garbage);
  auto db = Open(path);
  ASSERT_FALSE(db);
  // Open prefixes "open database <path>: " to SQLite's own message.
  EXPECT_EQ(db.error().Message(), "open database " + path + ": file is not a database");
  EXPECT_EQ(testutil::ReadFile(path), garbage);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST(OpenTest, MissingFolderIsAnError) {
  TempDir dir;
  const std::string path = dir.Join("no/such/folder/agent.db");
  auto db = Open(path);
  ASSERT_FALSE(db);
  // Here the prefix wraps an error from opening the file itself, ending in the system's text for
  // the missing folder.
  EXPECT_EQ(db.error().Message(),
            "open database " + path + ": open " + path + ": No such file or directory");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  // Masking with 07777 drops the file-type bits, so the result compares directly with 0600.
  return st.st_mode & 07777;
}

// Writes a row and checkpoints, so that the log and shared-memory files
// exist and have been written.
void WriteAndCheckpoint(Database& db) {
  Connection conn = db.Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE IF NOT EXISTS t (v TEXT)"));
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES ('private')"));
  ASSERT_TRUE(conn.Exec("PRAGMA wal_checkpoint(PASSIVE)"));
  // A row written after the checkpoint means the log again holds a committed write, so reopening a
  // copy must read it back from the -wal file.
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES ('after the checkpoint')"));
}

TEST(OpenTest, TheDatabaseAndItsCompanionFilesAreTheUsersAlone) {
  struct Case {
    std::string name;
    mode_t umask;
    // Files there before the open: a database whose process ended without
    // closing it, with this mode on all three files; nullopt for none.
    std::optional<mode_t> left_behind;
  };
  // Two new databases, one under umask 0 that would otherwise leave files world-writable, and two
  // left-behind sets wider than 0600 that Open must narrow.
  const Case cases[] = {
      {"new, umask 022", 022, std::nullopt},
      {"new, umask 0", 0, std::nullopt},
      {"left behind 0644", 022, 0644},
      {"left behind 0666, umask 0", 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("agent.db");
    // The umask is process-wide and decides the mode of every file created, so it is set only
    // around the copies and the Open under test.
    const mode_t old_mask = ::umask(c.umask);
    if (c.left_behind) {
      // Copies of the three files of a database still open elsewhere.
      TempDir elsewhere;
      const std::string origin = elsewhere.Join("agent.db");
      // The origin stays open while its files are copied, so the copies look like those of a
      // process that ended without closing.
      auto first = Open(origin);
      ASSERT_TRUE(first) << first.error().Message();
      WriteAndCheckpoint(**first);
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::copy_file(origin + suffix, path + suffix);
        ASSERT_EQ(::chmod((path + suffix).c_str(), *c.left_behind), 0);
      }
    }
    auto db = Open(path);
    ::umask(old_mask);
    ASSERT_TRUE(db) << db.error().Message();
    // For a new database this is what creates the -wal and -shm files whose modes are checked
    // next.
    WriteAndCheckpoint(**db);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(ModeOf(path + suffix), 0600u) << path + suffix;
    }
    // What was there before is still readable.
    Connection conn = (*db)->Acquire();
    auto count = conn.Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count) << count.error().Message();
    ASSERT_TRUE(*count->Step());
    // Each WriteAndCheckpoint adds two rows: a left-behind copy brings two, one of them only in
    // the log, plus two now makes 4; a new database has 2.
    EXPECT_EQ(count->ColumnInt64(0), c.left_behind ? 4 : 2);
  }
}

TEST(ConnectionTest, ConcurrentCallersWaitRatherThanFail) {
  TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  ASSERT_TRUE(Migrate(*db));
  {
    Connection conn = db->Acquire();
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (v INTEGER)"));
  }
  constexpr int kThreads = 4, kRows = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied into each thread so values t*kRows+i never collide: thread 1, row 5 gives 205,
    // and the 800 values run from 0 to 799.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        // Acquiring per iteration releases the connection after each transaction, so the four
        // threads interleave, each waiting in Acquire rather than getting a busy error.
        Connection conn = db->Acquire();
        auto status = InTransaction(conn, [&]() -> base::Status {
          auto stmt = conn.Prepare("INSERT INTO t (v) VALUES (?)");
          if (!stmt) return base::Fail(stmt.error());
          stmt->Bind(1, int64_t{t * kRows + i});
          return stmt->Run();
        });
        if (!status) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Connection conn = db->Acquire();
  auto count = *conn.Prepare("SELECT count(DISTINCT v) FROM t");
  ASSERT_TRUE(*count.Step());
  // 800 distinct values means every transaction committed exactly once and none was lost.
  EXPECT_EQ(count.ColumnInt64(0), kThreads * kRows);
}

TEST(ConnectionTest, NestedUseOfTheSameStatementGetsItsOwnCopy) {
  TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  Connection conn = db->Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  const char* sql = "SELECT v FROM t WHERE v >= ? ORDER BY v";
  // outer stays borrowed, so Prepare of the same SQL text hands inner a separate uncached copy,
  // finalized at the end of the block, leaving outer's binding and cursor alone.
  auto outer = *conn.Prepare(sql);
  outer.Bind(1, int64_t{1});
  ASSERT_TRUE(*outer.Step());
  {
    auto inner = *conn.Prepare(sql);
    inner.Bind(1, int64_t{2});
    ASSERT_TRUE(*inner.Step());
    EXPECT_EQ(inner.ColumnInt64(0), 2);
  }
  // outer is still on its first row and steps on to 2, unaffected by inner.
  EXPECT_EQ(outer.ColumnInt64(0), 1);
  ASSERT_TRUE(*outer.Step());
  EXPECT_EQ(outer.ColumnInt64(0), 2);
}

TEST(ConnectionTest, ErrorsCarryExtendedResultCode) {
  TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  Connection conn = db->Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (v TEXT UNIQUE); INSERT INTO t VALUES ('a');"));
  auto stmt = *conn.Prepare("INSERT INTO t (v) VALUES (?)");
  stmt.Bind(1, "a");
  auto status = stmt.Run();
  ASSERT_FALSE(status);
  // The payload survives as a SqliteError; code holds the primary result code and extended_code
  // the specific constraint.
  const SqliteError* code = base::As<SqliteError>(status.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->extended_code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  // The message is SQLite's own text, with no statement or prefix added.
  EXPECT_EQ(status.error().Message(), "UNIQUE constraint failed: t.v");
}

TEST(CloseTest, LaterStatementsAndASecondCloseFailAsClosed) {
  TempDir dir;
  std::string path = dir.Join("agent.db");
  auto db = *Open(path);
  {
    Connection conn = db->Acquire();
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');"));
    auto stmt = conn.Prepare("SELECT v FROM t");  // leaves a cached statement behind
    ASSERT_TRUE(stmt);
  }
  ASSERT_TRUE(db->Close());
  // The last connection of a WAL database folds the log back into the file.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));

  {
    // Acquire still returns a Connection after Close; it is Exec and Prepare that fail, and
    // base::Is matches kErrClosed by identity.
    Connection conn = db->Acquire();
    auto exec = conn.Exec("SELECT 1");
    ASSERT_FALSE(exec);
    EXPECT_TRUE(base::Is(exec.error(), kErrClosed)) << exec.error().Message();
    auto prepared = conn.Prepare("SELECT v FROM t");
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(base::Is(prepared.error(), kErrClosed));
  }
  auto second = db->Close();
  ASSERT_FALSE(second);
  // A second Close reports kErrClosed's own text.
  EXPECT_EQ(second.error().Message(), "sql: database is closed");

  // Reopening shows the row written before Close reached the file once the log was folded in.
  auto reopened = *Open(path);
  Connection check = reopened->Acquire();
  auto stmt = *check.Prepare("SELECT v FROM t");
  ASSERT_TRUE(*stmt.Step());
  EXPECT_EQ(stmt.ColumnText(0), "kept");
}

TEST(TransactionTest, FailureRollsBack) {
  TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  Connection conn = db->Acquire();
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (v INTEGER)"));
  // The insert succeeds and the lambda then fails on purpose, so InTransaction must roll back and
  // pass "stop here" through unchanged.
  auto status = InTransaction(conn, [&]() -> base::Status {
    TARVEL_RETURN_IF_ERROR(conn.Exec("INSERT INTO t VALUES (1)"));
    return base::Fail("stop here");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "stop here");
  auto count = *conn.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(*count.Step());
  // 0 rows: the insert inside the failed transaction did not survive.
  EXPECT_EQ(count.ColumnInt64(0), 0);
}

// A statement that acquires the connection itself, as a repository does.
base::Status Insert(Database& db, int64_t v) {
  Connection conn = db.Acquire();
  auto stmt = conn.Prepare("INSERT INTO t VALUES (?)");
  if (!stmt) return base::Fail(stmt.error());
  stmt->Bind(1, v);
  return stmt->Run();
}

int64_t CountRows(Database& db) {
  Connection conn = db.Acquire();
  auto count = *conn.Prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(*count.Step());
  return count.ColumnInt64(0);
}

TEST(TransactionTest, CallsInsideADatabaseTransactionCommitOrRollBackTogether) {
  TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  // The temporary Connection is destroyed at the end of this statement, releasing the lock before
  // InTransaction acquires it.
  ASSERT_TRUE(db->Acquire().Exec("CREATE TABLE t (v INTEGER)"));

  // Insert's own Acquire runs on the thread that already holds the connection, so it shares it
  // instead of waiting on itself; both inserts belong to this transaction and roll back with it.
  auto failed = InTransaction(*db, [&]() -> base::Status {
    TARVEL_RETURN_IF_ERROR(Insert(*db, 1));
    TARVEL_RETURN_IF_ERROR(Insert(*db, 2));
    return base::Fail("second store refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "second store refused");
  EXPECT_EQ(CountRows(*db), 0);

  // Another thread waits for the whole transaction, never seeing half of it.
  std::atomic<int64_t> seen{-1};
  std::thread reader;
  ASSERT_TRUE(InTransaction(*db, [&]() -> base::Status {
    TARVEL_RETURN_IF_ERROR(Insert(*db, 1));
    // The reader's Acquire comes from another thread and blocks; the 50 ms sleep gives it time to
    // reach that wait, and seen still at -1 shows it read nothing mid-transaction.
    reader = std::thread([&] { seen = CountRows(*db); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.load(), -1);
    return Insert(*db, 2);
  }));
  reader.join();
  // The reader ran only after the commit and saw both rows, never just one.
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(CountRows(*db), 2);
}

TEST(SchemaTest, CascadesFromMappingToFilesAndJobs) {
  TempDir dir;
  auto db = *Open(dir.Join("agent.db"));
  ASSERT_TRUE(Migrate(*db));
  Connection conn = db->Acquire();
  // Mapping 7 owns a file, and the job refers to that file through last_insert_rowid(); deleting
  // the mapping must cascade to both, which relies on the foreign keys Open turns on.
  ASSERT_TRUE(conn.Exec(R"sql(
    INSERT INTO sync_mappings (id, name, source_path, directory_id, remote_folder_name, created_at, updated_at)
      VALUES (7, 'm', '/src', 1, 'r', 't', 't');
    INSERT INTO sync_files (mapping_id, relative_path, normalized_path, source_size, source_modified_ns,
                            status, first_seen_at, last_seen_at)
      VALUES (7, 'A.txt', 'a.txt', 1, 1, 'queued', 't', 't');
    INSERT INTO sync_jobs (id, mapping_id, sync_file_id, relative_path, operation, state, idempotency_key,
                           expected_size, expected_sha256, created_at, updated_at)
      VALUES ('j1', 7, last_insert_rowid(), 'A.txt', 'upload', 'queued', 'k', 1, 'h', 't', 't');
    DELETE FROM sync_mappings WHERE id = 7;
  )sql"));
  // Summing both counts in one query: 0 means neither table kept a row.
  auto count =
      *conn.Prepare("SELECT (SELECT count(*) FROM sync_files) + (SELECT count(*) FROM sync_jobs)");
  ASSERT_TRUE(*count.Step());
  EXPECT_EQ(count.ColumnInt64(0), 0);
}

TEST(SchemaTest, FixedFormSortsAsTextTrimmedDoesNot) {
  using std::chrono::milliseconds;
  // Three instants: a whole second, 100 ms and 500 ms after it.
  base::TimePoint whole = *base::ParseRFC3339("2024-05-01T08:30:00Z");
  base::TimePoint tenth = whole + milliseconds(100);
  base::TimePoint half = whole + milliseconds(500);
  // In the fixed form text order matches time order for all three.
  EXPECT_LT(base::FormatFixedUTC(whole), base::FormatFixedUTC(tenth));
  EXPECT_LT(base::FormatFixedUTC(tenth), base::FormatFixedUTC(half));
  // "…:00Z" > "…:00.5Z" as text although it is the earlier time.
  EXPECT_GT(base::FormatTrimmedUTC(whole), base::FormatTrimmedUTC(half));
}

}  // namespace
}  // namespace tarvel::storage
