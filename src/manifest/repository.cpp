/*
 * Reads and writes the sync_files rows of a Repository. Each method takes a connection from the
 * shared database, prepares one SQL statement, binds values by position, then runs or steps it.
 * Times are stored as trimmed UTC text through FormatTrimmedUTC and read back through
 * ParseRFC3339, so a stored time that does not parse fails the read. InsertBatch and
 * TouchSeenBatch split their input into chunks of kInsertChunk or kTouchChunk and take a fresh
 * connection for each chunk. The helpers in the anonymous namespaces take a connection, so that
 * one method can run several statements on the same connection and inside one transaction.
 */
#include "manifest/repository.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/timefmt.h"

namespace tarvel::manifest {

namespace {

// An absent time stays nullopt, so the Bind that receives it writes NULL (an unset StableSince is
// stored as NULL). A present time becomes the same trimmed UTC text that every other method
// writes.
std::optional<std::string> OptionalTime(const std::optional<base::TimePoint>& t) {
  if (!t) return std::nullopt;
  return base::FormatTrimmedUTC(*t);
}

// A NULL column gives nullopt and is not an error. Text that ParseRFC3339 rejects, such as
// "yesterday", returns its error, and through ReadFile that error fails the whole row read.
base::Result<std::optional<base::TimePoint>> ReadTime(const storage::Statement& stmt, int column) {
  std::optional<std::string> text = stmt.ColumnOptionalText(column);
  if (!text) return std::nullopt;
  TARVEL_ASSIGN_OR_RETURN(base::TimePoint t, base::ParseRFC3339(*text));
  return t;
}

// The statement of one TouchSeenBatch chunk. Every chunk uses the same text
// with kTouchChunk placeholders, so it is prepared once; the placeholders a
// short last chunk leaves over are bound to NULL, which matches no id.
const std::string& TouchSql() {
  // The text is built once, on first use. With kTouchChunk = 500 it ends in "IN (?,?,…,?)" with
  // 500 placeholders, so parameter 1 is the time and parameters 2 to 501 are the ids.
  static const std::string sql = [] {
    std::string s = "UPDATE sync_files SET last_seen_at = ? WHERE id IN (";
    for (size_t i = 0; i < Repository::kTouchChunk; ++i) s += i == 0 ? "?" : ",?";
    s += ")";
    return s;
  }();
  return sql;
}

// This column order fixes the indexes that ReadFile reads (0 is id, 11 is missing_since) and
// column 3, which ReadRange compares as the key. Adding or moving a column means changing both of
// them.
#define TARVEL_FILE_COLUMNS                                                           \
  "SELECT id, mapping_id, relative_path, normalized_path, source_size, "              \
  "source_modified_ns, source_checksum, remote_document_id, remote_file_id, status, " \
  "stable_since, missing_since FROM sync_files "

// The key is (mapping_id, normalized_path), which the table keeps unique, so at most one row
// matches.
constexpr char kGetByPathSql[] = TARVEL_FILE_COLUMNS "WHERE mapping_id = ? AND normalized_path = ?";
// The mapping's rows from one path to another in path order: one walk along
// the (mapping_id, normalized_path) index.
constexpr char kGetRangeSql[] = TARVEL_FILE_COLUMNS
    "WHERE mapping_id = ? AND normalized_path >= ? AND normalized_path <= ? "
    "ORDER BY normalized_path";
#undef TARVEL_FILE_COLUMNS

// Fills a File from the current row of a statement built on TARVEL_FILE_COLUMNS. The two time
// columns are parsed last, so a bad time fails the whole row and no partly filled File is
// returned.
base::Result<File> ReadFile(const storage::Statement& stmt) {
  File f;
  f.ID = stmt.ColumnInt64(0);
  f.MappingID = stmt.ColumnInt64(1);
  f.RelativePath = stmt.ColumnText(2);
  f.NormalizedPath = stmt.ColumnText(3);
  f.Size = stmt.ColumnInt64(4);
  f.ModifiedNS = stmt.ColumnInt64(5);
  f.Checksum = stmt.ColumnText(6);  // NULL reads as empty
  f.RemoteDocumentID = stmt.ColumnOptionalInt64(7);
  f.RemoteFileID = stmt.ColumnOptionalInt64(8);
  f.Status = stmt.ColumnText(9);
  TARVEL_ASSIGN_OR_RETURN(f.StableSince, ReadTime(stmt, 10));
  TARVEL_ASSIGN_OR_RETURN(f.MissingSince, ReadTime(stmt, 11));
  return f;
}

// GetByPath on `conn`.
base::Result<std::optional<File>> GetOn(storage::Connection& conn, int64_t mapping_id,
                                        std::string_view normalized_path) {
  // Only the first step is read, because the unique key allows no second row.
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kGetByPathSql));
  stmt.Bind(1, mapping_id).Bind(2, normalized_path);
  TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::nullopt;
  return ReadFile(stmt);
}

