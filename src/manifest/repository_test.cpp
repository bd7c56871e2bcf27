/*
 * Tests Repository against a real, migrated database in a temporary directory, with mappings 1 and
 * 2 and a fake clock set to 08:30:00.5Z. Helpers insert rows through the repository (NewFile, Add)
 * or through raw SQL (Exec), and read a whole row back as text by column name (RowOf), so each
 * test can check the exact stored values, NULL included. Batching is observed through SQLite
 * hooks: a commit hook counts the commits of InsertBatch, and a statement trace counts the ids in
 * each TouchSeenBatch statement. Failures in the middle of a batch are caused by triggers that
 * RAISE for one chosen row.
 */
#include "manifest/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/timefmt.h"
#include "storage/commit_counter.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"

namespace tarvel::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so every literal passed in must be valid RFC
// 3339.
base::TimePoint T(const char* text) { return *base::ParseRFC3339(text); }

// Every column of one row as text ("NULL" for NULL), by column name.
using Row = std::map<std::string, std::string>;

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
    ASSERT_TRUE(storage::Migrate(*db_));
    // Two mappings let tests show that one mapping's rows are never reached through the other. Ids
    // 3 and 7 are used as mappings without a row.
    Exec(
        "INSERT INTO sync_mappings (id, name, source_path, directory_id, remote_folder_name, "
        "created_at, updated_at) VALUES (1, 'a', '/a', 1, 'r', 't', 't'), "
        "(2, 'b', '/b', 1, 'r', 't', 't')");
    // The repository is built after migration and holds the fake clock, so every Insert stamps
    // 2024-05-01T08:30:00.5Z as its seen times.
    repo_.emplace(db_, clock_);
  }

  void Exec(const std::string& sql) {
    storage::Connection conn = db_->Acquire();
    auto status = conn.Exec(sql);
    ASSERT_TRUE(status) << status.error().Message();
  }

  Row RowOf(int64_t id) {
    storage::Connection conn = db_->Acquire();
    std::vector<std::string> names;
    auto columns = *conn.Prepare("SELECT name FROM pragma_table_info('sync_files') ORDER BY cid");
    while (*columns.Step()) names.push_back(columns.ColumnText(0));
    auto stmt = *conn.Prepare("SELECT * FROM sync_files WHERE id = ?");
    stmt.Bind(1, id);
    Row row;
    if (!*stmt.Step()) return row;
    for (size_t c = 0; c < names.size(); ++c) {
      int col = static_cast<int>(c);
      // NULL becomes the text "NULL" so that it differs from an empty string.
      row[names[c]] = stmt.ColumnIsNull(col) ? "NULL" : stmt.ColumnText(col);
    }
    return row;
  }

  // The normalised path equals the relative path unless a test overrides it. The row has status
  // waiting_stable and a stable time, and no checksum, server ids or missing time.
  File NewFile(int64_t mapping, const std::string& path) {
    File f;
    f.MappingID = mapping;
    f.RelativePath = path;
    f.NormalizedPath = path;
    f.Size = 10;
    f.ModifiedNS = 1'700'000'000'000'000'000;
    f.Status = kStatusWaitingStable;
    f.StableSince = T("2024-05-01T08:00:00Z");
    return f;
  }

  // A failed insert is an EXPECT, not an ASSERT, so the test goes on with ID 0.
  int64_t Add(int64_t mapping, const std::string& path) {
    File f = NewFile(mapping, path);
    auto status = repo_->Insert(f);
    EXPECT_TRUE(status) << status.error().Message();
    return f.ID;
  }

  testutil::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  // The half second shows that the trimmed form keeps fractions.
  base::FakeClock clock_{T("2024-05-01T08:30:00.5Z")};
  std::optional<Repository> repo_;
};

TEST_F(ManifestTest, GetByPathFindsTheRowByMappingAndNormalizedPath) {
  auto none = repo_->GetByPath(1, "docs/a.txt");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  File f = NewFile(1, "Docs/A.txt");
  f.NormalizedPath = "docs/a.txt";
  ASSERT_TRUE(repo_->Insert(f));

  auto found = repo_->GetByPath(1, "docs/a.txt");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, f);
  EXPECT_EQ((*found)->RelativePath, "Docs/A.txt");

  // Lookups use the normalised path only, so the capitalised relative path finds nothing.
  EXPECT_FALSE(repo_->GetByPath(1, "Docs/A.txt")->has_value());
  // The same path under mapping 2 finds nothing either.
  EXPECT_FALSE(repo_->GetByPath(2, "docs/a.txt")->has_value());
}

