/*
 * Exercises Repository against a real migrated database in a temporary directory, with a fake
 * clock so created_at and updated_at can be compared as exact text. The fixture's helpers read
 * rows directly with SQL, bypassing the repository, so tests check what is stored as well as what
 * Get and List return. Tests cover the upsert column rules, the JSON encoding of pattern lists and
 * its failure on bad text, ordering, unknown ids, the two flag setters, delete cascades and the
 * pass-through of database errors. A last test fixes the order of DefaultExcludes.
 */
#include "mapping/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/timefmt.h"
#include "storage/appstate.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"

namespace tarvel::mapping {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
    ASSERT_TRUE(storage::Migrate(*db_));
    // repo_ is an optional because the repository needs the opened handle, which exists only
    // inside SetUp; it is built after Migrate so every table is already there.
    repo_.emplace(db_, clock_);
  }

  // Text of one column of one mapping row, "NULL" for NULL, "<none>" when the
  // row does not exist.
  std::string Column(int64_t id, const std::string& column) {
    storage::Connection conn = db_->Acquire();
    // The column name is spliced into the text because only values can be bound; coalesce turns a
    // NULL into the text NULL so it stays distinct from a missing row.
    auto stmt =
        conn.Prepare("SELECT coalesce(" + column + ", 'NULL') FROM sync_mappings WHERE id = ?");
    EXPECT_TRUE(stmt) << stmt.error().Message();
    stmt->Bind(1, id);
    if (!*stmt->Step()) return "<none>";
    return stmt->ColumnText(0);
  }

  // Expects at least one row and returns the first column of the first row, as a count(*) query
  // gives.
  int64_t Count(const std::string& sql) {
    storage::Connection conn = db_->Acquire();
    auto stmt = conn.Prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().Message();
    EXPECT_TRUE(*stmt->Step());
    return stmt->ColumnInt64(0);
  }

  void Exec(const std::string& sql) {
    storage::Connection conn = db_->Acquire();
    auto status = conn.Exec(sql);
    ASSERT_TRUE(status) << status.error().Message();
  }

  // Each field depends on the id or differs from its default, so rows of different ids never
  // compare equal and every column is really written.
  static Mapping Sample(int64_t id) {
    Mapping m;
    m.ID = id;
    m.Name = "Reports " + std::to_string(id);
    m.SourcePath = "/home/user/reports" + std::to_string(id);
    m.DirectoryID = 100 + id;
    m.RemoteFolderName = "Finance";
    m.Enabled = true;
    m.Paused = false;
    m.IncludePatterns = std::vector<std::string>{"**/*"};
    m.ExcludePatterns = DefaultExcludes();
    m.ScanIntervalSeconds = 120;
    m.StableFileSeconds = 30;
    return m;
  }

  // Declared first so it is destroyed last, after repo_ and db_ have released the database file
  // inside it.
  testutil::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  // The repository keeps a pointer to this clock; because clock_ is declared before repo_, repo_
  // is destroyed first.
  base::FakeClock clock_{*base::ParseRFC3339("2024-05-01T08:30:00.25Z")};
  std::optional<Repository> repo_;
};

// Paused true and Enabled false are the opposite of Sample's values, so a column left at a schema
// default would show; flags are stored as 0 and 1 and the exclude list as compact JSON text.
TEST_F(RepositoryTest, UpsertInsertsEveryFieldAndReadsBack) {
  Mapping m = Sample(7);
  m.Paused = true;
  m.Enabled = false;
  ASSERT_TRUE(repo_->Upsert(m));

  auto got = repo_->Get(7);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, m);
  EXPECT_EQ(Column(7, "created_at"), "2024-05-01T08:30:00.25Z");
  EXPECT_EQ(Column(7, "updated_at"), "2024-05-01T08:30:00.25Z");
  EXPECT_EQ(Column(7, "enabled"), "0");
  EXPECT_EQ(Column(7, "paused"), "1");
  EXPECT_EQ(Column(7, "exclude_patterns_json"),
            R"(["*.tmp","*.part","~$*",".DS_Store","Thumbs.db"])");
}

TEST_F(RepositoryTest, UpsertOfExistingIdKeepsCreatedAtAndReplacesTheRest) {
  ASSERT_TRUE(repo_->Upsert(Sample(7)));
  // After these 90 seconds the second upsert must move updated_at from 08:30:00.25 to 08:31:30.25
  // while created_at and the row count stay as they were.
  clock_.Advance(std::chrono::seconds(90));

  Mapping changed{.ID = 7,
                  .Name = "Renamed",
                  .SourcePath = "/srv/other",
                  .DirectoryID = 55,
                  .RemoteFolderName = "Legal",
                  .Enabled = false,
                  .Paused = true,
                  .IncludePatterns = std::vector<std::string>{"*.pdf"},
                  .ExcludePatterns = std::vector<std::string>{},
                  .ScanIntervalSeconds = 600,
                  .StableFileSeconds = 5};
  ASSERT_TRUE(repo_->Upsert(changed));

  EXPECT_EQ(*repo_->Get(7), changed);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_mappings"), 1);
  EXPECT_EQ(Column(7, "created_at"), "2024-05-01T08:30:00.25Z");
  EXPECT_EQ(Column(7, "updated_at"), "2024-05-01T08:31:30.25Z");
}

