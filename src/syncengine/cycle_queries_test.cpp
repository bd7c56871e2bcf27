// The statements a scan cycle, the workers and the lease sweeps run stay
// index walks however many rows the manifest and the queue hold: no
// statement reads sync_files or sync_jobs from end to end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "syncengine/runtime.h"
#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

// The text of every statement the connection runs while it is alive.
class StatementLog {
 public:
  explicit StatementLog(storage::Database& db) : db_(db) {
    storage::Connection conn = db_.Acquire();
    sqlite3_trace_v2(conn.Raw(), SQLITE_TRACE_STMT, &StatementLog::Traced, this);
  }
  ~StatementLog() {
    storage::Connection conn = db_.Acquire();
    sqlite3_trace_v2(conn.Raw(), 0, nullptr, nullptr);
  }
  std::set<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  static int Traced(unsigned, void* self, void* stmt, void*) {
    auto* log = static_cast<StatementLog*>(self);
    std::lock_guard lock(log->mu_);
    log->texts_.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }

  storage::Database& db_;
  mutable std::mutex mu_;
  std::set<std::string> texts_;
};

class CycleQueriesTest : public EngineTest {
 protected:
  // The lines of EXPLAIN QUERY PLAN for `sql`.
  std::vector<std::string> QueryPlan(const std::string& sql) {
    storage::Connection conn = db_->Acquire();
    auto stmt = conn.Prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << sql;
    std::vector<std::string> lines;
    if (!stmt) return lines;
    for (;;) {
      auto row = stmt->Step();
      EXPECT_TRUE(row) << sql;
      if (!row || !*row) break;
      lines.push_back(stmt->ColumnText(3));
    }
    return lines;
  }

  // Every statement of `texts` (all parts of a plan) reads sync_files and
  // sync_jobs by index. A full scan shows as "SCAN <table or alias>"; only
  // tables of a handful of rows may be read that way.
  void ExpectIndexWalksOnly(const std::set<std::string>& texts) {
    for (const std::string& sql : texts) {
      if (sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK") ||
          sql.starts_with("PRAGMA")) {
        continue;
      }
      for (const std::string& line : QueryPlan(sql)) {
        if (!line.starts_with("SCAN ")) continue;
        const bool small = line.starts_with("SCAN sync_mappings") ||
                           line.starts_with("SCAN app_state") || line == "SCAN CONSTANT ROW";
        EXPECT_TRUE(small) << line << "\n  in: " << sql;
      }
    }
  }

  // Each of `parts` is found in one of `texts`.
  static void ExpectRun(const std::set<std::string>& texts,
                        std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
      bool found = false;
      for (const std::string& t : texts) found = found || t.find(part) != std::string::npos;
      EXPECT_TRUE(found) << part;
    }
  }
};

TEST_F(CycleQueriesTest, EveryStatementOfACycleWalksAnIndex) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  for (int i = 0; i < 5; ++i) WriteSource(id, "f" + std::to_string(i), "content");
  auto sup = MakeSupervisor();
  auto m = mappings_->Get(id);
  ASSERT_TRUE(m);
  auto rt = std::make_unique<mappingRuntime>(sup.get(), base::Context::Background(), *m);

  std::set<std::string> texts;
  auto logged = [&](const std::function<void()>& fn) {
    StatementLog log(*db_);
    fn();
    texts.merge(log.Texts());
  };
  logged([&] {
    ASSERT_FALSE(rt->cycle());  // new rows
    clock_.Advance(1s);
    ASSERT_FALSE(rt->cycle());  // hashed and queued
  });
  // A queued row whose job is gone is released (and queued again), a gone
  // file is swept.
  ASSERT_TRUE(db_->Acquire().Exec("DELETE FROM sync_jobs WHERE relative_path = 'f1'"));
  std::filesystem::remove(SourceOf(id) + "/f0");
  clock_.Advance(1s);
  logged([&] {
    ASSERT_FALSE(rt->cycle());
    rt->snapshot();  // the counts a status shows
  });
  EXPECT_EQ(Row(id, "f0")->Status, "missing");
  EXPECT_TRUE(JobOf(id, "f1"));

  // The statements this is about were all run.
  ExpectRun(texts, {
                       "WHERE mapping_id = ? AND normalized_path >= ?",  // GetByPaths
                       "FROM sync_files WHERE mapping_id = ? AND normalized_path = ?",  // GetByPath
                       "INSERT INTO sync_files",                               // InsertBatch
                       "INSERT INTO sync_jobs",                                // EnqueueBatch
                       "SELECT id FROM sync_files WHERE mapping_id = ?",       // missing sweep
                       "UPDATE sync_files SET status = 'waiting_stable'",      // orphaned rows
                       "SELECT count(*) FROM sync_jobs WHERE mapping_id IN",   // TotalBacklog
                       "FROM sync_files WHERE mapping_id = ? AND status = ?",  // status counts
                   });
  ExpectIndexWalksOnly(texts);
}

TEST_F(CycleQueriesTest, EveryStatementOfTheWorkersAndTheLeaseSweepsWalksAnIndex) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  for (int i = 0; i < 6; ++i) {
    WriteSource(id, "f" + std::to_string(i), "content " + std::to_string(i));
  }
  // One upload fails for now: its job waits for a retry.
  AddFault(
      {{"method", "POST"}, {"path_prefix", "/api/v1/sync/uploads"}, {"status", 500}, {"count", 1}});
  std::set<std::string> texts;
  {
    StatementLog log(*db_);
    auto sup = MakeSupervisor();
    ASSERT_TRUE(sup->Start(base::Context::Background()));
    // (These counts run on the logged connection too: by index as well.)
    const std::string mapping = std::to_string(id);
    ASSERT_TRUE(WaitFor([&] {
      return CountSQL("SELECT count(*) FROM sync_files WHERE mapping_id = " + mapping +
                      " AND status = 'synced'") == 5 &&
             CountSQL("SELECT count(*) FROM sync_jobs WHERE mapping_id = " + mapping +
                      " AND state = 'retry_wait'") == 1;
    }));
    sup->Stop();
    ASSERT_TRUE(jobs_->RecoverExpiredLeases(clock_.Now()));
    ASSERT_TRUE(jobs_->RecoverAllLeases());
    ASSERT_TRUE(jobs_->NextRetryAt(id));
    ASSERT_TRUE(jobs_->ClaimBatch(id, "w", kLease, clock_.Now() + std::chrono::hours(1),
                                  {.max_jobs = 8, .max_bytes = 1 << 20, .sharers = 2}));
    texts = log.Texts();
  }
  ExpectRun(texts, {
                       "AND state = 'queued' ORDER BY created_at",        // claim: queued
                       "AND state = 'retry_wait' AND next_retry_at <=",   // claim: due retries
                       "SET state = 'uploading'",                         // lease
                       "SET state = 'completed'",                         // Complete
                       "SET state = 'retry_wait'",                        // FailRetryable
                       "UPDATE sync_files SET last_synced_at",            // SettleUploaded
                       "SELECT min(next_retry_at)",                       // NextRetryAt
                       "AND state = 'uploading' AND lease_expires_at <",  // RecoverExpiredLeases
                   });
  ExpectIndexWalksOnly(texts);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