// Resetting StableSince leaves every optional column empty, so each one must be NULL in the row.
TEST_F(ManifestTest, InsertWithoutOptionalValuesWritesNullAndFillsTheId) {
  File f = NewFile(1, "a.txt");
  f.StableSince.reset();
  ASSERT_EQ(f.ID, 0);
  ASSERT_TRUE(repo_->Insert(f));
  EXPECT_GT(f.ID, 0);

  Row row = RowOf(f.ID);
  EXPECT_EQ(row["source_checksum"], "NULL");
  EXPECT_EQ(row["remote_document_id"], "NULL");
  EXPECT_EQ(row["remote_file_id"], "NULL");
  EXPECT_EQ(row["missing_since"], "NULL");
  EXPECT_EQ(row["stable_since"], "NULL");
  EXPECT_EQ(row["last_synced_at"], "NULL");
  EXPECT_EQ(row["last_error"], "NULL");
  // Both seen times come from the fake clock, not from the File.
  EXPECT_EQ(row["first_seen_at"], "2024-05-01T08:30:00.5Z");
  EXPECT_EQ(row["last_seen_at"], "2024-05-01T08:30:00.5Z");

  auto got = repo_->GetByPath(1, "a.txt");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, f);
}

TEST_F(ManifestTest, InsertWritesEveryFieldAndSeenTimesFromTheClock) {
  File f = NewFile(2, "x/y.bin");
  f.Checksum = std::string(64, 'a');
  f.RemoteDocumentID = 41;
  f.RemoteFileID = 42;
  f.Status = kStatusMissing;
  // All nine fractional digits survive the write and the read.
  f.StableSince = T("2024-04-30T23:59:59.123456789Z");
  f.MissingSince = T("2024-05-01T00:00:00Z");
  ASSERT_TRUE(repo_->Insert(f));

  Row row = RowOf(f.ID);
  EXPECT_EQ(row["source_checksum"], std::string(64, 'a'));
  EXPECT_EQ(row["remote_document_id"], "41");
  EXPECT_EQ(row["remote_file_id"], "42");
  EXPECT_EQ(row["source_modified_ns"], "1700000000000000000");
  EXPECT_EQ(row["stable_since"], "2024-04-30T23:59:59.123456789Z");
  EXPECT_EQ(row["missing_since"], "2024-05-01T00:00:00Z");
  EXPECT_EQ(row["first_seen_at"], "2024-05-01T08:30:00.5Z");

  auto got = repo_->GetByPath(2, "x/y.bin");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, f);
}

TEST_F(ManifestTest, SecondRowForTheSameKeyIsTheConstraintError) {
  Add(1, "a.txt");
  File again = NewFile(1, "a.txt");
  auto status = repo_->Insert(again);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "UNIQUE constraint failed: sync_files.mapping_id, sync_files.normalized_path");
  const auto* code = base::As<storage::SqliteError>(status.error());
  ASSERT_NE(code, nullptr);
  // The extended code is UNIQUE, while IsConstraintError tests only the primary code.
  EXPECT_EQ(code->extended_code, SQLITE_CONSTRAINT_UNIQUE);
  // A failed insert leaves ID at 0.
  EXPECT_EQ(again.ID, 0);
  // The same path in another mapping is a different key.
  File other = NewFile(2, "a.txt");
  EXPECT_TRUE(repo_->Insert(other));
}

TEST_F(ManifestTest, InsertBatchStoresEveryRowWithOneCommitPerChunkOf500) {
  std::vector<File> files;
  for (int i = 0; i < 1201; ++i) files.push_back(NewFile(1, "f" + std::to_string(i)));
  int commits = 0;
  {
    storage::Connection conn = db_->Acquire();
    // The hook counts commits on the connection it is installed on, and it is removed again after
    // the batch.
    sqlite3_commit_hook(
        conn.Raw(),
        [](void* n) {
          ++*static_cast<int*>(n);
          return 0;
        },
        &commits);
  }
  std::vector<base::Status> results = repo_->InsertBatch(files);
  {
    storage::Connection conn = db_->Acquire();
    sqlite3_commit_hook(conn.Raw(), nullptr, nullptr);
  }
  // 1201 rows make chunks of 500, 500 and 201, which is three commits instead of 1201.
  EXPECT_EQ(commits, 3);
  ASSERT_EQ(results.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Message();
    auto got = repo_->GetByPath(1, files[i].NormalizedPath);
    ASSERT_TRUE(got && got->has_value()) << i;
    EXPECT_EQ(**got, files[i]);
  }
  EXPECT_EQ(RowOf(files[1200].ID)["first_seen_at"], "2024-05-01T08:30:00.5Z");
  // An empty batch gives an empty result, and no chunk runs.
  EXPECT_TRUE(repo_->InsertBatch({}).empty());
}

TEST_F(ManifestTest, InsertBatchLeavesOutOnlyTheRowsTheConstraintsRefuse) {
  Add(1, "taken.txt");
  // Row 1 clashes with a stored row, row 3 clashes with row 0 of the same batch, and row 4 names a
  // mapping that does not exist. All three are constraint errors, so the chunk goes on.
  std::vector<File> files = {NewFile(1, "a.txt"), NewFile(1, "taken.txt"), NewFile(1, "b.txt"),
                             NewFile(1, "a.txt"), NewFile(7, "no-such-mapping.txt")};
  std::vector<base::Status> results = repo_->InsertBatch(files);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[2]);
  for (size_t i : {1, 3}) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().Message(),
              "UNIQUE constraint failed: sync_files.mapping_id, sync_files.normalized_path");
    EXPECT_EQ(files[i].ID, 0);
  }
  ASSERT_FALSE(results[4]);
  EXPECT_EQ(results[4].error().Message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(files[4].ID, 0);
  // Three rows are stored: taken.txt, a.txt and b.txt.
  EXPECT_THAT(repo_->CountByStatus(1).value(), ElementsAre(Pair(kStatusWaitingStable, 3)));
  EXPECT_EQ(RowOf(files[2].ID)["normalized_path"], "b.txt");
}

