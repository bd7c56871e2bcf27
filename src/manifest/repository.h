#ifndef TARVEL_MANIFEST_REPOSITORY_H_
#define TARVEL_MANIFEST_REPOSITORY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "manifest/file.h"
#include "manifest/id_set.h"
#include "storage/database.h"

namespace tarvel::manifest {

// The file manifest over sync_files. Keeps no state besides the shared
// database handle and a clock: every operation is one statement (one per chunk
// for TouchSeenBatch), safe from any thread, and returns the database's error
// unchanged. Updates of an unknown id change nothing and report no error.
//
// Times are written in the trimmed form, whose text does not sort by time, so
// the one time comparison (MarkMissingNotSeenSince) goes through julianday.
class Repository {
 public:
  // Ids per statement in TouchSeenBatch.
  static constexpr size_t kTouchChunk = 500;
  // Rows per transaction in InsertBatch.
  static constexpr size_t kInsertChunk = 500;

  explicit Repository(std::shared_ptr<storage::Database> db,
                      base::Clock& clock = base::SystemClock())
      : db_(std::move(db)), clock_(&clock) {}

  // The row of the mapping with that normalised path; nullopt when none. A
  // stored time that does not parse fails the call.
  base::Result<std::optional<File>> GetByPath(int64_t mapping_id,
                                              std::string_view normalized_path) const;
  // GetByPath for many paths of one mapping, all read in one transaction (one
  // snapshot, and one round of file locking instead of one per path), mostly
  // by one walk over the index between the least and the greatest path: the
  // rows in the order of the paths, a path given twice getting its row twice.
  // Any failed read fails the call.
  base::Result<std::vector<std::optional<File>>> GetByPaths(
      int64_t mapping_id, std::span<const std::string> normalized_paths) const;
  // Writes every field but ID, with first_seen_at and last_seen_at set to now,
  // and stores the new row id into file.ID. A second row for the same mapping
  // and normalised path fails with the database's constraint error.
  base::Status Insert(File& file) const;
  // Insert for many rows with one commit per kInsertChunk rows instead of one
  // per row. Returns one status per row, in order: success when the row was
  // stored (its id is in its File), else why not: the row's own constraint
  // error (the rest of its chunk is stored), or the error that ended the call,
  // for every row of the chunk it rolled back and of the chunks after it.
  std::vector<base::Status> InsertBatch(std::span<File> files) const;
  base::Status UpdateObserved(int64_t id, int64_t size, int64_t modified_ns,
                              base::TimePoint stable_since, std::string_view status) const;
  base::Status TouchSeen(int64_t id, base::TimePoint seen_at) const;
  // Sets last_seen_at on every listed row, kTouchChunk ids per statement, in
  // list order. The first failing chunk ends the call; earlier chunks stay.
  base::Status TouchSeenBatch(std::span<const int64_t> ids, base::TimePoint seen_at) const;
  base::Status SetStatus(int64_t id, std::string_view status) const;
  // Status missing and missing_since = at, whatever the current status.
  base::Status MarkMissing(int64_t id, base::TimePoint at) const;
  // Status synced with the confirmed checksum and server ids; stable_since and
  // missing_since stay as they are.
  base::Status MarkSynced(int64_t id, std::string_view checksum, int64_t document_id,
                          int64_t file_id, base::TimePoint at) const;
  // The outcome of an upload of the content the row had when it was observed
  // with `size` and `modified_ns`: the checksum and server ids are recorded
  // (that content is on the server), and the row becomes synced only if it
  // still describes that content and is not missing. A queued row that has
  // changed meanwhile goes back to waiting_stable, so its new content is
  // uploaded once it is stable; any other status stays.
  base::Status SettleUploaded(int64_t id, int64_t size, int64_t modified_ns,
                              std::string_view checksum, int64_t document_id, int64_t file_id,
                              base::TimePoint at) const;
  // A permanent failure of the content observed with `size` and
  // `modified_ns`: failed only if the row still describes that content and
  // is not missing; a queued row that has changed goes back to
  // waiting_stable instead, since its new content may well be accepted.
  base::Status SettleFailed(int64_t id, int64_t size, int64_t modified_ns) const;
  // Status queued for rows whose jobs were just enqueued, in one transaction
  // (all or none), except a row its job's upload has already settled (synced
  // or failed): a worker may claim and finish a job before the planner gets
  // to mark its row.
  base::Status MarkQueuedBatch(std::span<const int64_t> ids) const;
  // Puts the mapping's queued rows without a live job (queued, retry_wait or
  // uploading) back to waiting_stable and returns how many. Such a row would
  // wait forever: only a job moves a queued row on. It is left by a job that
  // finished between the planner's enqueue and its marking of the row, or by
  // a process that ended in between.
  base::Result<int64_t> ReleaseOrphanedQueued(int64_t mapping_id) const;
  // Puts the mapping's failed rows (the one row `id` when given) back to
  // waiting_stable, so that the next cycle hashes and queues them again;
  // returns how many. Their stable time stays: a file that has not changed
  // is ready at once.
  base::Result<int64_t> RetryFailed(int64_t mapping_id, std::optional<int64_t> id) const;
  // Marks missing (missing_since = at) every row of the mapping that is not
  // missing yet and was last seen strictly before seen_before; returns how
  // many rows changed.
  base::Result<int64_t> MarkMissingNotSeenSince(int64_t mapping_id, base::TimePoint seen_before,
                                                base::TimePoint at) const;
  // Marks missing (missing_since = at) every row of the mapping that is not
  // missing yet and whose id is not in `seen`; returns how many rows
  // changed. Only reads when every row was seen, so a scan that found
  // nothing gone writes nothing.
  base::Result<int64_t> MarkMissingExcept(int64_t mapping_id, const IdSet& seen,
                                          base::TimePoint at) const;
  // Rows of the mapping per status; statuses without rows are absent.
  base::Result<std::map<std::string, int64_t>> CountByStatus(int64_t mapping_id) const;
  // The same for the given statuses only, read together: each count walks
  // only its own rows in the index, so counting the few rows still pending
  // costs little however many rows are synced.
  base::Result<std::map<std::string, int64_t>> CountByStatus(
      int64_t mapping_id, std::span<const std::string_view> statuses) const;

  // The database the rows live in, for transactions that span stores.
  storage::Database& database() const { return *db_; }

 private:
  std::shared_ptr<storage::Database> db_;
  base::Clock* clock_;
};

}  // namespace tarvel::manifest

#endif  // TARVEL_MANIFEST_REPOSITORY_H_
