#include "queue/repository.h"

#include <algorithm>
#include <tuple>

#include "base/timefmt.h"

namespace tarvel::queue {

namespace {

// SQLite's extended result code for a UNIQUE constraint violation; in
// sync_jobs only the idempotency key can raise it.
constexpr int kConstraintUnique = 2067;

Job ReadJob(const storage::Statement& stmt) {
  Job job;
  job.ID = stmt.ColumnText(0);
  job.MappingID = stmt.ColumnInt64(1);
  job.SyncFileID = stmt.ColumnInt64(2);
  job.RelativePath = stmt.ColumnText(3);
  job.Operation = stmt.ColumnText(4);
  job.State = stmt.ColumnText(5);
  job.IdempotencyKey = stmt.ColumnText(6);
  job.ExpectedSize = stmt.ColumnInt64(7);
  job.ExpectedSHA256 = stmt.ColumnText(8);
  job.AttemptCount = static_cast<int>(stmt.ColumnInt64(9));
  return job;
}

constexpr char kJobColumns[] =
    "id, mapping_id, sync_file_id, relative_path, operation, state, idempotency_key, "
    "expected_size, expected_sha256, attempt_count";

base::Result<int64_t> Count(storage::Database& db, std::string_view sql,
                            std::optional<int64_t> mapping_id) {
  storage::Connection conn = db.Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(sql));
  if (mapping_id) stmt.Bind(1, *mapping_id);
  TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? stmt.ColumnInt64(0) : 0;
}

}  // namespace

namespace {

bool IsConstraintError(const base::Error& err) {
  if (base::Is(err, kErrJobAlreadyExists)) return true;
  const auto* code = base::As<storage::SqliteError>(err);
  return code != nullptr && code->code == SQLITE_CONSTRAINT;
}

base::Status EnqueueOn(storage::Connection& conn, Job& job, const std::string& at) {
  job.State = kStateQueued;
  job.AttemptCount = 0;
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("INSERT INTO sync_jobs (id, mapping_id, sync_file_id, relative_path, "
                   "operation, state, idempotency_key, expected_size, expected_sha256, "
                   "attempt_count, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  stmt.Bind(1, job.ID)
      .Bind(2, job.MappingID)
      .Bind(3, job.SyncFileID)
      .Bind(4, job.RelativePath)
      .Bind(5, job.Operation)
      .Bind(6, job.State)
      .Bind(7, job.IdempotencyKey)
      .Bind(8, job.ExpectedSize)
      .Bind(9, job.ExpectedSHA256)
      .Bind(10, int64_t{job.AttemptCount})
      .Bind(11, at)
      .Bind(12, at);
  base::Status status = stmt.Run();
  if (!status) {
    const auto* code = base::As<storage::SqliteError>(status.error());
    if (code != nullptr && code->extended_code == kConstraintUnique) {
      return base::Fail(kErrJobAlreadyExists);
    }
  }
  return status;
}

}  // namespace

base::Status Repository::Enqueue(Job& job) const {
  base::TimePoint now = clock_->Now();
  if (job.ID.empty()) job.ID = ids_->Next(now);
  storage::Connection conn = db_->Acquire();
  return EnqueueOn(conn, job, base::FormatFixedUTC(now));
}

std::vector<base::Status> Repository::EnqueueBatch(std::span<Job> jobs) const {
  std::vector<base::Status> results(jobs.size());
  if (jobs.empty()) return results;
  base::TimePoint now = clock_->Now();
  for (Job& job : jobs) {
    if (job.ID.empty()) job.ID = ids_->Next(now);
  }
  const std::string at = base::FormatFixedUTC(now);
  storage::Connection conn = db_->Acquire();
  base::Status all = storage::InTransaction(conn, [&]() -> base::Status {
    for (size_t i = 0; i < jobs.size(); ++i) {
      // A constraint error (a duplicate key, a row gone meanwhile) undoes
      // only its own statement; anything else ends the batch.
      results[i] = EnqueueOn(conn, jobs[i], at);
      if (!results[i] && !IsConstraintError(results[i].error())) return results[i];
    }
    return {};
  });
  if (!all) std::fill(results.begin(), results.end(), all);
  return results;
}

base::Result<std::optional<Job>> Repository::Claim(int64_t mapping_id, std::string_view owner,
                                                   base::Duration lease,
                                                   base::TimePoint now) const {
  TARVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                          ClaimBatch(mapping_id, owner, lease, now, ClaimLimits{}));
  if (jobs.empty()) return std::nullopt;
  return std::move(jobs.front());
}