// Reads the rows of `paths` (sorted by `order`, indexes into `paths`) by one
// walk over their path range, into `rows`. Paths that are close in the
// folder walk are close in the index, so the walk reads little else; it
// gives up after `budget` rows that are not asked for and returns how many
// of `order` it has settled (found or known to be absent).
base::Result<size_t> ReadRange(storage::Connection& conn, int64_t mapping_id,
                               std::span<const std::string> paths, std::span<const size_t> order,
                               size_t budget, std::vector<std::optional<File>>* rows) {
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kGetRangeSql));
  // The bounds are the least and the greatest path in the sorted order, so the range covers every
  // path asked for. For example, paths {b, a, b} give the bounds a..b. The caller must pass a
  // non-empty order, or front() has nothing to read.
  stmt.Bind(1, mapping_id).Bind(2, paths[order.front()]).Bind(3, paths[order.back()]);
  size_t next = 0;  // the first entry of `order` not settled yet
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return order.size();  // every path left has no row
    // The skipping below assumes the rows arrive in the same order that std::string's < gives the
    // paths. If the two orders disagreed, a path whose row exists could be passed over and settled
    // as absent.
    const std::string key = stmt.ColumnText(3);
    // Paths before this row's have no row.
    while (next < order.size() && paths[order[next]] < key) ++next;
    // On a match the row is parsed once and copied to every duplicate. For example, path x asked
    // for at indexes 0 and 2 fills both slots, and next moves past both entries.
    if (next < order.size() && paths[order[next]] == key) {
      TARVEL_ASSIGN_OR_RETURN(File f, ReadFile(stmt));
      // The same path asked for twice gets the row twice.
      for (; next < order.size() && paths[order[next]] == key; ++next) (*rows)[order[next]] = f;
      // Every path is settled, so the walk stops without reading the rest of the range.
      if (next == order.size()) return next;
    } else if (budget-- == 0) {
      return next;
    }
  }
}

}  // namespace

base::Result<std::optional<File>> Repository::GetByPath(int64_t mapping_id,
                                                        std::string_view normalized_path) const {
  storage::Connection conn = db_->Acquire();
  return GetOn(conn, mapping_id, normalized_path);
}

