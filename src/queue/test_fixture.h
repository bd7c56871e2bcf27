/*
 * Gives each queue test a new database file in a temporary directory, migrated and seeded with
 * sync mappings 1 and 2, plus a Repository over it whose clock is fixed at a known instant.
 * Helpers add the sync_files rows that jobs refer to, build upload jobs, enqueue them, and read a
 * stored job row back by column name. SetUp must finish before any helper runs, since it sets db_
 * and repo_.
 */
#ifndef TARVEL_QUEUE_TEST_FIXTURE_H_
#define TARVEL_QUEUE_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/timefmt.h"
#include "queue/repository.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"

namespace tarvel::queue::testing {

inline base::TimePoint T(const char* text) { return *base::ParseRFC3339(text); }

// A migrated database with mappings 1 and 2 and helpers to make the manifest
// rows jobs point at.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Open(path());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
    // Migrations create the tables, so this must come before the seed insert below.
    ASSERT_TRUE(storage::Migrate(*db_));
    Exec(
        "INSERT INTO sync_mappings (id, name, source_path, directory_id, remote_folder_name, "
        "created_at, updated_at) VALUES (1, 'a', '/a', 1, 'r', 't', 't'), "
        "(2, 'b', '/b', 1, 'r', 't', 't')");
    repo_ = std::make_unique<Repository>(db_, clock_);
  }

  std::string path() const { return dir_.Join("agent.db"); }

  void Exec(const std::string& sql) {
    storage::Connection conn = db_->Acquire();
    auto status = conn.Exec(sql);
    ASSERT_TRUE(status) << status.error().Message();
  }

  int64_t AddFile(int64_t mapping) {
    storage::Connection conn = db_->Acquire();
    // Each path is 'p' plus the current row count, so the first file gets p0 and the next p1,
    // keeping paths distinct while no rows are deleted.
    auto stmt = *conn.Prepare(
        "INSERT INTO sync_files (mapping_id, relative_path, normalized_path, source_size, "
        "source_modified_ns, status, first_seen_at, last_seen_at) "
        "VALUES (?, 'p' || (SELECT count(*) FROM sync_files), "
        "'p' || (SELECT count(*) FROM sync_files), 1, 1, 'queued', 't', 't')");
    stmt.Bind(1, mapping);
    EXPECT_TRUE(stmt.Run());
    // Read on the same connection that ran the insert, so it yields the new file's id.
    return conn.LastInsertRowId();
  }

  Job NewJob(int64_t mapping, const std::string& key) {
    Job job;
    job.MappingID = mapping;
    job.SyncFileID = AddFile(mapping);
    job.RelativePath = "Docs/" + key + ".txt";
    job.Operation = kOperationUpload;
    job.IdempotencyKey = key;
    job.ExpectedSize = 1234;
    // Sixty-four characters, the length of a hex SHA-256 digest.
    job.ExpectedSHA256 = std::string(64, 'e');
    return job;
  }

  // Enqueues a new job of the mapping and returns it as stored.
  Job Add(int64_t mapping, const std::string& key) {
    Job job = NewJob(mapping, key);
    auto status = repo_->Enqueue(job);
    EXPECT_TRUE(status) << status.error().Message();
    return job;
  }

  // Every column of one job row as text ("NULL" for NULL).
  std::map<std::string, std::string> RowOf(const std::string& id) {
    storage::Connection conn = db_->Acquire();
    std::vector<std::string> names;
    // Column names are taken in cid order so that name index c matches column c of SELECT *.
    auto columns = *conn.Prepare("SELECT name FROM pragma_table_info('sync_jobs') ORDER BY cid");
    while (*columns.Step()) names.push_back(columns.ColumnText(0));
    auto stmt = *conn.Prepare("SELECT * FROM sync_jobs WHERE id = ?");
    stmt.Bind(1, id);
    std::map<std::string, std::string> row;
    // An unknown id gives an empty map rather than a failure.
    if (!*stmt.Step()) return row;
    for (size_t c = 0; c < names.size(); ++c) {
      int col = static_cast<int>(c);
      row[names[c]] = stmt.ColumnIsNull(col) ? "NULL" : stmt.ColumnText(col);
    }
    return row;
  }

  // Declared first, so it is destroyed last, after repo_ and db_ let go of the database file
  // inside it.
  testutil::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  base::FakeClock clock_{T("2025-01-31T08:05:09.12Z")};
  std::unique_ptr<Repository> repo_;
};

}  // namespace tarvel::queue::testing

#endif  // TARVEL_QUEUE_TEST_FIXTURE_H_