base::Result<std::vector<Job>> Repository::ClaimBatch(int64_t mapping_id, std::string_view owner,
                                                      base::Duration lease, base::TimePoint now,
                                                      ClaimLimits limits) const {
  // Selection and lease in one statement, so two workers can never lease the
  // same job. Ties in created_at fall back to the id, which increases with
  // the order of Enqueue. The oldest jobs of each state are looked up on
  // their own, so that each is one walk of an index instead of a sort of the
  // whole backlog. Of the n jobs ready (counted up to what all sharers could
  // take), a batch takes its fair part, at most ceil(n / sharers), and a job
  // only while the jobs before it add up to less than the byte limit.
  static const std::string kSql =
      "UPDATE sync_jobs SET state = 'uploading', lease_owner = ?1, lease_expires_at = ?2, "
      "updated_at = ?3 "
      "WHERE id IN (SELECT id FROM ("
      "SELECT id, row_number() OVER w AS pos, count(*) OVER () AS ready, "
      "sum(expected_size) OVER w - expected_size AS before "
      "FROM (SELECT * FROM ("
      "SELECT * FROM (SELECT id, created_at, expected_size FROM sync_jobs WHERE mapping_id = ?4 "
      "AND state = 'queued' ORDER BY created_at, id LIMIT ?5 * ?7) "
      "UNION ALL "
      "SELECT * FROM (SELECT id, created_at, expected_size FROM sync_jobs WHERE mapping_id = ?4 "
      "AND state = 'retry_wait' AND next_retry_at <= ?3 ORDER BY created_at, id LIMIT ?5 * ?7)) "
      "ORDER BY created_at, id LIMIT ?5 * ?7) "
      "WINDOW w AS (ORDER BY created_at, id)) "
      "WHERE pos <= ?5 AND pos * ?7 < ready + ?7 AND (pos = 1 OR before < ?6)) "
      "RETURNING " +
      std::string(kJobColumns) + ", created_at";
  std::vector<std::pair<std::string, Job>> claimed;
  {
    storage::Connection conn = db_->Acquire();
    TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kSql));
    stmt.Bind(1, owner)
        .Bind(2, base::FormatFixedUTC(now + lease))
        .Bind(3, base::FormatFixedUTC(now))
        .Bind(4, mapping_id)
        .Bind(5, int64_t{std::max(limits.max_jobs, 1)})
        .Bind(6, limits.max_bytes)
        .Bind(7, int64_t{std::max(limits.sharers, 1)});
    for (;;) {
      TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      claimed.emplace_back(stmt.ColumnText(10), ReadJob(stmt));
    }
  }
  // RETURNING gives the rows in no set order; hand them out oldest first.
  std::sort(claimed.begin(), claimed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.ID) < std::tie(b.first, b.second.ID);
  });
  std::vector<Job> jobs;
  jobs.reserve(claimed.size());
  for (auto& [created_at, job] : claimed) jobs.push_back(std::move(job));
  return jobs;
}

base::Result<std::optional<Job>> Repository::GetByIdempotencyKey(std::string_view key) const {
  static const std::string kSql = "SELECT " + std::string(kJobColumns) +
                                  ", last_error_code FROM sync_jobs WHERE idempotency_key = ?";
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kSql));
  stmt.Bind(1, key);
  TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::nullopt;
  Job job = ReadJob(stmt);
  job.LastErrorCode = stmt.ColumnText(10);  // NULL reads as empty
  return job;
}

