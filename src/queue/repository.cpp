/*
 * Keeps the upload queue in the sync_jobs table. Jobs are inserted as queued and leased to a
 * worker by a claim. An outcome call then moves a job to completed, failed or retry_wait, and a
 * requeue or lease recovery moves it back to queued. Each public method acquires its own
 * connection from the shared database and runs one prepared statement, except EnqueueBatch and
 * ClaimBatch, which run several statements in one transaction on one connection. Times are written
 * with base::FormatFixedUTC so SQL compares and sorts them as text, and each id takes its time
 * part from the same clock reading used for created_at.
 */
#include "queue/repository.h"

#include <algorithm>
#include <tuple>

#include "base/timefmt.h"

namespace tarvel::queue {

namespace {

// SQLite's extended result code for a UNIQUE constraint violation; in
// sync_jobs only the idempotency key can raise it.
constexpr int kConstraintUnique = 2067;

// Decodes a row whose first ten columns follow kJobColumns. LastErrorCode is left empty, so only
// GetByIdempotencyKey, which reads one more column, fills it.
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

// Shared by the lease's RETURNING clause and the lookup by key, so both hand ReadJob the same
// order. A column added here needs a matching read in ReadJob, and it shifts the index
// GetByIdempotencyKey reads last_error_code from.
constexpr char kJobColumns[] =
    "id, mapping_id, sync_file_id, relative_path, operation, state, idempotency_key, "
    "expected_size, expected_sha256, attempt_count";

// Runs one count query. The mapping is bound as the first parameter only when given, so
// TotalBacklog's statement has no parameter at all; count(*) always yields one row, and the zero
// covers a step that returns none.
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

// Treats as a per-job refusal both the translated duplicate key and any error whose primary SQLite
// result code is SQLITE_CONSTRAINT. That includes a foreign key failure on a manifest row that no
// longer exists.
bool IsConstraintError(const base::Error& err) {
  if (base::Is(err, kErrJobAlreadyExists)) return true;
  const auto* code = base::As<storage::SqliteError>(err);
  return code != nullptr && code->code == SQLITE_CONSTRAINT;
}

// Stores the job with one INSERT on the caller's connection, so EnqueueBatch can run it inside its
// transaction. State and AttemptCount are overwritten before binding, so the caller's struct shows
// queued with zero attempts even when the insert then fails.
base::Status EnqueueOn(storage::Connection& conn, Job& job, const std::string& at) {
  job.State = kStateQueued;
  job.AttemptCount = 0;
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("INSERT INTO sync_jobs (id, mapping_id, sync_file_id, relative_path, "
                   "operation, state, idempotency_key, expected_size, expected_sha256, "
                   "attempt_count, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  // Bindings follow the column list. created_at and updated_at both take `at`, so a fresh job's
  // two times are equal.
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
    // Only the extended code of a UNIQUE violation is translated. A duplicate id reports a
    // different extended code and, like a foreign key failure, comes back as the database's own
    // error.
    if (code != nullptr && code->extended_code == kConstraintUnique) {
      return base::Fail(kErrJobAlreadyExists);
    }
  }
  return status;
}

}  // namespace

// One clock reading serves both the id's time part and the stored timestamps, so a job's id and
// created_at agree to the millisecond.
base::Status Repository::Enqueue(Job& job) const {
  base::TimePoint now = clock_->Now();
  if (job.ID.empty()) job.ID = ids_->Next(now);
  storage::Connection conn = db_->Acquire();
  return EnqueueOn(conn, job, base::FormatFixedUTC(now));
}

// An empty span gives an empty vector and touches neither the clock nor the database.
std::vector<base::Status> Repository::EnqueueBatch(std::span<Job> jobs) const {
  std::vector<base::Status> results(jobs.size());
  if (jobs.empty()) return results;
  base::TimePoint now = clock_->Now();
  // Ids are drawn before the transaction, in span order, from one clock reading. Within that
  // millisecond they increase with the batch order, and claims, which break created_at ties by id,
  // follow that order.
  for (Job& job : jobs) {
    if (job.ID.empty()) job.ID = ids_->Next(now);
  }
  // Every job of the batch shares this one created_at text.
  const std::string at = base::FormatFixedUTC(now);
  storage::Connection conn = db_->Acquire();
  base::Status all = storage::InTransaction(conn, [&]() -> base::Status {
    for (size_t i = 0; i < jobs.size(); ++i) {
      // A constraint error (a duplicate key, a row gone meanwhile) undoes
      // only its own statement; anything else ends the batch.
      results[i] = EnqueueOn(conn, jobs[i], at);
      // Returning a non-constraint error from the lambda makes InTransaction give up the whole
      // batch. At that point, entries before this index may still read as success.
      if (!results[i] && !IsConstraintError(results[i].error())) return results[i];
    }
    return {};
  });
  // When the transaction fails, the earlier per-job successes were undone too, so every entry is
  // replaced by the one error. For example, a write failure at job 3 of 5 leaves all five
  // reporting it.
  if (!all) std::fill(results.begin(), results.end(), all);
  return results;
}

// A claim of one. ClaimLimits{} means max_jobs 1, max_bytes 0 and sharers 1, so PickBatch keeps
// only the first candidate; the byte limit never matters, because the first job is always taken.
base::Result<std::optional<Job>> Repository::Claim(int64_t mapping_id, std::string_view owner,
                                                   base::Duration lease,
                                                   base::TimePoint now) const {
  TARVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                          ClaimBatch(mapping_id, owner, lease, now, ClaimLimits{}));
  if (jobs.empty()) return std::nullopt;
  return std::move(jobs.front());
}