TEST_F(ManifestTest, InsertBatchRollsBackTheChunkOfAnyOtherErrorAndStops) {
  std::vector<File> files;
  for (int i = 0; i < 1100; ++i) files.push_back(NewFile(1, "f" + std::to_string(i)));
  // A row in the second chunk is refused by something other than a constraint.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON sync_files WHEN new.normalized_path = 'f700' "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");

  // The RAISE(ROLLBACK) on f700 ends the transaction of the second chunk. Rows 500–699 were
  // inserted and rolled back, and rows 701–1099 are never tried.
  std::vector<base::Status> results = repo_->InsertBatch(files);
  ASSERT_EQ(results.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (i < 500) {
      EXPECT_TRUE(results[i]) << i;
      EXPECT_GT(files[i].ID, 0) << i;
    } else {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_EQ(results[i].error().Message(), "refused") << i;
      // ID is 0 even for rows 500–699, whose own inserts succeeded before the rollback.
      EXPECT_EQ(files[i].ID, 0) << i;
    }
  }
  // Only the first chunk stays.
  EXPECT_THAT(repo_->CountByStatus(1).value(), ElementsAre(Pair(kStatusWaitingStable, 500)));
}

TEST_F(ManifestTest, CountByStatusOfChosenStatusesAgreesWithTheFullCount) {
  const std::pair<const char*, int> rows[] = {
      {kStatusSynced, 5}, {kStatusQueued, 2}, {kStatusFailed, 1}, {kStatusMissing, 3}};
  int n = 0;
  for (const auto& [status, count] : rows) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(repo_->SetStatus(Add(1, std::to_string(n++)), status));
  }
  Add(2, "other mapping");
  // Every added row of mapping 1 was moved off waiting_stable, so that status is absent from the
  // result. Mapping 2's waiting row is not counted.
  const std::string_view wanted[] = {kStatusWaitingStable, kStatusQueued, kStatusFailed};
  EXPECT_THAT(repo_->CountByStatus(1, wanted).value(),
              ElementsAre(Pair(kStatusFailed, 1), Pair(kStatusQueued, 2)));
  const std::string_view all[] = {kStatusSynced, kStatusQueued, kStatusFailed, kStatusMissing};
  EXPECT_EQ(repo_->CountByStatus(1, all).value(), repo_->CountByStatus(1).value());
  // A mapping without rows gives an empty map.
  EXPECT_TRUE(repo_->CountByStatus(3, wanted).value().empty());
}

TEST_F(ManifestTest, StoredTimesAreParsedOrFailTheRead) {
  int64_t id = Add(1, "a.txt");
  // A stored offset time is accepted and converted: 10:30:00.25+02:00 is 08:30:00.25Z.
  Exec("UPDATE sync_files SET stable_since = '2024-05-01T10:30:00.25+02:00' WHERE id = " +
       std::to_string(id));
  auto got = repo_->GetByPath(1, "a.txt");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->StableSince, T("2024-05-01T08:30:00.25Z"));

  Exec("UPDATE sync_files SET missing_since = 'yesterday' WHERE id = " + std::to_string(id));
  auto bad = repo_->GetByPath(1, "a.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse time \"yesterday\": not RFC 3339");
}

TEST_F(ManifestTest, GetByPathsReadsEachPathInOrder) {
  int64_t a = Add(1, "a.txt");
  int64_t b = Add(1, "b.txt");
  Add(2, "c.txt");
  // The list has a duplicate b.txt, a path of another mapping and an absent path, all out of
  // sorted order.
  const std::vector<std::string> paths = {"b.txt", "c.txt", "a.txt", "b.txt", "none"};
  auto got = repo_->GetByPaths(1, paths);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto one = repo_->GetByPath(1, paths[i]);
    ASSERT_TRUE(one);
    EXPECT_EQ((*got)[i], *one) << paths[i];
  }
  // Both occurrences of b.txt get the row, as checked in the loop above.
  EXPECT_EQ((*got)[0]->ID, b);
  EXPECT_EQ((*got)[1], std::nullopt);  // another mapping's
  EXPECT_EQ((*got)[2]->ID, a);
  EXPECT_TRUE(repo_->GetByPaths(1, {}).value().empty());

  // A row that cannot be read fails the call, and the connection is left
  // outside any transaction.
  Exec("UPDATE sync_files SET missing_since = 'yesterday' WHERE id = " + std::to_string(a));
  // The bad time is on a.txt, which is asked for at index 2.
  auto bad = repo_->GetByPaths(1, paths);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse time \"yesterday\": not RFC 3339");
  Exec("BEGIN; COMMIT;");
}