// Each case gives the optional pattern list, the exact text stored in both JSON columns, and the
// list read back; a missing list is stored as null and read back as an empty list, not as a
// missing one.
TEST_F(RepositoryTest, PatternListEncoding) {
  struct Case {
    std::optional<std::vector<std::string>> patterns;
    std::string stored;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "null", {}},
      {std::vector<std::string>{}, "[]", {}},
      {std::vector<std::string>{"a b", "c\"d", "é/**"},
       R"(["a b","c\"d","é/**"])",
       {"a b", "c\"d", "é/**"}},
  };
  // A new id per case keeps each row separate, so an earlier case cannot leave its text behind.
  int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Mapping m = Sample(id);
    m.IncludePatterns = c.patterns;
    m.ExcludePatterns = c.patterns;
    ASSERT_TRUE(repo_->Upsert(m));
    EXPECT_EQ(Column(id, "include_patterns_json"), c.stored);
    EXPECT_EQ(Column(id, "exclude_patterns_json"), c.stored);
    auto got = repo_->Get(id);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->IncludePatterns.has_value());
    ASSERT_TRUE(got->ExcludePatterns.has_value());
    EXPECT_EQ(*got->IncludePatterns, c.read);
    EXPECT_EQ(*got->ExcludePatterns, c.read);
    ++id;
  }
}

TEST_F(RepositoryTest, CorruptPatternTextFailsListAndGet) {
  // Bad text of five kinds, each placed only in row 2's exclude column: not JSON, an object,
  // numbers, a bare string, and an array holding null.
  const std::vector<std::string> corrupt = {"not json", R"({"a":1})", "[1,2]", R"("*.tmp")",
                                            R"(["ok", null])"};
  for (const std::string& text : corrupt) {
    SCOPED_TRACE(text);
    // Clears the previous iteration's rows so each text is tried on a fresh pair.
    Exec("DELETE FROM sync_mappings");
    ASSERT_TRUE(repo_->Upsert(Sample(1)));
    ASSERT_TRUE(repo_->Upsert(Sample(2)));
    {
      storage::Connection conn = db_->Acquire();
      // Written with a direct UPDATE because Upsert itself only ever writes valid JSON.
      auto stmt = *conn.Prepare("UPDATE sync_mappings SET exclude_patterns_json = ? WHERE id = 2");
      stmt.Bind(1, text);
      ASSERT_TRUE(stmt.Run());
    }
    // One bad row fails List entirely, while Get of the good row still succeeds; both messages
    // carry the JSON library's exception text after a json: prefix.
    auto list = repo_->List();
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().Message(), StartsWith("json: [json.exception."));
    auto got = repo_->Get(2);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("json: [json.exception."));
    EXPECT_TRUE(repo_->Get(1));
  }
}

TEST_F(RepositoryTest, ListIsOrderedByIdAndEmptyWhenNoRows) {
  auto empty = repo_->List();
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_THAT(*empty, IsEmpty());

  // Inserted out of order, so the ascending ids below come from List's ordering and not from
  // insertion order.
  for (int64_t id : {30, 4, 1200, 17}) ASSERT_TRUE(repo_->Upsert(Sample(id)));
  auto list = repo_->List();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<int64_t> ids;
  for (const Mapping& m : *list) ids.push_back(m.ID);
  EXPECT_THAT(ids, ElementsAre(4, 17, 30, 1200));
  EXPECT_EQ((*list)[2], Sample(30));
}

TEST_F(RepositoryTest, GetOfUnknownIdIsNoRows) {
  ASSERT_TRUE(repo_->Upsert(Sample(1)));
  auto got = repo_->Get(2);
  ASSERT_FALSE(got);
  // The error is matched by identity with storage::kErrNoRows, not just by its message.
  EXPECT_TRUE(base::Is(got.error(), storage::kErrNoRows));
  EXPECT_EQ(got.error().Message(), "sql: no rows in result set");
}