namespace {

// A ready job as the claim's selection sees it.
struct Candidate {
  // created_at is compared before id, so ties in time fall back to the id. Both are text, which
  // orders correctly because times are fixed-width and ids drawn by Enqueue increase with the
  // clock.
  std::string created_at, id;
  int64_t expected_size = 0;
  bool operator<(const Candidate& o) const {
    return std::tie(created_at, id) < std::tie(o.created_at, o.id);
  }
};

// Appends what one query of ready jobs selects: (id, created_at,
// expected_size) with the mapping as ?1, the number of rows as ?2 and, when
// given, the current time as ?3.
base::Status ReadCandidates(storage::Connection& conn, std::string_view sql, int64_t mapping_id,
                            int64_t limit, const std::string* now, std::vector<Candidate>& out) {
  // The same routine serves both ready-state queries. The time is bound as ?3 only for the retry
  // query, whose SQL refers to it.
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(sql));
  stmt.Bind(1, mapping_id).Bind(2, limit);
  if (now != nullptr) stmt.Bind(3, *now);
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return {};
    // Columns are read by position: 1 is created_at, 0 is id and 2 is expected_size, matching the
    // member order of Candidate.
    out.push_back({stmt.ColumnText(1), stmt.ColumnText(0), stmt.ColumnInt64(2)});
  }
}

// The batch out of the ready jobs, oldest first: at most max_jobs, at most
// ceil(ready / sharers), and a job only while the ones before it stay under
// max_bytes; the first is always taken.
std::vector<Candidate> PickBatch(std::vector<Candidate> ready,
                                 const Repository::ClaimLimits& limits) {
  // Sorting merges the two separately read lists, queued jobs and due retries, into one
  // oldest-first order.
  std::sort(ready.begin(), ready.end());
  // Values of sharers and max_jobs below 1 count as 1. Example: 5 ready with sharers 2 gives fair
  // = (5 + 1) / 2 = 3, and with max_jobs 8 take is min(8, 3) = 3; 2 ready with 2 sharers gives 1.
  const int64_t sharers = std::max(limits.sharers, 1);
  const int64_t fair = (static_cast<int64_t>(ready.size()) + sharers - 1) / sharers;
  const int64_t take = std::min<int64_t>(std::max(limits.max_jobs, 1), fair);
  int64_t before = 0;
  size_t n = 0;
  // The byte check looks only at the jobs already taken. With max_bytes 1000 and sizes of 400, the
  // sums before each job are 0, 400, 800 and 1200, so three are taken. A first job of 5000 is
  // taken alone, because n == 0 skips the check. A 5000-byte third job after two of 10 is still
  // taken, since 20 < 1000.
  while (n < ready.size() && static_cast<int64_t>(n) < take &&
         (n == 0 || before < limits.max_bytes)) {
    before += ready[n].expected_size;
    ++n;
  }
  // Truncating to n keeps the sorted prefix, so the batch is always the oldest of the jobs read.
  ready.resize(n);
  return ready;
}

}  // namespace