// Indexes are sorted rather than the paths themselves, so each result goes back to the caller's
// position. For example, paths {b, c, a} give order {2, 0, 1}.
base::Result<std::vector<std::optional<File>>> Repository::GetByPaths(
    int64_t mapping_id, std::span<const std::string> normalized_paths) const {
  std::vector<std::optional<File>> rows(normalized_paths.size());
  // An empty list returns before ReadRange is called, because ReadRange needs at least one entry
  // for its bounds.
  if (normalized_paths.empty()) return rows;
  std::vector<size_t> order(normalized_paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal paths sort next to each other, which is what lets ReadRange fill all of them from one
  // row.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return normalized_paths[a] < normalized_paths[b]; });
  storage::Connection conn = db_->Acquire();
  base::Status status = storage::InReadTransaction(conn, [&]() -> base::Status {
    // One index walk instead of a lookup per path, as long as the range
    // holds few rows that were not asked for (files gone since, a folder
    // the scan now skips); the paths left over are looked up one by one.
    TARVEL_ASSIGN_OR_RETURN(size_t settled, ReadRange(conn, mapping_id, normalized_paths, order,
                                                      order.size() + 64, &rows));
    // The budget passed above is order.size() + 64, so 10 paths tolerate 74 unasked rows in their
    // range. The entries from `settled` on are each looked up by key on the same connection and
    // inside the same read transaction.
    for (size_t i = settled; i < order.size(); ++i) {
      TARVEL_ASSIGN_OR_RETURN(rows[order[i]], GetOn(conn, mapping_id, normalized_paths[order[i]]));
    }
    return {};
  });
  // On failure, the rows filled so far are dropped and only the error is returned.
  if (!status) return std::unexpected(status.error());
  return rows;
}

namespace {

// Runs Insert's statement on `conn`, with `now` as the seen times.
base::Status InsertOn(storage::Connection& conn, File& file, const std::string& now) {
  // ID is not bound because the table assigns it, and LastInsertRowId reads it back after the run.
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("INSERT INTO sync_files (mapping_id, relative_path, normalized_path, "
                   "source_size, source_modified_ns, source_checksum, remote_document_id, "
                   "remote_file_id, status, stable_since, missing_since, first_seen_at, "
                   "last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  stmt.Bind(1, file.MappingID)
      .Bind(2, file.RelativePath)
      .Bind(3, file.NormalizedPath)
      .Bind(4, file.Size)
      .Bind(5, file.ModifiedNS);
  // An empty checksum is stored as NULL, and ReadFile reads NULL back as empty, so a File
  // round-trips unchanged.
  if (file.Checksum.empty()) {
    stmt.BindNull(6);
  } else {
    stmt.Bind(6, file.Checksum);
  }
  // Parameters 12 and 13 both get `now`, so a new row starts with first_seen_at equal to
  // last_seen_at.
  stmt.Bind(7, file.RemoteDocumentID)
      .Bind(8, file.RemoteFileID)
      .Bind(9, file.Status)
      .Bind(10, OptionalTime(file.StableSince))
      .Bind(11, OptionalTime(file.MissingSince))
      .Bind(12, now)
      .Bind(13, now);
  // On failure, file.ID keeps its previous value (0 for a fresh File), so the caller can tell that
  // the row was not stored.
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  file.ID = conn.LastInsertRowId();
  return {};
}

// Compares the primary result code, so UNIQUE and FOREIGN KEY failures both count. An error that
// is not a SqliteError counts as something else.
bool IsConstraintError(const base::Error& err) {
  const storage::SqliteError* code = base::As<storage::SqliteError>(err);
  return code != nullptr && code->code == SQLITE_CONSTRAINT;
}

}  // namespace

base::Status Repository::Insert(File& file) const {
  std::string now = base::FormatTrimmedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  return InsertOn(conn, file, now);
}

// Every row of every chunk gets the same `now`, taken once before the first chunk.
std::vector<base::Status> Repository::InsertBatch(std::span<File> files) const {
  std::vector<base::Status> results(files.size());
  std::string now = base::FormatTrimmedUTC(clock_->Now());
  // For example, 1201 files give the chunks [0,500), [500,1000) and [1000,1201), which is three
  // commits.
  for (size_t start = 0; start < files.size(); start += kInsertChunk) {
    const size_t end = std::min(files.size(), start + kInsertChunk);
    // The connection is taken per chunk so other callers are not held off for
    // a whole large batch.
    storage::Connection conn = db_->Acquire();
    base::Status chunk = storage::InTransaction(conn, [&]() -> base::Status {
      for (size_t i = start; i < end; ++i) {
        // A constraint error undoes only its own statement, unless it ended
        // the transaction (a trigger's RAISE(ROLLBACK)); anything else ends
        // the chunk.
        results[i] = InsertOn(conn, files[i], now);
        // A RAISE in a trigger also reports a constraint code, so sqlite3_get_autocommit tells the
        // cases apart: non-zero means no transaction is open any more. Returning the error then
        // makes InTransaction fail the whole chunk.
        if (!results[i] &&
            (!IsConstraintError(results[i].error()) || sqlite3_get_autocommit(conn.Raw()) != 0)) {
          return results[i];
        }
      }
      return {};
    });
    // Rows of the failed chunk get ID 0 because its rollback removed them, including rows whose
    // own insert had succeeded. Later rows were never tried: their IDs stay as they were and only
    // their status is set. For example, a failure at row 700 of 1100 gives rows 500–1099 the
    // error.
    if (!chunk) {
      for (size_t i = start; i < files.size(); ++i) {
        if (i < end) files[i].ID = 0;
        results[i] = chunk;
      }
      break;
    }
  }
  return results;
}

// stable_since is always written as text, never NULL, and the status is stored as given, without
// any check.
base::Status Repository::UpdateObserved(int64_t id, int64_t size, int64_t modified_ns,
                                        base::TimePoint stable_since,
                                        std::string_view status) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET source_size = ?, source_modified_ns = ?, "
                   "stable_since = ?, status = ? WHERE id = ?"));
  stmt.Bind(1, size)
      .Bind(2, modified_ns)
      .Bind(3, base::FormatTrimmedUTC(stable_since))
      .Bind(4, status)
      .Bind(5, id);
  return stmt.Run();
}