base::Status Repository::Complete(std::string_view id, base::TimePoint at) const {
  std::string when = base::FormatFixedUTC(at);
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_jobs SET state = 'completed', completed_at = ?, updated_at = ?, "
                   "lease_owner = NULL, lease_expires_at = NULL WHERE id = ?"));
  stmt.Bind(1, when).Bind(2, when).Bind(3, id);
  return stmt.Run();
}

base::Status Repository::FailRetryable(std::string_view id, std::string_view code,
                                       std::string_view message, int attempts,
                                       base::TimePoint next_retry_at) const {
  std::string now = base::FormatFixedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_jobs SET state = 'retry_wait', attempt_count = ?, "
                   "next_retry_at = ?, last_error_code = ?, last_error_message = ?, "
                   "updated_at = ?, lease_owner = NULL, lease_expires_at = NULL WHERE id = ?"));
  stmt.Bind(1, int64_t{attempts})
      .Bind(2, base::FormatFixedUTC(next_retry_at))
      .Bind(3, code)
      .Bind(4, message)
      .Bind(5, now)
      .Bind(6, id);
  return stmt.Run();
}

base::Status Repository::FailPermanent(std::string_view id, std::string_view code,
                                       std::string_view message, base::TimePoint at) const {
  std::string when = base::FormatFixedUTC(at);
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_jobs SET state = 'failed', last_error_code = ?, "
                   "last_error_message = ?, completed_at = ?, updated_at = ?, "
                   "lease_owner = NULL, lease_expires_at = NULL WHERE id = ?"));
  stmt.Bind(1, code).Bind(2, message).Bind(3, when).Bind(4, when).Bind(5, id);
  return stmt.Run();
}

base::Status Repository::Requeue(std::string_view id) const {
  std::string now = base::FormatFixedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_jobs SET state = 'queued', lease_owner = NULL, "
                                       "lease_expires_at = NULL, updated_at = ? WHERE id = ?"));
  stmt.Bind(1, now).Bind(2, id);
  return stmt.Run();
}

base::Status Repository::Delete(std::string_view id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("DELETE FROM sync_jobs WHERE id = ?"));
  stmt.Bind(1, id);
  return stmt.Run();
}

base::Result<int64_t> Repository::RecoverExpiredLeases(base::TimePoint now) const {
  std::string when = base::FormatFixedUTC(now);
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_jobs SET state = 'queued', lease_owner = NULL, "
                                       "lease_expires_at = NULL, updated_at = ?1 "
                                       "WHERE state = 'uploading' AND lease_expires_at < ?1"));
  stmt.Bind(1, when);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

base::Result<int64_t> Repository::RecoverAllLeases() const {
  std::string now = base::FormatFixedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_jobs SET state = 'queued', lease_owner = NULL, "
                                       "lease_expires_at = NULL, updated_at = ? "
                                       "WHERE state = 'uploading'"));
  stmt.Bind(1, now);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

base::Result<int64_t> Repository::CountActive(int64_t mapping_id) const {
  return Count(*db_,
               "SELECT count(*) FROM sync_jobs WHERE mapping_id = ? "
               "AND state IN ('queued', 'retry_wait', 'uploading')",
               mapping_id);
}

base::Result<int64_t> Repository::TotalBacklog() const {
  return Count(*db_,
               "SELECT count(*) FROM sync_jobs "
               "WHERE state IN ('queued', 'retry_wait', 'uploading')",
               std::nullopt);
}

base::Result<std::optional<base::TimePoint>> Repository::NextRetryAt(int64_t mapping_id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("SELECT min(next_retry_at) FROM sync_jobs "
                                       "WHERE mapping_id = ? AND state = 'retry_wait'"));
  stmt.Bind(1, mapping_id);
  TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row || stmt.ColumnIsNull(0)) return std::nullopt;
  base::Result<base::TimePoint> at = base::ParseRFC3339(stmt.ColumnText(0));
  if (!at) return base::Fail(base::Wrap(at.error(), "queue: next retry time"));
  return *at;
}

}  // namespace tarvel::queue