base::Result<std::vector<Job>> Repository::ClaimBatch(int64_t mapping_id, std::string_view owner,
                                                      base::Duration lease, base::TimePoint now,
                                                      ClaimLimits limits) const {
  // Selection and lease in one write transaction, so two workers can never
  // lease the same job. Ties in created_at fall back to the id, which
  // increases with the order of Enqueue. The oldest jobs of each ready state
  // are read on their own, each one walk of the claim index, as many as all
  // sharers could take, so the fair part can be judged.
  const std::string at = base::FormatFixedUTC(now);
  // The lease end is computed once, so every job of the batch gets the same lease_expires_at. `at`
  // serves both as updated_at and as the due check for retries.
  const std::string expires = base::FormatFixedUTC(now + lease);
  // Each state query reads at most max_jobs × sharers rows; when more are ready, the fair share
  // computed from that window already reaches max_jobs. Example: max_jobs 8 and sharers 2 read at
  // most 16 per state, and 20 queued jobs give fair = 16 / 2 = 8.
  const int64_t window = int64_t{std::max(limits.max_jobs, 1)} * std::max(limits.sharers, 1);
  std::vector<Job> jobs;
  storage::Connection conn = db_->Acquire();
  base::Status status = storage::InTransaction(conn, [&]() -> base::Status {
    std::vector<Candidate> ready;
    // Queued jobs are read first and due retries appended; their order in `ready` does not matter,
    // since PickBatch sorts.
    TARVEL_RETURN_IF_ERROR(
        ReadCandidates(conn,
                       "SELECT id, created_at, expected_size FROM sync_jobs WHERE mapping_id = ?1 "
                       "AND state = 'queued' ORDER BY created_at, id LIMIT ?2",
                       mapping_id, window, nullptr, ready));
    // next_retry_at <= now makes a retry due at exactly now ready. One due a nanosecond later is
    // not, because the fixed-width texts keep nanoseconds.
    TARVEL_RETURN_IF_ERROR(ReadCandidates(
        conn,
        "SELECT id, created_at, expected_size FROM sync_jobs WHERE mapping_id = ?1 "
        "AND state = 'retry_wait' AND next_retry_at <= ?3 ORDER BY created_at, id LIMIT ?2",
        mapping_id, window, &at, ready));
    // Built once. RETURNING hands back the updated row in kJobColumns order, so the leased job
    // already shows state uploading without a second read.
    static const std::string kLeaseSql =
        "UPDATE sync_jobs SET state = 'uploading', lease_owner = ?1, lease_expires_at = ?2, "
        "updated_at = ?3 WHERE id = ?4 RETURNING " +
        std::string(kJobColumns);
    for (const Candidate& c : PickBatch(std::move(ready), limits)) {
      TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kLeaseSql));
      // Every job of the batch gets the same owner, lease end and update time.
      stmt.Bind(1, owner).Bind(2, expires).Bind(3, at).Bind(4, c.id);
      TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      // A candidate whose UPDATE returns no row adds nothing, so the result can be shorter than
      // the picked batch.
      if (row) jobs.push_back(ReadJob(stmt));
    }
    return {};
  });
  // A failed transaction discards the collected jobs, so a caller never receives jobs whose lease
  // was rolled back.
  if (!status) return base::Fail(status.error());
  return jobs;
}