TEST_F(RepositoryTest, SetPausedAndSetEnabledChangeOneFlagAndUpdatedAt) {
  ASSERT_TRUE(repo_->Upsert(Sample(1)));
  ASSERT_TRUE(repo_->Upsert(Sample(2)));
  // 1500 ms past 00.25 seconds gives 01.75; the later 250 ms step gives exactly 02, written
  // without a fraction, as the expectations below show.
  clock_.Advance(std::chrono::milliseconds(1500));

  ASSERT_TRUE(repo_->SetPaused(1, true));
  Mapping want = Sample(1);
  want.Paused = true;
  EXPECT_EQ(*repo_->Get(1), want);
  EXPECT_EQ(Column(1, "updated_at"), "2024-05-01T08:30:01.75Z");
  EXPECT_EQ(Column(1, "created_at"), "2024-05-01T08:30:00.25Z");

  clock_.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(repo_->SetEnabled(1, false));
  want.Enabled = false;
  EXPECT_EQ(*repo_->Get(1), want);
  EXPECT_EQ(Column(1, "updated_at"), "2024-05-01T08:30:02Z");

  ASSERT_TRUE(repo_->SetPaused(1, false));
  ASSERT_TRUE(repo_->SetEnabled(1, true));
  // Setting both flags back yields a mapping equal to Sample(1) even though updated_at has moved
  // on.
  EXPECT_EQ(*repo_->Get(1), Sample(1));

  // The other row is untouched.
  EXPECT_EQ(*repo_->Get(2), Sample(2));
  EXPECT_EQ(Column(2, "updated_at"), "2024-05-01T08:30:00.25Z");
}

TEST_F(RepositoryTest, UnknownIdIsNoErrorAndChangesNothing) {
  ASSERT_TRUE(repo_->Upsert(Sample(1)));
  // The clock moves first so that any write to row 1 would show up as a new updated_at.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(repo_->SetPaused(99, true));
  EXPECT_TRUE(repo_->SetEnabled(99, false));
  EXPECT_TRUE(repo_->Delete(99));
  EXPECT_EQ(Count("SELECT count(*) FROM sync_mappings"), 1);
  EXPECT_EQ(*repo_->Get(1), Sample(1));
  EXPECT_EQ(Column(1, "updated_at"), "2024-05-01T08:30:00.25Z");
}

// Each of two mappings gets an app_state key, three sync_files rows and three sync_jobs rows;
// deleting mapping 1 must remove exactly its own and leave all of mapping 2's.
TEST_F(RepositoryTest, DeleteCascadesToItsFilesJobsAndStateOnly) {
  ASSERT_TRUE(repo_->Upsert(Sample(1)));
  ASSERT_TRUE(repo_->Upsert(Sample(2)));
  for (int64_t mapping : {1, 2}) {
    Exec("INSERT INTO app_state (key, value, updated_at) VALUES ('" +
         storage::SourceMountPointKey(mapping) + "', '1', 't')");
    for (int i = 0; i < 3; ++i) {
      std::string m = std::to_string(mapping), n = std::to_string(i);
      Exec(
          "INSERT INTO sync_files (mapping_id, relative_path, normalized_path, source_size, "
          "source_modified_ns, status, first_seen_at, last_seen_at) VALUES (" +
          m + ", 'f" + n + "', 'f" + n + "', 1, 1, 'queued', 't', 't')");
      // sync_file_id takes last_insert_rowid(), so each job insert must directly follow the
      // sync_files insert it points at.
      Exec(
          "INSERT INTO sync_jobs (id, mapping_id, sync_file_id, relative_path, operation, state, "
          "idempotency_key, expected_size, expected_sha256, created_at, updated_at) VALUES ('j" +
          m + n + "', " + m + ", last_insert_rowid(), 'f" + n + "', 'upload', 'queued', 'k" + m +
          n + "', 1, 'h', 't', 't')");
    }
  }

  ASSERT_TRUE(repo_->Delete(1));

  EXPECT_EQ(Column(1, "id"), "<none>");
  EXPECT_EQ(Count("SELECT count(*) FROM sync_files WHERE mapping_id = 1"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_jobs WHERE mapping_id = 1"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_files WHERE mapping_id = 2"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM sync_jobs WHERE mapping_id = 2"), 3);
  // This literal key must match what storage::SourceMountPointKey produced above, or the count for
  // mapping 2 below would be 0.
  EXPECT_EQ(Count("SELECT count(*) FROM app_state WHERE key = 'source_mount_point:1'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM app_state WHERE key = 'source_mount_point:2'"), 1);
  EXPECT_TRUE(repo_->Get(2));
}

TEST_F(RepositoryTest, FailedStatementReturnsTheDatabaseError) {
  // All three tables go, child tables first, so every repository statement fails with SQLite's own
  // message.
  Exec("DROP TABLE sync_jobs; DROP TABLE sync_files; DROP TABLE sync_mappings");
  auto status = repo_->Upsert(Sample(1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "no such table: sync_mappings");
  // base::As still finds a storage::SqliteError in what Upsert returned.
  ASSERT_NE(base::As<storage::SqliteError>(status.error()), nullptr);
  auto list = repo_->List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "no such table: sync_mappings");
}

// Sample stores these defaults, and their JSON text in this order is what the first upsert test
// expects.
TEST(DefaultExcludesTest, InOrder) {
  EXPECT_THAT(DefaultExcludes(), ElementsAre("*.tmp", "*.part", "~$*", ".DS_Store", "Thumbs.db"));
}

}  // namespace
}  // namespace tarvel::mapping
