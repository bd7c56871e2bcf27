#include "storage/database.h"

#include <fmt/format.h>

#include "platform/private_file.h"

namespace tarvel::storage {

struct Connection::Shared {
  sqlite3* db = nullptr;
  std::string path;
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Keyed by SQL text; a statement borrowed twice at once (nested use) gets
  // a second, uncached copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The transparent hash and equal_to<> let Prepare look up a string_view without building a
  // string. Map nodes never move on insert, so the in_use addresses held by live Statements stay
  // valid.
  std::unordered_map<std::string, CachedStatement, Hash, std::equal_to<>> cache;

  // Finalizes cached statements before the handle; sqlite3_close_v2 defers the close while an
  // uncached statement is still alive.
  ~Shared() {
    for (auto& [sql, entry] : cache) sqlite3_finalize(entry.stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

namespace {

base::Error ErrorOf(sqlite3* db, int rc) {
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Example: rc 5 (SQLITE_BUSY) with a stored extended code of 266, whose low byte is 10, keeps 5
  // as the extended code.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;  // the connection saw a later call
  return base::Error::WithPayload(SqliteError{rc & 0xff, extended}, std::move(message));
}

// Characters that would end or change the path part of a file: URI.
std::string UriFromPath(const std::string& path) {
  // Example: "/tmp/a?b#c" becomes "file:/tmp/a%3fb%23c", so SQLite reads no query or fragment from
  // it.
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  return uri;
}

}  // namespace

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The reset and the cleared bindings leave the statement ready for its next borrower, and no
  // half-read result keeps a read open.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // Only a cached statement has in_use_; an uncached copy from a nested Prepare is finalized here.
  if (in_use_ != nullptr) {
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is read before the reset, so its message and codes describe the failed step.
  base::Error err = ErrorOf(conn_->shared_->db, rc);
  sqlite3_reset(stmt_);
  return base::Fail(std::move(err));
}

base::Status Statement::Run() {
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return {};
  }
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  // A NULL column yields a null pointer and an empty string. The byte count is taken after the
  // text and keeps any embedded NUL bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::ColumnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::string> Statement::ColumnOptionalText(int column) const {
  if (ColumnIsNull(column)) return std::nullopt;
  return ColumnText(column);
}

std::optional<int64_t> Statement::ColumnOptionalInt64(int column) const {
  if (ColumnIsNull(column)) return std::nullopt;
  return ColumnInt64(column);
}

base::Status Connection::Exec(std::string_view sql) {
  if (shared_->db == nullptr) return base::Fail(kErrClosed);
  std::string text(sql);
  char* raw_message = nullptr;
  int rc = sqlite3_exec(shared_->db, text.c_str(), nullptr, nullptr, &raw_message);
  if (rc == SQLITE_OK) return {};
  std::string message = raw_message != nullptr ? raw_message : sqlite3_errstr(rc);
  sqlite3_free(raw_message);
  return base::Fail(base::Error::WithPayload(
      SqliteError{rc & 0xff, sqlite3_extended_errcode(shared_->db)}, std::move(message)));
}

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  if (shared_->db == nullptr) return base::Fail(kErrClosed);
  // A cached statement that is already lent out, as in nested use of the same SQL, falls through
  // to a fresh prepare.
  auto it = shared_->cache.find(sql);
  if (it != shared_->cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(shared_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(shared_->db, rc));
  // The SQL is cached but busy: this copy has no flag and is finalized when its Statement ends.
  if (it != shared_->cache.end()) return Statement(this, stmt, nullptr);
  auto inserted = shared_->cache.emplace(std::string(sql), Shared::CachedStatement{stmt, true});
  return Statement(this, stmt, &inserted.first->second.in_use);
}

int64_t Connection::Changes() const { return sqlite3_changes64(shared_->db); }

int64_t Connection::LastInsertRowId() const { return sqlite3_last_insert_rowid(shared_->db); }

sqlite3* Connection::Raw() const { return shared_->db; }

base::Error Connection::LastError(int rc) const { return ErrorOf(shared_->db, rc); }

Database::Database(std::unique_ptr<Connection::Shared> shared) : shared_(std::move(shared)) {}

Database::~Database() = default;

Connection Database::Acquire() {
  // Only this thread can have stored its own id, and only while it holds
  // the lock, so a relaxed read is enough to tell.
  if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    // A nested Acquire on the holding thread gets a Connection without the lock, so only the outer
    // one unlocks; any other thread blocks on the mutex below.
    return Connection(shared_.get(), std::unique_lock<std::mutex>(), &holder_);
  }
  std::unique_lock lock(mu_);
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return Connection(shared_.get(), std::move(lock), &holder_);
}

Connection::~Connection() {
  // Only the Connection that took the lock clears holder_, and it does so in the body, before its
  // lock_ member unlocks, so the id is gone before another thread can take the lock.
  if (lock_.owns_lock()) holder_->store(std::thread::id(), std::memory_order_relaxed);
}

const std::string& Database::path() const { return shared_->path; }

base::Status Database::Close() {
  std::lock_guard lock(mu_);
  if (shared_->db == nullptr) return base::Fail(kErrClosed);
  // No statement is borrowed while we hold the connection, so every cached
  // one can go and the close cannot find one still open.
  for (auto& [sql, entry] : shared_->cache) sqlite3_finalize(entry.stmt);
  shared_->cache.clear();
  // Plain sqlite3_close fails instead of deferring while a statement is still open; on failure db
  // stays set, and Shared's destructor later closes it with sqlite3_close_v2.
  int rc = sqlite3_close(shared_->db);
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(shared_->db, rc));
  shared_->db = nullptr;
  return {};
}

base::Result<std::shared_ptr<Database>> Open(const std::string& path) {
  auto shared = std::make_unique<Connection::Shared>();
  shared->path = path;
  // SQLite creates its -wal and -shm files with the database file's mode,
  // and reuses ones that an ended process left behind as they are.
  TARVEL_RETURN_IF_ERROR(platform::MakePrivateFile(path, platform::IfMissing::kCreate),
                         fmt::format("open database {}", path));
  for (const char* companion : {"-wal", "-shm"}) {
    TARVEL_RETURN_IF_ERROR(platform::MakePrivateFile(path + companion, platform::IfMissing::kSkip),
                           fmt::format("open database {}", path));
  }
  std::string uri = UriFromPath(path);
  // NOMUTEX drops SQLite's own locking of the connection; mu_ serializes each use through Acquire.
  int rc = sqlite3_open_v2(
      uri.c_str(), &shared->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle in shared->db, which Shared's destructor closes when
    // shared goes out of scope.
    return base::Fail(base::Wrap(ErrorOf(shared->db, rc), fmt::format("open database {}", path)));
  }
  sqlite3_extended_result_codes(shared->db, 1);
  std::shared_ptr<Database> db(new Database(std::move(shared)));
  Connection conn = db->Acquire();
  // busy_timeout first: the other settings may already wait on another process.
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                             "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    TARVEL_RETURN_IF_ERROR(conn.Exec(pragma), fmt::format("open database {}", path));
  }
  // The round trip that proves the file is a usable database.
  TARVEL_RETURN_IF_ERROR(conn.Exec("SELECT count(*) FROM sqlite_schema"),
                         fmt::format("open database {}", path));
  return db;
}

