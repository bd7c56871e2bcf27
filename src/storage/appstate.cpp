/*
 * Get and Set each take a connection from the shared Database for the length of the call and run
 * one cached statement on the app_state table; Set upserts the row and stamps updated_at from the
 * injected clock.
 */
#include "storage/appstate.h"

#include "base/timefmt.h"

namespace tarvel::storage {

base::Result<std::string> AppState::Get(const std::string& key) const {
  Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(Statement stmt,
                          conn.Prepare("SELECT value FROM app_state WHERE key = ?"));
  stmt.Bind(1, key);
  TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  // A missing row is told apart from database errors, which return through the macros above.
  if (!row) return base::Fail(kErrNoValue);
  return stmt.ColumnText(0);
}

base::Status AppState::Set(const std::string& key, const std::string& value) {
  Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(
      Statement stmt,
      conn.Prepare("INSERT INTO app_state (key, value, updated_at) VALUES (?, ?, ?) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                   "updated_at = excluded.updated_at"));
  stmt.Bind(1, key).Bind(2, value).Bind(3, base::FormatTrimmedUTC(clock_->Now()));
  return stmt.Run();
}

}  // namespace tarvel::storage