// Runs the full chunk statement, so the single id is followed by 499 NULL parameters.
base::Status Repository::TouchSeen(int64_t id, base::TimePoint seen_at) const {
  return TouchSeenBatch(std::span<const int64_t>(&id, 1), seen_at);
}

base::Status Repository::TouchSeenBatch(std::span<const int64_t> ids,
                                        base::TimePoint seen_at) const {
  // An empty list runs no statement and takes no connection.
  if (ids.empty()) return {};
  std::string seen = base::FormatTrimmedUTC(seen_at);
  for (size_t start = 0; start < ids.size(); start += kTouchChunk) {
    // The last chunk may be shorter than the others: 1201 ids give 500, 500 and 201.
    std::span<const int64_t> chunk = ids.subspan(start, std::min(kTouchChunk, ids.size() - start));
    // The connection is taken per chunk so other callers are not held off for
    // a whole large batch.
    storage::Connection conn = db_->Acquire();
    TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(TouchSql()));
    stmt.Bind(1, seen);
    // The id for slot i goes to parameter i + 2, because parameter 1 is the time. For example, a
    // chunk of 201 ids binds parameters 2–202 to ids and 203–501 to NULL.
    for (size_t i = 0; i < kTouchChunk; ++i) {
      int index = static_cast<int>(i) + 2;
      if (i < chunk.size()) {
        stmt.Bind(index, chunk[i]);
      } else {
        stmt.BindNull(index);
      }
    }
    TARVEL_RETURN_IF_ERROR(stmt.Run());
  }
  return {};
}

// Any text is accepted and stored as the status.
base::Status Repository::SetStatus(int64_t id, std::string_view status) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_files SET status = ? WHERE id = ?"));
  stmt.Bind(1, status).Bind(2, id);
  return stmt.Run();
}

// Unlike MarkMissingNotSeenSince, this also gives an already missing row a new missing_since.
base::Status Repository::MarkMissing(int64_t id, base::TimePoint at) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET status = 'missing', missing_since = ? WHERE id = ?"));
  stmt.Bind(1, base::FormatTrimmedUTC(at)).Bind(2, id);
  return stmt.Run();
}

// As in InsertOn, an empty checksum becomes NULL, so it reads back as empty.
base::Status Repository::MarkSynced(int64_t id, std::string_view checksum, int64_t document_id,
                                    int64_t file_id, base::TimePoint at) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET status = 'synced', last_synced_at = ?, "
                   "remote_document_id = ?, remote_file_id = ?, source_checksum = ? "
                   "WHERE id = ?"));
  stmt.Bind(1, base::FormatTrimmedUTC(at)).Bind(2, document_id).Bind(3, file_id);
  if (checksum.empty()) {
    stmt.BindNull(4);
  } else {
    stmt.Bind(4, checksum);
  }
  stmt.Bind(5, id);
  return stmt.Run();
}

