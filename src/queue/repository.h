#ifndef TARVEL_QUEUE_REPOSITORY_H_
#define TARVEL_QUEUE_REPOSITORY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ulid.h"
#include "queue/job.h"
#include "storage/database.h"

namespace tarvel::queue {

inline constexpr base::Sentinel kErrJobAlreadyExists{"queue: job already exists"};

// A file of a mapping whose upload did not go through: failed for good (its
// manifest row "failed"), or waiting for its next attempt (a "retry_wait"
// job).
struct Problem {
  int64_t SyncFileID = 0;
  std::string RelativePath;
  std::string State;  // kStateFailed or kStateRetryWait
  // The last failure as recorded: the server's error code ("" for the
  // agent's own failures) and message, with the source folder already
  // replaced by "<source>". Empty when no failed job is left to say.
  std::string ErrorCode;
  std::string ErrorMessage;
  std::optional<base::TimePoint> At;  // when that failure was recorded
  int AttemptCount = 0;
  std::optional<base::TimePoint> NextRetryAt;  // retry_wait only

  bool operator==(const Problem&) const = default;
};

// The durable upload queue over sync_jobs. Every operation is one statement
// (a claim and EnqueueBatch: one transaction), safe from any thread; the
// database's error comes back unchanged (except a duplicate idempotency key
// on Enqueue). Operations on an unknown id change nothing and report no
// error, and none of them checks the current state.
//
// Every time is written in the fixed-width form, so the statements compare
// and order times as plain text.
class Repository {
 public:
  explicit Repository(std::shared_ptr<storage::Database> db,
                      base::Clock& clock = base::SystemClock())
      : db_(std::move(db)), clock_(&clock), ids_(std::make_unique<base::UlidGenerator>()) {}

  // Inserts the job as queued with no attempts; created_at and updated_at are
  // now. An empty job.ID is filled with a new ULID first; job.State and
  // job.AttemptCount are set to what was stored. A key already in the queue
  // gives kErrJobAlreadyExists and leaves the existing job alone.
  base::Status Enqueue(Job& job) const;
  // Enqueue for many jobs with one commit. Returns one status per job, in
  // order: success, the job's own refusal (kErrJobAlreadyExists, or another
  // constraint error such as a manifest row that is gone; the other jobs are
  // stored), or, for every job, the error that rolled the whole call back.
  std::vector<base::Status> EnqueueBatch(std::span<Job> jobs) const;
  // Atomically leases the oldest ready job of the mapping (queued, or
  // retry_wait whose next_retry_at is not after now) to `owner` until
  // now + lease; nullopt when nothing is ready.
  base::Result<std::optional<Job>> Claim(int64_t mapping_id, std::string_view owner,
                                         base::Duration lease, base::TimePoint now) const;
  // How much one ClaimBatch may lease: at most max_jobs jobs and at most its
  // fair part, ceil(ready / sharers), of the jobs ready, so that workers
  // sharing a short backlog each get some of it; a job only while the
  // expected sizes of the jobs before it in the batch add up to less than
  // max_bytes. The first ready job is always taken.
  struct ClaimLimits {
    int max_jobs = 1;
    int64_t max_bytes = 0;
    int sharers = 1;
  };
  // Claim for up to `limits` of the oldest ready jobs in one transaction, all
  // leased to `owner` until now + lease; oldest first, empty when nothing is
  // ready.
  base::Result<std::vector<Job>> ClaimBatch(int64_t mapping_id, std::string_view owner,
                                            base::Duration lease, base::TimePoint now,
                                            ClaimLimits limits) const;
  base::Result<std::optional<Job>> GetByIdempotencyKey(std::string_view key) const;
  base::Status Complete(std::string_view id, base::TimePoint at) const;
  base::Status FailRetryable(std::string_view id, std::string_view code, std::string_view message,
                             int attempts, base::TimePoint next_retry_at) const;
  base::Status FailPermanent(std::string_view id, std::string_view code, std::string_view message,
                             base::TimePoint at) const;
  // Back to queued with the lease cleared; attempts, next retry time and the
  // last error stay.
  base::Status Requeue(std::string_view id) const;
  base::Status Delete(std::string_view id) const;
  // Returns every uploading job whose lease ended strictly before now to
  // queued; the number of jobs changed.
  base::Result<int64_t> RecoverExpiredLeases(base::TimePoint now) const;
  // Returns every uploading job to queued whatever its lease says, for a
  // start with no upload running anywhere; the number of jobs changed.
  base::Result<int64_t> RecoverAllLeases() const;
  // Active jobs (queued, retry_wait, uploading) of one mapping.
  base::Result<int64_t> CountActive(int64_t mapping_id) const;
  // Active jobs of all mappings.
  base::Result<int64_t> TotalBacklog() const;
  // The earliest next_retry_at of the mapping's jobs waiting for a retry;
  // nullopt when none waits. One look into the retry index.
  base::Result<std::optional<base::TimePoint>> NextRetryAt(int64_t mapping_id) const;
  // The mapping's failed files and files waiting for a retry, by path.
  base::Result<std::vector<Problem>> Problems(int64_t mapping_id) const;
  // Deletes the mapping's failed and retry_wait jobs (those of one manifest
  // row when `sync_file_id` is given), so that the next cycle makes their
  // files new jobs; returns how many went. A job being uploaded stays.
  base::Result<int64_t> DropForRetry(int64_t mapping_id, std::optional<int64_t> sync_file_id) const;

 private:
  std::shared_ptr<storage::Database> db_;
  base::Clock* clock_;
  // Job ids from the injected clock, increasing within one millisecond.
  std::unique_ptr<base::UlidGenerator> ids_;
};

}  // namespace tarvel::queue

#endif  // TARVEL_QUEUE_REPOSITORY_H_
