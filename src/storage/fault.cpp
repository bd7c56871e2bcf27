/*
 * Sorts an error into faults of the database itself and everything else, by the primary SQLite
 * result code in its payload.
 */
#include "storage/fault.h"

#include <sqlite3.h>

#include "storage/database.h"

namespace tarvel::storage {

std::optional<std::string> LocalFault(const base::Error& err) {
  const SqliteError* sqlite = err.As<SqliteError>();
  if (sqlite == nullptr) return std::nullopt;
  // The low byte of a result code is its primary code, so SQLITE_IOERR_WRITE lands on SQLITE_IOERR
  // and the text names only the primary kind.
  switch (sqlite->code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
      return std::string(sqlite3_errstr(sqlite->code & 0xff));
    default:
      return std::nullopt;
  }
}

}  // namespace tarvel::storage
