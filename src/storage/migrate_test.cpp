/*
 * Tests Migrate on fresh database files. It checks that the embedded migrations build exactly the
 * expected tables, columns, defaults, foreign keys and indexes, and that a second run changes
 * nothing. It also checks that a failing migration is rolled back entirely while earlier ones
 * stay, and that explicit migrations run in byte order of their names. Rows and Columns return
 * query results as lists of strings, so schemas are compared as text.
 */
#include "storage/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace tarvel::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::TempDir;

// Collects column 0 of each row as text, on one connection held for the whole read.
std::vector<std::string> Rows(Database& db, const std::string& sql) {
  Connection conn = db.Acquire();
  auto stmt = conn.Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().Message();
  std::vector<std::string> rows;
  while (*stmt->Step()) rows.push_back(stmt->ColumnText(0));
  return rows;
}

// "name type notnull default pk" for each column of a table.
std::vector<std::string> Columns(Database& db, const std::string& table) {
  // The table name is spliced into the SQL text. A column with no default shows "-". For example,
  // "enabled INTEGER 1 1 0" is NOT NULL with default 1 and outside the key, and "id INTEGER 0 - 1"
  // is an INTEGER PRIMARY KEY not declared NOT NULL.
  return Rows(
      db,
      "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') "
      "|| ' ' || pk FROM pragma_table_info('" +
          table + "') ORDER BY cid");
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(dir_.Join("agent.db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
  }
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(MigrateTest, CreatesTheCompleteSchema) {
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_THAT(
      Rows(*db_,
           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
           "'sqlite_%' ORDER BY name"),
      ElementsAre("app_state", "schema_migrations", "sync_files", "sync_jobs", "sync_mappings"));
  // Names are recorded in the order applied, here also byte order.
  EXPECT_THAT(Rows(*db_, "SELECT name FROM schema_migrations"),
              ElementsAre("0001_initial.sql", "0002_claim_index.sql", "0003_jobs_by_file.sql",
                          "0004_retry_index.sql"));

  EXPECT_THAT(Columns(*db_, "app_state"),
              ElementsAre("key TEXT 0 - 1", "value TEXT 1 - 0", "updated_at TEXT 1 - 0"));
  EXPECT_THAT(
      Columns(*db_, "sync_mappings"),
      ElementsAre(
          "id INTEGER 0 - 1", "name TEXT 1 - 0", "source_path TEXT 1 - 0",
          "directory_id INTEGER 1 - 0", "remote_folder_name TEXT 1 - 0", "enabled INTEGER 1 1 0",
          "paused INTEGER 1 0 0", "include_patterns_json TEXT 1 '[\"**/*\"]' 0",
          "exclude_patterns_json TEXT 1 '[]' 0", "scan_interval_seconds INTEGER 1 120 0",
          "stable_file_seconds INTEGER 1 30 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0"));
  EXPECT_THAT(
      Columns(*db_, "sync_files"),
      ElementsAre("id INTEGER 0 - 1", "mapping_id INTEGER 1 - 0", "relative_path TEXT 1 - 0",
                  "normalized_path TEXT 1 - 0", "source_size INTEGER 1 - 0",
                  "source_modified_ns INTEGER 1 - 0", "source_checksum TEXT 0 - 0",
                  "remote_document_id INTEGER 0 - 0", "remote_file_id INTEGER 0 - 0",
                  "status TEXT 1 - 0", "first_seen_at TEXT 1 - 0", "last_seen_at TEXT 1 - 0",
                  "stable_since TEXT 0 - 0", "last_synced_at TEXT 0 - 0",
                  "missing_since TEXT 0 - 0", "last_error TEXT 0 - 0"));
  EXPECT_THAT(Columns(*db_, "sync_jobs"),
              ElementsAre("id TEXT 0 - 1", "mapping_id INTEGER 1 - 0", "sync_file_id INTEGER 1 - 0",
                          "relative_path TEXT 1 - 0", "operation TEXT 1 - 0", "state TEXT 1 - 0",
                          "idempotency_key TEXT 1 - 0", "expected_size INTEGER 1 - 0",
                          "expected_sha256 TEXT 1 - 0", "attempt_count INTEGER 1 0 0",
                          "next_retry_at TEXT 0 - 0", "lease_owner TEXT 0 - 0",
                          "lease_expires_at TEXT 0 - 0", "last_error_code TEXT 0 - 0",
                          "last_error_message TEXT 0 - 0", "created_at TEXT 1 - 0",
                          "updated_at TEXT 1 - 0", "completed_at TEXT 0 - 0"));
  EXPECT_THAT(Columns(*db_, "schema_migrations"), ElementsAre("name TEXT 0 - 1"));

  // AUTOINCREMENT on sync_files only (it keeps ids from being reused).
  EXPECT_THAT(Rows(*db_, "SELECT name FROM sqlite_schema WHERE sql LIKE '%AUTOINCREMENT%'"),
              ElementsAre("sync_files"));

  // Each table is joined with its foreign keys. Every key must point at its parent's id with ON
  // DELETE CASCADE.
  EXPECT_THAT(Rows(*db_,
                   "SELECT m.name || '.' || \"from\" || ' -> ' || \"table\" || '.' || \"to\" "
                   "|| ' ' || on_delete FROM sqlite_schema m, pragma_foreign_key_list(m.name) "
                   "WHERE m.type = 'table' ORDER BY 1"),
              ElementsAre("sync_files.mapping_id -> sync_mappings.id CASCADE",
                          "sync_jobs.mapping_id -> sync_mappings.id CASCADE",
                          "sync_jobs.sync_file_id -> sync_files.id CASCADE"));

  // sql IS NOT NULL keeps only declared indexes and leaves out those SQLite builds for UNIQUE and
  // PRIMARY KEY constraints. Those automatic indexes are checked through their origin below.
  EXPECT_THAT(Rows(*db_,
                   "SELECT m.name || ': ' || group_concat(ii.name, ',') FROM sqlite_schema m, "
                   "pragma_index_info(m.name) ii WHERE m.type = 'index' AND m.sql IS NOT NULL "
                   "GROUP BY m.name ORDER BY m.name"),
              ElementsAre("idx_sync_files_mapping_status: mapping_id,status",
                          "idx_sync_jobs_claim: mapping_id,state,created_at,id",
                          "idx_sync_jobs_file: sync_file_id,state",
                          "idx_sync_jobs_retry: mapping_id,next_retry_at"));
  // Only jobs waiting for a retry are in the retry index.
  EXPECT_THAT(Rows(*db_, "SELECT sql FROM sqlite_schema WHERE name = 'idx_sync_jobs_retry'"),
              ElementsAre(::testing::EndsWith("WHERE state = 'retry_wait'")));
  // The two UNIQUE constraints.
  EXPECT_THAT(Rows(*db_,
                   "SELECT m.name || ': ' || group_concat(ii.name, ',') FROM sqlite_schema m, "
                   "pragma_index_list(m.name) il, pragma_index_info(il.name) ii "
                   "WHERE m.type = 'table' AND il.origin = 'u' GROUP BY il.name ORDER BY 1"),
              ElementsAre("sync_files: mapping_id,normalized_path", "sync_jobs: idempotency_key"));
}

TEST_F(MigrateTest, SecondRunChangesNothing) {
  ASSERT_TRUE(Migrate(*db_));
  // The full SQL text of every schema object is compared, so a rerun that recreated or altered
  // anything would show up.
  auto schema_before = Rows(*db_, "SELECT sql FROM sqlite_schema ORDER BY name");
  auto status = Migrate(*db_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(Rows(*db_, "SELECT sql FROM sqlite_schema ORDER BY name"), schema_before);
  EXPECT_THAT(Rows(*db_, "SELECT name FROM schema_migrations"),
              ElementsAre("0001_initial.sql", "0002_claim_index.sql", "0003_jobs_by_file.sql",
                          "0004_retry_index.sql"));
}

TEST_F(MigrateTest, FaultyLastStatementLeavesNothingBehind) {
  // The third statement fails after the first two have run, so only the transaction's rollback can
  // remove extra and other. 0001_good is listed second but sorts first, so it commits before the
  // failure.
  const MigrationFile migrations[] = {
      {"0002_broken.sql",
       "CREATE TABLE extra (id INTEGER);\nCREATE TABLE other (id INTEGER);\n"
       "CREATE TABLEX nonsense (id);"},
      {"0001_good.sql", "CREATE TABLE first (id INTEGER);"},
  };
  auto status = Migrate(*db_, migrations);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), StartsWith("migration 0002_broken.sql: "));
  EXPECT_NE(status.error().Message().find("syntax error"), std::string::npos);
  // The earlier migration stays applied, the faulty one left no trace.
  EXPECT_THAT(Rows(*db_, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
              ElementsAre("first", "schema_migrations"));
  EXPECT_THAT(Rows(*db_, "SELECT name FROM schema_migrations"), ElementsAre("0001_good.sql"));
}

TEST_F(MigrateTest, AppliesInByteOrderOfNames) {
  // 0002 depends on 0001; listed out of order and with an uppercase name that
  // sorts before the lowercase one by byte value.
  const MigrationFile migrations[] = {
      {"0002_b.sql", "INSERT INTO log VALUES ('0002_b');"},
      {"0002_B.sql", "INSERT INTO log VALUES ('0002_B');"},
      {"0001_a", "CREATE TABLE log (v TEXT);"},
  };
  // Sorted, the order is 0001_a, 0002_B, 0002_b. Run in listed order, 0002_b would insert into a
  // table that does not exist yet.
  ASSERT_TRUE(Migrate(*db_, migrations));
  // rowid follows insertion order, so this list is the order in which the two migrations ran.
  EXPECT_THAT(Rows(*db_, "SELECT v FROM log ORDER BY rowid"), ElementsAre("0002_B", "0002_b"));
}

}  // namespace
}  // namespace tarvel::storage
