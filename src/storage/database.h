#ifndef TARVEL_STORAGE_DATABASE_H_
#define TARVEL_STORAGE_DATABASE_H_

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace tarvel::storage {

// The payload of every error that comes from SQLite, so callers can test the
// (extended) result code: base::As<SqliteError>(err)->extended_code == 2067.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
};

// The error of a lookup that expects one row and finds none; callers test it
// by identity.
inline constexpr base::Sentinel kErrNoRows{"sql: no rows in result set"};
// A statement on a database that Close has closed, or a second Close.
inline constexpr base::Sentinel kErrClosed{"sql: database is closed"};

class Connection;
class Database;
base::Result<std::shared_ptr<Database>> Open(const std::string& path);

// A prepared statement borrowed from the connection's cache. Bindings are
// 1-based, columns 0-based. On destruction the statement is reset and its
// bindings cleared, so it can be borrowed again.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : conn_(other.conn_), stmt_(other.stmt_), in_use_(other.in_use_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view value);
  Statement& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Statement& Bind(int index, const std::string& value) {
    return Bind(index, std::string_view(value));
  }
  Statement& BindNull(int index);
  template <typename T>
  Statement& Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : BindNull(index);
  }

  // Advances to the next row: true with a row, false when done.
  base::Result<bool> Step();
  // Runs a statement that returns no rows to completion.
  base::Status Run();

  int64_t ColumnInt64(int column) const;
  std::string ColumnText(int column) const;
  bool ColumnIsNull(int column) const;
  std::optional<std::string> ColumnOptionalText(int column) const;
  std::optional<int64_t> ColumnOptionalInt64(int column) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* in_use)
      : conn_(conn), stmt_(stmt), in_use_(in_use) {}

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_;
  // The cache entry's flag for a cached statement (given back on
  // destruction); null for an uncached copy, which is finalized instead.
  bool* in_use_;
};

// Exclusive use of the database's one connection. Only one thread holds it
// at a time; other threads' calls of Database::Acquire wait until it is
// destroyed. The holding thread's own further calls share it (see
// InTransaction). Hold it for a whole transaction or result set, and no
// longer.
class Connection {
 public:
  Connection(Connection&&) = default;
  ~Connection();

  // Executes one or more statements without results.
  base::Status Exec(std::string_view sql);
  // Borrows a prepared statement, reusing a cached one for the same SQL text.
  base::Result<Statement> Prepare(std::string_view sql);
  int64_t Changes() const;
  int64_t LastInsertRowId() const;
  sqlite3* Raw() const;

  // The error for the last failed call on this connection, with its codes.
  base::Error LastError(int rc) const;

 private:
  friend class Database;
  friend class Statement;
  friend base::Result<std::shared_ptr<Database>> Open(const std::string& path);
  struct Shared;
  Connection(Shared* shared, std::unique_lock<std::mutex> lock,
             std::atomic<std::thread::id>* holder)
      : shared_(shared), lock_(std::move(lock)), holder_(holder) {}

  Shared* shared_;
  // Unlocked for a connection shared with an outer one of the same thread.
  std::unique_lock<std::mutex> lock_;
  std::atomic<std::thread::id>* holder_;
};

// The process's database: one SQLite connection guarded by a mutex, so every
// statement runs one at a time and a caller waits (never fails) while another
// holds the connection.
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Connection Acquire();
  const std::string& path() const;

  // Closes the connection once the current holder has released it; every
  // later statement, and a second Close, fails with kErrClosed. For shutdown,
  // while other parts of the process may still hold the handle.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<Database>> Open(const std::string& path);
  explicit Database(std::unique_ptr<Connection::Shared> shared);

  std::unique_ptr<Connection::Shared> shared_;
  std::mutex mu_;
  // The thread that holds mu_ through a Connection, if any.
  std::atomic<std::thread::id> holder_;
};

// Opens (creating when missing) the database file with WAL journaling,
// busy_timeout 5000 ms, foreign keys on and synchronous=NORMAL, then verifies
// by a round trip that it can be used. The file and its -wal and -shm files
// are readable and writable by the user alone (mode 0600; a wider existing
// file is narrowed first). The file's content is never changed or removed
// when it turns out not to be a database.
base::Result<std::shared_ptr<Database>> Open(const std::string& path);

// Runs fn inside BEGIN IMMEDIATE … COMMIT on `conn`; rolls back when fn or the
// commit fails and returns that error.
base::Status InTransaction(Connection& conn, const std::function<base::Status()>& fn);
// The same on the database's connection, so that the statements of
// repository calls fn makes on this thread commit (or roll back) together.
// Such a call must not open a transaction of its own.
base::Status InTransaction(Database& db, const std::function<base::Status()>& fn);
// Runs fn's reads on `conn` inside BEGIN … COMMIT, so they see one snapshot
// of the database; returns fn's error. Ending a transaction that only read
// cannot lose anything, so its own end is not checked.
base::Status InReadTransaction(Connection& conn, const std::function<base::Status()>& fn);

}  // namespace tarvel::storage

#endif  // TARVEL_STORAGE_DATABASE_H_