base::Status InTransaction(Database& db, const std::function<base::Status()>& fn) {
  Connection conn = db.Acquire();
  return InTransaction(conn, fn);
}

namespace {

// Runs one of the transaction's own statements, prepared once per
// connection: a transaction per uploaded file would otherwise parse them
// again each time.
base::Status RunCached(Connection& conn, std::string_view sql) {
  TARVEL_ASSIGN_OR_RETURN(Statement stmt, conn.Prepare(sql));
  return stmt.Run();
}

}  // namespace

base::Status InTransaction(Connection& conn, const std::function<base::Status()>& fn) {
  // BEGIN IMMEDIATE takes the write lock up front, waiting up to busy_timeout, so writes inside fn
  // do not have to take it midway.
  TARVEL_RETURN_IF_ERROR(RunCached(conn, "BEGIN IMMEDIATE"));
  base::Status status = fn();
  if (status) status = RunCached(conn, "COMMIT");
  // Runs when fn or COMMIT failed; the rollback's own status is dropped, so the first error is
  // returned.
  if (!status) (void)RunCached(conn, "ROLLBACK");
  return status;
}

base::Status InReadTransaction(Connection& conn, const std::function<base::Status()>& fn) {
  TARVEL_RETURN_IF_ERROR(RunCached(conn, "BEGIN"));
  // fn's status is the result; a failing COMMIT or ROLLBACK after it is ignored.
  base::Status status = fn();
  (void)RunCached(conn, status ? "COMMIT" : "ROLLBACK");
  return status;
}

}  // namespace tarvel::storage