TEST_F(ManifestTest, GetByPathsAgreesWithGetByPathWhateverLiesBetweenThePaths) {
  // Rows in folder-walk order, where "d/x" comes before "d.txt" although it
  // sorts after it, and a folder of rows nobody asks for lies in between.
  for (const char* path : {"d/x", "d/y", "d.txt", "e", "\xc3\xa9t\xc3\xa9.txt"}) Add(1, path);
  // In byte order these 700 rows sort between "e" and "g.txt". A range that reaches past them
  // holds more unasked rows than the budget of paths + 64, which forces the lookups one by one.
  for (int i = 0; i < 700; ++i) Add(1, "f/skipped" + std::to_string(i));
  Add(1, "g.txt");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  // The cases cover a full walk, absent paths inside the range, a range that runs out of budget,
  // paths asked for twice, and non-ASCII bytes above "zzz".
  const Case cases[] = {
      {"walk order", {"d/x", "d/y", "d.txt", "e"}},
      {"few rows in range", {"d/x", "e", "absent", "d.txt"}},
      {"a wide range with few paths asked", {"d/y", "g.txt", "f/skipped7", "zzz", "a"}},
      {"every path twice", {"g.txt", "d/x", "g.txt", "d/x"}},
      {"non-ASCII", {"\xc3\xa9t\xc3\xa9.txt", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_->GetByPaths(1, c.paths);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), c.paths.size());
    for (size_t i = 0; i < c.paths.size(); ++i) {
      auto one = repo_->GetByPath(1, c.paths[i]);
      ASSERT_TRUE(one);
      EXPECT_EQ((*got)[i], *one) << c.paths[i];
    }
  }
}