// The numbered parameters let ?5 and ?6 be compared inside the CASE, while the checksum and server
// ids are written whatever status the CASE picks.
base::Status Repository::SettleUploaded(int64_t id, int64_t size, int64_t modified_ns,
                                        std::string_view checksum, int64_t document_id,
                                        int64_t file_id, base::TimePoint at) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET last_synced_at = ?1, remote_document_id = ?2, "
                   "remote_file_id = ?3, source_checksum = ?4, status = CASE "
                   "WHEN source_size = ?5 AND source_modified_ns = ?6 AND status <> 'missing' "
                   "THEN 'synced' WHEN status = 'queued' THEN 'waiting_stable' ELSE status END "
                   "WHERE id = ?7"));
  stmt.Bind(1, base::FormatTrimmedUTC(at)).Bind(2, document_id).Bind(3, file_id);
  if (checksum.empty()) {
    stmt.BindNull(4);
  } else {
    stmt.Bind(4, checksum);
  }
  // Example: a queued row now holding 11 bytes, with an upload of 10, fails the first WHEN and
  // becomes waiting_stable. A missing row of the same size fails both WHENs and stays missing.
  stmt.Bind(5, size).Bind(6, modified_ns).Bind(7, id);
  return stmt.Run();
}

// Uses the same CASE as SettleUploaded, with failed in place of synced, and writes no other
// column.
base::Status Repository::SettleFailed(int64_t id, int64_t size, int64_t modified_ns) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET status = CASE "
                   "WHEN source_size = ?1 AND source_modified_ns = ?2 AND status <> 'missing' "
                   "THEN 'failed' WHEN status = 'queued' THEN 'waiting_stable' ELSE status END "
                   "WHERE id = ?3"));
  stmt.Bind(1, size).Bind(2, modified_ns).Bind(3, id);
  return stmt.Run();
}

namespace {

// The guard leaves alone a row that a worker has already settled. A missing row passes the guard
// and becomes queued.
base::Status MarkQueuedOn(storage::Connection& conn, int64_t id) {
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt,
                          conn.Prepare("UPDATE sync_files SET status = 'queued' "
                                       "WHERE id = ? AND status NOT IN ('synced', 'failed')"));
  stmt.Bind(1, id);
  return stmt.Run();
}

}  // namespace

// All ids go through one transaction, with no chunking, so the first failing update rolls back
// every earlier update of the call.
base::Status Repository::MarkQueuedBatch(std::span<const int64_t> ids) const {
  if (ids.empty()) return {};
  storage::Connection conn = db_->Acquire();
  return storage::InTransaction(conn, [&]() -> base::Status {
    for (int64_t id : ids) TARVEL_RETURN_IF_ERROR(MarkQueuedOn(conn, id));
    return {};
  });
}

// Jobs in any state other than the three listed, for example completed or failed, do not keep a
// row queued.
base::Result<int64_t> Repository::ReleaseOrphanedQueued(int64_t mapping_id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET status = 'waiting_stable' "
                   "WHERE mapping_id = ? AND status = 'queued' AND NOT EXISTS ("
                   "SELECT 1 FROM sync_jobs j WHERE j.sync_file_id = sync_files.id "
                   "AND j.state IN ('queued', 'retry_wait', 'uploading'))"));
  stmt.Bind(1, mapping_id);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  // Changes() counts the rows this UPDATE modified on this connection.
  return conn.Changes();
}

// The id is bound to both ?2 and ?3. A nullopt makes "? IS NULL" true, which selects every failed
// row of the mapping. A given id must still belong to mapping_id, or nothing changes.
base::Result<int64_t> Repository::RetryFailed(int64_t mapping_id, std::optional<int64_t> id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET status = 'waiting_stable' "
                   "WHERE mapping_id = ? AND status = 'failed' AND (? IS NULL OR id = ?)"));
  stmt.Bind(1, mapping_id).Bind(2, id).Bind(3, id);
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