// Relies on idempotency_key being unique over the queue: at most one row matches, so only the
// first step is read.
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

// completed_at and updated_at both take the caller's time, and the lease columns are cleared.
// attempt_count and the last error are kept.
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

// attempt_count is set to the caller's value, not incremented here. updated_at comes from the
// injected clock, not from next_retry_at, so the failure time Problems reports is when this call
// ran.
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

// attempt_count stays as it was. completed_at records the failure time, as it does a completion's.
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

// Only state, lease and updated_at change, so the job is claimable at once and still ordered by
// its original created_at.
base::Status Repository::Requeue(std::string_view id) const {
  std::string now = base::FormatFixedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_jobs SET state = 'queued', lease_owner = NULL, "
                                       "lease_expires_at = NULL, updated_at = ? WHERE id = ?"));
  stmt.Bind(1, now).Bind(2, id);
  return stmt.Run();
}

// Removing the row frees its idempotency key, so the same key can be enqueued again.
base::Status Repository::Delete(std::string_view id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("DELETE FROM sync_jobs WHERE id = ?"));
  stmt.Bind(1, id);
  return stmt.Run();
}

// Statements over the jobs of every mapping name the mappings: every job
// has its mapping row (a foreign key that cascades), so nothing is left out,
// and the statement walks the claim index one mapping at a time instead of
// reading the whole queue or keeping an index on the state alone, which
// every claim and outcome would rewrite.
base::Result<int64_t> Repository::RecoverExpiredLeases(base::TimePoint now) const {
  // ?1 serves both as updated_at and as the cutoff. The comparison is strict, so a lease ending
  // exactly at now stays.
  std::string when = base::FormatFixedUTC(now);
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_jobs SET state = 'queued', lease_owner = NULL, "
                                       "lease_expires_at = NULL, updated_at = ?1 "
                                       "WHERE mapping_id IN (SELECT id FROM sync_mappings) "
                                       "AND state = 'uploading' AND lease_expires_at < ?1"));
  stmt.Bind(1, when);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  // Changes reports the rows touched by the last statement on this connection, so it is read here,
  // on the same connection, right after Run.
  return conn.Changes();
}

// Without a lease test, every uploading job of every existing mapping returns to queued whatever
// lease_expires_at says; attempt_count and the last error are untouched.
base::Result<int64_t> Repository::RecoverAllLeases() const {
  std::string now = base::FormatFixedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_jobs SET state = 'queued', lease_owner = NULL, "
                                       "lease_expires_at = NULL, updated_at = ? "
                                       "WHERE mapping_id IN (SELECT id FROM sync_mappings) "
                                       "AND state = 'uploading'"));
  stmt.Bind(1, now);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

// Counts all three active states, including uploading jobs whose lease may already have ended.
base::Result<int64_t> Repository::CountActive(int64_t mapping_id) const {
  return Count(*db_,
               "SELECT count(*) FROM sync_jobs WHERE mapping_id = ? "
               "AND state IN ('queued', 'retry_wait', 'uploading')",
               mapping_id);
}

// Passes no mapping, so Count binds nothing. The subquery over sync_mappings follows the walk
// described above RecoverExpiredLeases.
base::Result<int64_t> Repository::TotalBacklog() const {
  return Count(*db_,
               "SELECT count(*) FROM sync_jobs WHERE mapping_id IN (SELECT id FROM sync_mappings) "
               "AND state IN ('queued', 'retry_wait', 'uploading')",
               std::nullopt);
}

// min() over no matching rows still yields one row holding NULL, which is the nullopt case here. A
// stored time that fails to parse is wrapped as an error instead.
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