TEST_F(ManifestTest, UpdatesChangeOnlyTheirColumnsOfOneRow) {
  struct Case {
    std::string name;
    std::function<base::Status(Repository&, int64_t)> op;
    Row changes;
  };
  const std::vector<Case> cases = {
      {"UpdateObserved",
       [](Repository& r, int64_t id) {
         // 100 ms is stored back as ".1Z", the trimmed form.
         return r.UpdateObserved(id, 99, 1234, T("2024-05-02T00:00:00.100Z"), kStatusQueued);
       },
       {{"source_size", "99"},
        {"source_modified_ns", "1234"},
        {"stable_since", "2024-05-02T00:00:00.1Z"},
        {"status", "queued"}}},
      {"TouchSeen",
       [](Repository& r, int64_t id) { return r.TouchSeen(id, T("2024-05-03T00:00:00Z")); },
       {{"last_seen_at", "2024-05-03T00:00:00Z"}}},
      {"SetStatus",
       [](Repository& r, int64_t id) { return r.SetStatus(id, "anything"); },
       {{"status", "anything"}}},
      {"MarkMissing",
       [](Repository& r, int64_t id) { return r.MarkMissing(id, T("2024-05-04T01:02:03.5Z")); },
       {{"status", "missing"}, {"missing_since", "2024-05-04T01:02:03.5Z"}}},
      {"MarkSynced",
       [](Repository& r, int64_t id) {
         // A single nanosecond is kept in full.
         return r.MarkSynced(id, "ab12", 7, 8, T("2024-05-05T00:00:00.000000001Z"));
       },
       {{"status", "synced"},
        {"source_checksum", "ab12"},
        {"remote_document_id", "7"},
        {"remote_file_id", "8"},
        {"last_synced_at", "2024-05-05T00:00:00.000000001Z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh rows, so an earlier case cannot leak into the next.
    Exec("DELETE FROM sync_files");
    int64_t target = Add(1, "target");
    int64_t other = Add(1, "other");
    // A missing_since to show MarkSynced leaves it (and stable_since) alone.
    Exec("UPDATE sync_files SET missing_since = '2024-04-01T00:00:00Z'");
    Row before = RowOf(target);
    Row other_before = RowOf(other);

    ASSERT_TRUE(c.op(*repo_, target));
    Row want = before;
    for (const auto& [column, value] : c.changes) want[column] = value;
    EXPECT_EQ(RowOf(target), want);
    EXPECT_EQ(RowOf(other), other_before);

    // An id without a row: no error, nothing changes.
    EXPECT_TRUE(c.op(*repo_, target + other + 100));
    EXPECT_EQ(RowOf(target), want);
    EXPECT_EQ(RowOf(other), other_before);
  }
}

TEST_F(ManifestTest, MarkSyncedWithEmptyChecksumStoresNull) {
  int64_t id = Add(1, "a");
  ASSERT_TRUE(repo_->MarkSynced(id, "", 1, 2, T("2024-05-05T00:00:00Z")));
  EXPECT_EQ(RowOf(id)["source_checksum"], "NULL");
  // The NULL reads back as an empty checksum.
  EXPECT_EQ((*repo_->GetByPath(1, "a"))->Checksum, "");
}

// Records, for every run of the chunk statement, how many ids it carried.
class ChunkTrace {
 public:
  // The trace lasts as long as the object: it is installed on a borrowed connection here and
  // removed in the destructor.
  explicit ChunkTrace(storage::Database& db) : db_(db) {
    storage::Connection conn = db_.Acquire();
    sqlite3_trace_v2(conn.Raw(), SQLITE_TRACE_STMT, &ChunkTrace::Callback, this);
  }
  ~ChunkTrace() {
    storage::Connection conn = db_.Acquire();
    sqlite3_trace_v2(conn.Raw(), 0, nullptr, nullptr);
  }
  const std::vector<int>& ids_per_statement() const { return counts_; }

 private:
  // With SQLITE_TRACE_STMT, p is the statement and x is its SQL with the placeholders. The
  // expanded text has the bound values in place, so ids are counted as the list items that are not
  // NULL.
  static int Callback(unsigned, void* self, void* p, void* x) {
    std::string_view sql(static_cast<const char*>(x));
    if (!sql.starts_with("UPDATE sync_files SET last_seen_at")) return 0;
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    std::string_view text(expanded);
    // Everything after "IN (" is the comma-separated list of bound values, closed by ")".
    std::string_view list = text.substr(text.find("IN (") + 4);
    int ids = 0;
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find_first_of(",)", pos);
      std::string_view item = list.substr(pos, end - pos);
      if (item != "NULL") ++ids;
      pos = end + 1;
      // The closing parenthesis ends the list, so text after it is never read.
      if (list[end] == ')') break;
    }
    sqlite3_free(expanded);
    static_cast<ChunkTrace*>(self)->counts_.push_back(ids);
    return 0;
  }

  storage::Database& db_;
  std::vector<int> counts_;
};

TEST_F(ManifestTest, TouchSeenBatchRunsOneStatementPerChunkOf500) {
  std::vector<int64_t> ids;
  {
    storage::Connection conn = db_->Acquire();
    // Rows go in through raw SQL in one transaction with last_seen_at 'old', which keeps the clock
    // out of it and lets untouched rows stand apart.
    ASSERT_TRUE(storage::InTransaction(conn, [&]() -> base::Status {
      for (int i = 0; i < 1300; ++i) {
        File f = NewFile(1, "f" + std::to_string(i));
        auto stmt = conn.Prepare(
            "INSERT INTO sync_files (mapping_id, relative_path, normalized_path, source_size, "
            "source_modified_ns, status, first_seen_at, last_seen_at) "
            "VALUES (1, ?, ?, 0, 0, 'synced', 't', 'old')");
        if (!stmt) return base::Fail(stmt.error());
        stmt->Bind(1, f.RelativePath).Bind(2, f.NormalizedPath);
        TARVEL_RETURN_IF_ERROR(stmt->Run());
        ids.push_back(conn.LastInsertRowId());
      }
      return {};
    }));
  }
  // The first 1201 of the 1300 ids, which leaves 99 rows untouched.
  std::vector<int64_t> touched(ids.begin(), ids.begin() + 1201);

  {
    ChunkTrace trace(*db_);
    ASSERT_TRUE(repo_->TouchSeenBatch({}, T("2024-05-06T00:00:00Z")));
    // An empty list runs no statement.
    EXPECT_THAT(trace.ids_per_statement(), IsEmpty());
    ASSERT_TRUE(repo_->TouchSeenBatch(touched, T("2024-05-06T00:00:00.5Z")));
    // The NULL padding is not counted, so the chunks show their real sizes.
    EXPECT_THAT(trace.ids_per_statement(), ElementsAre(500, 500, 201));
  }

  storage::Connection conn = db_->Acquire();
  auto stmt = *conn.Prepare("SELECT last_seen_at, count(*) FROM sync_files GROUP BY 1 ORDER BY 1");
  std::vector<std::pair<std::string, int64_t>> groups;
  while (*stmt.Step()) groups.emplace_back(stmt.ColumnText(0), stmt.ColumnInt64(1));
  // "old" sorts after the date text, so it comes second.
  EXPECT_THAT(groups, ElementsAre(Pair("2024-05-06T00:00:00.5Z", 1201), Pair("old", 99)));
}

TEST_F(ManifestTest, TouchSeenBatchStopsAtTheFirstFailingChunk) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 1100; ++i) ids.push_back(Add(1, "f" + std::to_string(i)));
  // A row in the second chunk refuses the update.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE OF last_seen_at ON sync_files WHEN old.id = " +
       std::to_string(ids[700]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // RAISE(ABORT) for the row at index 700 fails the second chunk's statement as a whole, and the
  // call stops there.
  auto status = repo_->TouchSeenBatch(ids, T("2024-05-06T00:00:00Z"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "refused");

  storage::Connection conn = db_->Acquire();
  auto stmt = *conn.Prepare(
      "SELECT min(id), max(id), count(*) FROM sync_files WHERE last_seen_at = "
      "'2024-05-06T00:00:00Z'");
  ASSERT_TRUE(*stmt.Step());
  EXPECT_EQ(stmt.ColumnInt64(0), ids[0]);
  EXPECT_EQ(stmt.ColumnInt64(1), ids[499]);
  // Exactly the first chunk of 500 keeps its new time.
  EXPECT_EQ(stmt.ColumnInt64(2), 500);
}

TEST_F(ManifestTest, MarkMissingComparesTimesNotTexts) {
  struct Case {
    const char* last_seen;
    const char* seen_before;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T08:00:05Z", "2024-05-01T08:00:05Z", false},
      {"2024-05-01T08:00:05.5Z", "2024-05-01T08:00:05.5Z", false},
      // As text "…05Z" sorts after "…05.5Z"; as a time it is earlier.
      {"2024-05-01T08:00:05Z", "2024-05-01T08:00:05.5Z", true},
      {"2024-05-01T08:00:00.5Z", "2024-05-01T08:00:01Z", true},
      {"2024-05-01T08:00:05.5Z", "2024-05-01T08:00:05Z", false},
      {"2024-05-01T08:00:04.999Z", "2024-05-01T08:00:05Z", true},
      {"2024-04-30T23:59:59.9Z", "2024-05-01T00:00:00Z", true},
      {"2024-05-01T08:00:06Z", "2024-05-01T08:00:05.5Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.last_seen) + " vs " + c.seen_before);
    Exec("DELETE FROM sync_files");
    int64_t id = Add(1, "a");
    // TouchSeen stores the text as given, so the case's last_seen is exactly what julianday
    // compares.
    ASSERT_TRUE(repo_->TouchSeen(id, T(c.last_seen)));
    ASSERT_EQ(RowOf(id)["last_seen_at"], c.last_seen);

    auto count = repo_->MarkMissingNotSeenSince(1, T(c.seen_before), T("2024-06-01T00:00:00Z"));
    ASSERT_TRUE(count) << count.error().Message();
    // Equal times are not earlier, so they are never marked.
    EXPECT_EQ(*count, c.marked ? 1 : 0);
    Row row = RowOf(id);
    EXPECT_EQ(row["status"], c.marked ? "missing" : "waiting_stable");
    EXPECT_EQ(row["missing_since"], c.marked ? "2024-06-01T00:00:00Z" : "NULL");
  }
}

TEST_F(ManifestTest, MarkMissingKeepsOtherMappingsAndEarlierMissingRows) {
  base::TimePoint scan = T("2024-05-01T09:00:00Z");
  int64_t seen = Add(1, "seen");
  int64_t gone = Add(1, "gone");
  int64_t gone_synced = Add(1, "gone-synced");
  int64_t already = Add(1, "already");
  int64_t foreign = Add(2, "foreign");
  ASSERT_TRUE(repo_->TouchSeen(seen, scan));
  ASSERT_TRUE(repo_->SetStatus(gone_synced, kStatusSynced));
  ASSERT_TRUE(repo_->MarkMissing(already, T("2024-05-01T07:00:00Z")));

  // gone and gone-synced were last seen at their insert, 08:30:00.5, before the 09:00 scan.
  // already is excluded because it is missing, and foreign belongs to mapping 2.
  auto count = repo_->MarkMissingNotSeenSince(1, scan, T("2024-05-01T09:05:00Z"));
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(RowOf(seen)["status"], "waiting_stable");
  EXPECT_EQ(RowOf(gone)["status"], "missing");
  EXPECT_EQ(RowOf(gone)["missing_since"], "2024-05-01T09:05:00Z");
  EXPECT_EQ(RowOf(gone_synced)["status"], "missing");
  EXPECT_EQ(RowOf(already)["missing_since"], "2024-05-01T07:00:00Z");
  EXPECT_EQ(RowOf(foreign)["status"], "waiting_stable");
  EXPECT_EQ(RowOf(foreign)["missing_since"], "NULL");

  // Everything of mapping 1 but the seen row is missing now; the seen row is
  // not earlier than the scan, so nothing is left to mark.
  auto again = repo_->MarkMissingNotSeenSince(1, scan, T("2024-05-01T09:10:00Z"));
  ASSERT_TRUE(again);
  // The seen row was touched at the scan time itself, which is not strictly earlier.
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(RowOf(gone)["missing_since"], "2024-05-01T09:05:00Z");
}

TEST_F(ManifestTest, MarkMissingExceptMarksOnlyUnseenRowsAndWritesNothingWhenAllWereSeen) {
  int64_t seen = Add(1, "seen");
  int64_t gone = Add(1, "gone");
  int64_t gone_synced = Add(1, "gone-synced");
  int64_t already = Add(1, "already");
  int64_t foreign = Add(2, "foreign");
  int64_t seen_too = Add(1, "seen-too");
  ASSERT_TRUE(repo_->SetStatus(gone_synced, kStatusSynced));
  ASSERT_TRUE(repo_->MarkMissing(already, T("2024-05-01T07:00:00Z")));
  IdSet seen_ids;
  // The ids go into the IdSet out of insertion order.
  seen_ids.Insert(seen_too);
  seen_ids.Insert(seen);

  auto count = repo_->MarkMissingExcept(1, seen_ids, T("2024-05-01T09:05:00Z"));
  ASSERT_TRUE(count) << count.error().Message();
  // gone and gone-synced are marked; already keeps its earlier missing time.
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(RowOf(seen)["status"], "waiting_stable");
  EXPECT_EQ(RowOf(seen_too)["status"], "waiting_stable");
  EXPECT_EQ(RowOf(gone)["status"], "missing");
  EXPECT_EQ(RowOf(gone)["missing_since"], "2024-05-01T09:05:00Z");
  EXPECT_EQ(RowOf(gone_synced)["status"], "missing");
  EXPECT_EQ(RowOf(already)["missing_since"], "2024-05-01T07:00:00Z");
  EXPECT_EQ(RowOf(foreign)["status"], "waiting_stable");

  // Nothing else gone: no write at all.
  storage::testing::CommitCounter commits(dir_.Join("agent.db"));
  const int64_t before = commits.Value();
  auto again = repo_->MarkMissingExcept(1, seen_ids, T("2024-05-01T09:10:00Z"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(commits.Value(), before);
  EXPECT_EQ(RowOf(gone)["missing_since"], "2024-05-01T09:05:00Z");

  // A sanity check of the counter: a real write moves it.
  ASSERT_TRUE(repo_->SetStatus(seen, kStatusSynced));
  EXPECT_NE(commits.Value(), before);
}

TEST_F(ManifestTest, CountByStatusGroupsOneMapping) {
  auto empty = repo_->CountByStatus(1);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_THAT(*empty, IsEmpty());

  for (int i = 0; i < 3; ++i) Add(1, "w" + std::to_string(i));
  ASSERT_TRUE(repo_->SetStatus(Add(1, "q"), kStatusQueued));
  ASSERT_TRUE(repo_->SetStatus(Add(1, "f1"), kStatusFailed));
  ASSERT_TRUE(repo_->SetStatus(Add(1, "f2"), kStatusFailed));
  Add(2, "elsewhere");

  auto counts = repo_->CountByStatus(1);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_THAT(*counts, UnorderedElementsAre(Pair("waiting_stable", 3), Pair("queued", 1),
                                            Pair("failed", 2)));
  // A mapping with no rows gives an empty map.
  EXPECT_THAT(*repo_->CountByStatus(3), IsEmpty());
}

TEST_F(ManifestTest, RowsGoWithTheirMapping) {
  Add(1, "a");
  Add(2, "b");
  // Deleting the mapping removes its rows too, while mapping 2's row stays.
  Exec("DELETE FROM sync_mappings WHERE id = 1");
  EXPECT_FALSE(repo_->GetByPath(1, "a")->has_value());
  EXPECT_TRUE(repo_->GetByPath(2, "b")->has_value());
}

// Settling an upload or a permanent failure of the content observed as
// (10 bytes, kObserved): the row's status follows only while the row still
// describes that content.
TEST_F(ManifestTest, SettleFollowsTheRowOnlyWhileItDescribesTheUploadedContent) {
  // Matches the mtime that NewFile gives every row.
  constexpr int64_t kObserved = 1'700'000'000'000'000'000;
  struct Case {
    const char* name;
    int64_t row_size, row_modified;
    const char* row_status;
    const char* want_uploaded;
    const char* want_failed;
  };
  const Case cases[] = {
      {"unchanged queued row", 10, kObserved, kStatusQueued, kStatusSynced, kStatusFailed},
      // The planner marks the row only after the enqueue a worker may
      // already have picked up.
      {"unchanged row not yet marked queued", 10, kObserved, kStatusWaitingStable, kStatusSynced,
       kStatusFailed},
      {"grew meanwhile", 11, kObserved, kStatusQueued, kStatusWaitingStable, kStatusWaitingStable},
      {"rewritten meanwhile", 10, kObserved + 1, kStatusQueued, kStatusWaitingStable,
       kStatusWaitingStable},
      {"changed and already waiting", 11, kObserved + 1, kStatusWaitingStable, kStatusWaitingStable,
       kStatusWaitingStable},
      {"gone meanwhile", 10, kObserved, kStatusMissing, kStatusMissing, kStatusMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sync_files");
    const int64_t uploaded = Add(1, "up.txt");
    const int64_t failed = Add(1, "fail.txt");
    for (int64_t id : {uploaded, failed}) {
      // Both rows are put in the same state, then one is settled as uploaded and the other as
      // failed.
      ASSERT_TRUE(repo_->UpdateObserved(id, c.row_size, c.row_modified, T("2024-05-01T08:00:00Z"),
                                        c.row_status));
    }
    ASSERT_TRUE(
        repo_->SettleUploaded(uploaded, 10, kObserved, "abc", 7, 8, T("2024-05-02T09:00:00Z")));
    ASSERT_TRUE(repo_->SettleFailed(failed, 10, kObserved));

    Row up = RowOf(uploaded);
    EXPECT_EQ(up["status"], c.want_uploaded);
    // The content is on the server whatever the row says now.
    EXPECT_EQ(up["source_checksum"], "abc");
    EXPECT_EQ(up["remote_document_id"], "7");
    EXPECT_EQ(up["remote_file_id"], "8");
    EXPECT_EQ(up["last_synced_at"], "2024-05-02T09:00:00Z");
    // Settling never writes the size the row observed.
    EXPECT_EQ(up["source_size"], std::to_string(c.row_size));
    EXPECT_EQ(RowOf(failed)["status"], c.want_failed);
  }
}

TEST_F(ManifestTest, MarkQueuedBatchLeavesARowItsUploadAlreadySettled) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {{kStatusWaitingStable, kStatusQueued},
               {kStatusMissing, kStatusQueued},
               {kStatusQueued, kStatusQueued},
               {kStatusSynced, kStatusSynced},
               {kStatusFailed, kStatusFailed}};
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(Add(1, std::string(c.before) + ".txt"));
    ASSERT_TRUE(repo_->SetStatus(ids.back(), c.before));
  }
  const int64_t untouched = Add(1, "other.txt");
  // The test expects each row to move only when it was not yet settled as synced or failed.
  ASSERT_TRUE(repo_->MarkQueuedBatch(ids));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(RowOf(ids[i])["status"], cases[i].after) << cases[i].before;
  }
  EXPECT_EQ(RowOf(untouched)["status"], kStatusWaitingStable);
}

TEST_F(ManifestTest, ReleaseOrphanedQueuedFreesOnlyQueuedRowsWithoutALiveJob) {
  struct RowCase {
    const char* path;
    const char* status;
    const char* job_state;  // nullptr: no job
    const char* want;
  };
  const RowCase rows[] = {
      {"no-job.txt", kStatusQueued, nullptr, kStatusWaitingStable},
      {"completed.txt", kStatusQueued, "completed", kStatusWaitingStable},
      {"failed.txt", kStatusQueued, "failed", kStatusWaitingStable},
      {"queued.txt", kStatusQueued, "queued", kStatusQueued},
      {"retry.txt", kStatusQueued, "retry_wait", kStatusQueued},
      {"uploading.txt", kStatusQueued, "uploading", kStatusQueued},
      {"synced.txt", kStatusSynced, nullptr, kStatusSynced},
      {"missing.txt", kStatusMissing, nullptr, kStatusMissing},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const RowCase& r : rows) {
    const int64_t id = Add(1, r.path);
    ASSERT_TRUE(repo_->SetStatus(id, r.status));
    if (r.job_state != nullptr) {
      // Each job gets its own id and idempotency key from n, so two jobs never clash.
      Exec(
          "INSERT INTO sync_jobs (id, mapping_id, sync_file_id, relative_path, operation, "
          "state, idempotency_key, expected_size, expected_sha256, created_at, updated_at) "
          "VALUES ('j" +
          std::to_string(n) + "', 1, " + std::to_string(id) + ", 'p', 'upload', '" + r.job_state +
          "', 'k" + std::to_string(n) + "', 1, 'h', 't', 't')");
    }
    ++n;
    ids.push_back(id);
  }
  const int64_t other_mapping = Add(2, "no-job.txt");
  ASSERT_TRUE(repo_->SetStatus(other_mapping, kStatusQueued));

  auto released = repo_->ReleaseOrphanedQueued(1);
  ASSERT_TRUE(released) << released.error().Message();
  // Three rows are released: the row without a job, the one with a completed job and the one with
  // a failed job.
  EXPECT_EQ(*released, 3);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(RowOf(ids[i])["status"], rows[i].want) << rows[i].path;
  }
  EXPECT_EQ(RowOf(other_mapping)["status"], kStatusQueued);

  // The released rows are waiting_stable now, so a second call finds none.
  released = repo_->ReleaseOrphanedQueued(1);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, 0);
}

TEST_F(ManifestTest, RetryFailedReturnsFailedRowsToWaitingStableKeepingTheirStableTime) {
  const int64_t failed_a = Add(1, "a.txt");
  const int64_t failed_b = Add(1, "b.txt");
  const int64_t synced = Add(1, "c.txt");
  const int64_t other_mapping = Add(2, "a.txt");
  for (int64_t id : {failed_a, failed_b, other_mapping})
    ASSERT_TRUE(repo_->SetStatus(id, kStatusFailed));
  ASSERT_TRUE(repo_->SetStatus(synced, kStatusSynced));
  // Kept to show that RetryFailed does not change stable_since.
  const std::string stable = RowOf(failed_a)["stable_since"];

  // Only failed_b is named, so failed_a stays failed.
  auto one = repo_->RetryFailed(1, failed_b);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(RowOf(failed_a)["status"], kStatusFailed);
  EXPECT_EQ(RowOf(failed_b)["status"], kStatusWaitingStable);

  auto all = repo_->RetryFailed(1, std::nullopt);
  ASSERT_TRUE(all) << all.error().Message();
  // Only failed_a is left failed in mapping 1.
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(RowOf(failed_a)["status"], kStatusWaitingStable);
  EXPECT_EQ(RowOf(failed_a)["stable_since"], stable);
  EXPECT_EQ(RowOf(synced)["status"], kStatusSynced);
  EXPECT_EQ(RowOf(other_mapping)["status"], kStatusFailed);

  // A row of another mapping is not reached through this one.
  auto foreign = repo_->RetryFailed(1, other_mapping);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, 0);
  EXPECT_EQ(RowOf(other_mapping)["status"], kStatusFailed);
}

}  // namespace
}  // namespace tarvel::manifest