// julianday turns both texts into numbers, so ".05Z" compares below ".05.5Z". A NULL last_seen_at
// makes the comparison NULL, so such a row is not marked.
base::Result<int64_t> Repository::MarkMissingNotSeenSince(int64_t mapping_id,
                                                          base::TimePoint seen_before,
                                                          base::TimePoint at) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("UPDATE sync_files SET status = 'missing', missing_since = ? "
                   "WHERE mapping_id = ? AND status <> 'missing' "
                   "AND julianday(last_seen_at) < julianday(?)"));
  stmt.Bind(1, base::FormatTrimmedUTC(at))
      .Bind(2, mapping_id)
      .Bind(3, base::FormatTrimmedUTC(seen_before));
  TARVEL_RETURN_IF_ERROR(stmt.Run());
  return conn.Changes();
}

base::Result<int64_t> Repository::MarkMissingExcept(int64_t mapping_id, const IdSet& seen,
                                                    base::TimePoint at) const {
  // One connection for the read and the writes: nothing of this process
  // comes in between.
  storage::Connection conn = db_->Acquire();
  // The SELECT statement lives only in the block below, so it is finished before the write
  // transaction begins.
  std::vector<int64_t> gone;
  {
    TARVEL_ASSIGN_OR_RETURN(
        storage::Statement stmt,
        conn.Prepare("SELECT id FROM sync_files WHERE mapping_id = ? AND status <> 'missing'"));
    stmt.Bind(1, mapping_id);
    for (;;) {
      TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      const int64_t id = stmt.ColumnInt64(0);
      if (!seen.Contains(id)) gone.push_back(id);
    }
  }
  // When nothing is gone, the call returns before opening a transaction, so no commit happens.
  if (gone.empty()) return 0;
  const std::string when = base::FormatTrimmedUTC(at);
  int64_t changed = 0;
  TARVEL_RETURN_IF_ERROR(storage::InTransaction(conn, [&]() -> base::Status {
    for (int64_t id : gone) {
      // Borrowed per row: giving it back resets it for the next bindings.
      TARVEL_ASSIGN_OR_RETURN(
          storage::Statement stmt,
          conn.Prepare("UPDATE sync_files SET status = 'missing', "
                       "missing_since = ? WHERE id = ? AND status <> 'missing'"));
      stmt.Bind(1, when).Bind(2, id);
      TARVEL_RETURN_IF_ERROR(stmt.Run());
      // The UPDATE checks status again, so a row that became missing after the read is not
      // counted. `changed` adds up only the rows actually modified.
      changed += conn.Changes();
    }
    return {};
  }));
  return changed;
}

// std::map orders the keys alphabetically, so callers see, for example, failed before queued.
base::Result<std::map<std::string, int64_t>> Repository::CountByStatus(int64_t mapping_id) const {
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      storage::Statement stmt,
      conn.Prepare("SELECT status, count(*) FROM sync_files WHERE mapping_id = ? GROUP BY status"));
  stmt.Bind(1, mapping_id);
  std::map<std::string, int64_t> counts;
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    counts[stmt.ColumnText(0)] = stmt.ColumnInt64(1);
  }
  return counts;
}

base::Result<std::map<std::string, int64_t>> Repository::CountByStatus(
    int64_t mapping_id, std::span<const std::string_view> statuses) const {
  // Runs one count statement per wanted status, all inside one read transaction, so every count
  // comes from the same snapshot.
  std::map<std::string, int64_t> counts;
  storage::Connection conn = db_->Acquire();
  base::Status status = storage::InReadTransaction(conn, [&]() -> base::Status {
    for (std::string_view wanted : statuses) {
      TARVEL_ASSIGN_OR_RETURN(
          storage::Statement stmt,
          conn.Prepare("SELECT count(*) FROM sync_files WHERE mapping_id = ? AND status = ?"));
      stmt.Bind(1, mapping_id).Bind(2, wanted);
      TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      // Zero counts are left out so that the result matches the grouped overload. A status listed
      // twice writes the same key twice with the same count.
      if (row && stmt.ColumnInt64(0) > 0) counts[std::string(wanted)] = stmt.ColumnInt64(0);
    }
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return counts;
}

}  // namespace tarvel::manifest