namespace {

// NULL becomes nullopt, and any other text must parse as RFC 3339; a time that does not parse
// fails the whole Problems call.
base::Result<std::optional<base::TimePoint>> OptionalTime(const storage::Statement& stmt,
                                                          int column) {
  if (stmt.ColumnIsNull(column)) return std::nullopt;
  TARVEL_ASSIGN_OR_RETURN(base::TimePoint at, base::ParseRFC3339(stmt.ColumnText(column)));
  return at;
}

}  // namespace

// The first half lists each failed manifest row with its latest failed job by updated_at, or NULL
// job columns when it has none. The second half lists every retry_wait job with its own path and
// next_retry_at. ORDER BY 2, 1 sorts by path in byte order, then by file id.
base::Result<std::vector<Problem>> Repository::Problems(int64_t mapping_id) const {
  // A failed row's reason is its latest failed job's: a file that failed
  // with older content too has one failed job per content.
  constexpr char kSql[] =
      "SELECT f.id, f.relative_path, 'failed', j.last_error_code, j.last_error_message, "
      "j.updated_at, j.attempt_count, NULL "
      "FROM sync_files f LEFT JOIN sync_jobs j ON j.id = ("
      "SELECT id FROM sync_jobs WHERE sync_file_id = f.id AND state = 'failed' "
      "ORDER BY updated_at DESC LIMIT 1) "
      "WHERE f.mapping_id = ? AND f.status = 'failed' "
      "UNION ALL "
      "SELECT sync_file_id, relative_path, 'retry_wait', last_error_code, last_error_message, "
      "updated_at, attempt_count, next_retry_at "
      "FROM sync_jobs WHERE mapping_id = ? AND state = 'retry_wait' "
      "ORDER BY 2, 1";
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kSql));
  // The statement has two positional parameters, one in each half of the UNION, and both take the
  // same mapping.
  stmt.Bind(1, mapping_id).Bind(2, mapping_id);
  std::vector<Problem> problems;
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    Problem p;
    p.SyncFileID = stmt.ColumnInt64(0);
    p.RelativePath = stmt.ColumnText(1);
    // State is the literal chosen in the SELECT, 'failed' or 'retry_wait', not a job column, so a
    // failed row with no job still gets one.
    p.State = stmt.ColumnText(2);
    // A failed row with no failed job has NULL here, which reads as empty text, as in
    // GetByIdempotencyKey.
    p.ErrorCode = stmt.ColumnText(3);
    p.ErrorMessage = stmt.ColumnText(4);
    p.AttemptCount = static_cast<int>(stmt.ColumnInt64(6));
    // The failure time is the job's updated_at; for a waiting retry, that is when FailRetryable
    // ran.
    base::Result<std::optional<base::TimePoint>> at = OptionalTime(stmt, 5);
    if (!at) return base::Fail(base::Wrap(at.error(), "queue: failure time"));
    p.At = *at;
    // Column 7 is NULL in every failed row, so NextRetryAt is set only for waiting retries.
    base::Result<std::optional<base::TimePoint>> next = OptionalTime(stmt, 7);
    if (!next) return base::Fail(base::Wrap(next.error(), "queue: next retry time"));
    p.NextRetryAt = *next;
    problems.push_back(std::move(p));
  }
  return problems;
}

// With no file id, the `? IS NULL` test is true and every failed or retry_wait job of the mapping
// goes; with one, only that file's jobs go. Queued, uploading and completed jobs never match.
base::Result<int64_t> Repository::DropForRetry(int64_t mapping_id,
                                               std::optional<int64_t> sync_file_id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("DELETE FROM sync_jobs WHERE mapping_id = ? "
                   "AND state IN ('failed', 'retry_wait') AND (? IS NULL OR sync_file_id = ?)"));
  // The file id is bound twice because it appears twice in the SQL, once for the NULL test and
  // once for the equality.
  stmt.Bind(1, mapping_id).Bind(2, sync_file_id).Bind(3, sync_file_id);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  // Counts the rows this DELETE removed on this connection.
  return conn.Changes();
}

}  // namespace tarvel::queue
