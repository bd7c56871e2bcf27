/*
 * Stores Mapping records in the sync_mappings table. Upsert writes every column keyed by the
 * server id, List and Get read rows back, SetPaused and SetEnabled change one flag, and Delete
 * removes a mapping together with its app_state entry. Pattern lists are kept as JSON text and
 * decoded on read. Every method acquires its own connection from db_, so calls share no state
 * beyond the database itself.
 */
#include "mapping/repository.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "storage/appstate.h"

namespace tarvel::mapping {

namespace {

// This order fixes the column indexes ReadRow reads, 0 to 10, and the bind positions 1 to 11 in
// Upsert. Reordering it means changing both.
constexpr char kColumns[] =
    "id, name, source_path, directory_id, remote_folder_name, enabled, paused, "
    "include_patterns_json, exclude_patterns_json, scan_interval_seconds, stable_file_seconds";

// nullopt is written as the text null and an empty list as [], so the two stay distinct in the
// store even though both decode to an empty list.
std::string EncodePatterns(const std::optional<std::vector<std::string>>& patterns) {
  if (!patterns) return "null";
  return nlohmann::json(*patterns).dump();
}

// JSON null reads back as an empty list; anything but an array of strings is
// a decoding error.
base::Result<std::vector<std::string>> DecodePatterns(const std::string& text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    if (value.is_null()) return std::vector<std::string>{};
    // A value that is not an array of strings, such as {"a":1} or [1], makes get throw a json
    // exception, which the catch below turns into a failure.
    return value.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("json: ") + e.what());
  }
}

// Reads the row the statement has just stepped onto. If either pattern column fails to decode, the
// whole row fails instead of returning partial data.
base::Result<Mapping> ReadRow(const storage::Statement& stmt) {
  Mapping m;
  m.ID = stmt.ColumnInt64(0);
  m.Name = stmt.ColumnText(1);
  m.SourcePath = stmt.ColumnText(2);
  m.DirectoryID = stmt.ColumnInt64(3);
  m.RemoteFolderName = stmt.ColumnText(4);
  // Any non-zero stored value reads as true. Upsert and SetFlag only ever write 1 or 0.
  m.Enabled = stmt.ColumnInt64(5) != 0;
  m.Paused = stmt.ColumnInt64(6) != 0;
  TARVEL_ASSIGN_OR_RETURN(m.IncludePatterns, DecodePatterns(stmt.ColumnText(7)));
  TARVEL_ASSIGN_OR_RETURN(m.ExcludePatterns, DecodePatterns(stmt.ColumnText(8)));
  m.ScanIntervalSeconds = static_cast<int>(stmt.ColumnInt64(9));
  m.StableFileSeconds = static_cast<int>(stmt.ColumnInt64(10));
  return m;
}

}  // namespace

base::Status Repository::Upsert(const Mapping& m) const {
  // Built once, on the first call. The 13 placeholders are the 11 kColumns plus created_at and
  // updated_at. On an id conflict every column except created_at is replaced, so the first
  // insert's created_at is kept.
  static const std::string kSql = std::string("INSERT INTO sync_mappings (") + kColumns +
                                  ", created_at, updated_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                  "ON CONFLICT(id) DO UPDATE SET "
                                  "name = excluded.name, "
                                  "source_path = excluded.source_path, "
                                  "directory_id = excluded.directory_id, "
                                  "remote_folder_name = excluded.remote_folder_name, "
                                  "enabled = excluded.enabled, "
                                  "paused = excluded.paused, "
                                  "include_patterns_json = excluded.include_patterns_json, "
                                  "exclude_patterns_json = excluded.exclude_patterns_json, "
                                  "scan_interval_seconds = excluded.scan_interval_seconds, "
                                  "stable_file_seconds = excluded.stable_file_seconds, "
                                  "updated_at = excluded.updated_at";
  // One timestamp fills both created_at and updated_at. On update only updated_at takes it.
  std::string now = base::FormatTrimmedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kSql));
  // Bind positions follow kColumns order. The booleans are stored as 1 or 0.
  stmt.Bind(1, m.ID)
      .Bind(2, m.Name)
      .Bind(3, m.SourcePath)
      .Bind(4, m.DirectoryID)
      .Bind(5, m.RemoteFolderName)
      .Bind(6, int64_t{m.Enabled ? 1 : 0})
      .Bind(7, int64_t{m.Paused ? 1 : 0})
      .Bind(8, EncodePatterns(m.IncludePatterns))
      .Bind(9, EncodePatterns(m.ExcludePatterns))
      .Bind(10, int64_t{m.ScanIntervalSeconds})
      .Bind(11, int64_t{m.StableFileSeconds})
      .Bind(12, now)
      .Bind(13, now);
  return stmt.Run();
}

base::Result<std::vector<Mapping>> Repository::List() const {
  // Rows come back in ascending id order. If any row fails to decode, the whole list fails and
  // rows already read are dropped.
  static const std::string kSql =
      std::string("SELECT ") + kColumns + " FROM sync_mappings ORDER BY id";
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kSql));
  std::vector<Mapping> mappings;
  for (;;) {
    TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    TARVEL_ASSIGN_OR_RETURN(Mapping m, ReadRow(stmt));
    mappings.push_back(std::move(m));
  }
  return mappings;
}

base::Result<Mapping> Repository::Get(int64_t id) const {
  static const std::string kSql =
      std::string("SELECT ") + kColumns + " FROM sync_mappings WHERE id = ?";
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(kSql));
  stmt.Bind(1, id);
  TARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  // An unknown id fails with kErrNoRows rather than returning a default Mapping.
  if (!row) return base::Fail(storage::kErrNoRows);
  return ReadRow(stmt);
}

// sql must take its placeholders in the order flag, updated_at, id, as both callers' statements
// do.
base::Status Repository::SetFlag(const char* sql, int64_t id, bool value) const {
  std::string now = base::FormatTrimmedUTC(clock_->Now());
  storage::Connection conn = db_->Acquire();
  TARVEL_ASSIGN_OR_RETURN(storage::Statement stmt, conn.Prepare(sql));
  stmt.Bind(1, int64_t{value ? 1 : 0}).Bind(2, now).Bind(3, id);
  return stmt.Run();
}

base::Status Repository::SetPaused(int64_t id, bool paused) const {
  return SetFlag("UPDATE sync_mappings SET paused = ?, updated_at = ? WHERE id = ?", id, paused);
}

base::Status Repository::SetEnabled(int64_t id, bool enabled) const {
  return SetFlag("UPDATE sync_mappings SET enabled = ?, updated_at = ? WHERE id = ?", id, enabled);
}

base::Status Repository::Delete(int64_t id) const {
  storage::Connection conn = db_->Acquire();
  // Both deletes run through InTransaction on one connection, and the second runs only if the
  // first succeeds.
  return storage::InTransaction(conn, [&]() -> base::Status {
    TARVEL_ASSIGN_OR_RETURN(storage::Statement mapping,
                            conn.Prepare("DELETE FROM sync_mappings WHERE id = ?"));
    mapping.Bind(1, id);
    TARVEL_RETURN_IF_ERROR(mapping.Run());
    // What the engine remembered about the mapping's source goes with it: a
    // new mapping that reuses the id starts afresh.
    TARVEL_ASSIGN_OR_RETURN(storage::Statement state,
                            conn.Prepare("DELETE FROM app_state WHERE key = ?"));
    // The state key comes from the mapping id, so only that mapping's source entry is removed.
    state.Bind(1, storage::SourceMountPointKey(id));
    return state.Run();
  });
}

}  // namespace tarvel::mapping
