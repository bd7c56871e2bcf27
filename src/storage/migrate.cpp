/*
 * Brings a database's schema up to date by applying each migration whose name is not yet recorded
 * in schema_migrations. Migrations run sorted by name. Each migration's SQL and its record row
 * commit in one transaction, so a failure rolls back that migration alone: earlier ones stay
 * applied and later ones are not attempted.
 */
#include "storage/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tarvel::storage {

base::Status Migrate(Database& db) { return Migrate(db, EmbeddedMigrations()); }

base::Status Migrate(Database& db, std::span<const MigrationFile> migrations) {
  Connection conn = db.Acquire();
  TARVEL_RETURN_IF_ERROR(
      conn.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (name TEXT PRIMARY KEY)"));

  // The span is const, so it is copied to be sorted. string_view comparison orders by unsigned
  // byte, so "0002_B.sql" comes before "0002_b.sql".
  std::vector<MigrationFile> ordered(migrations.begin(), migrations.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const MigrationFile& a, const MigrationFile& b) { return a.name < b.name; });

  for (const MigrationFile& migration : ordered) {
    int64_t applied = 0;
    {
      TARVEL_ASSIGN_OR_RETURN(
          Statement count, conn.Prepare("SELECT count(*) FROM schema_migrations WHERE name = ?"));
      count.Bind(1, migration.name);
      TARVEL_ASSIGN_OR_RETURN(bool row, count.Step());
      if (row) applied = count.ColumnInt64(0);
    }
    // Migrations already recorded are skipped, which makes a repeated run change nothing.
    if (applied > 0) continue;

    TARVEL_RETURN_IF_ERROR(conn.Exec("BEGIN"));
    if (auto batch = conn.Exec(migration.sql); !batch) {
      (void)conn.Exec("ROLLBACK");
      return base::Fail(base::Wrap(batch.error(), fmt::format("migration {}", migration.name)));
    }
    auto record = [&]() -> base::Status {
      TARVEL_ASSIGN_OR_RETURN(Statement insert,
                              conn.Prepare("INSERT INTO schema_migrations (name) VALUES (?)"));
      insert.Bind(1, migration.name);
      return insert.Run();
    }();
    if (!record) {
      (void)conn.Exec("ROLLBACK");
      return record;
    }
    // The migration and its record row commit together, so one is never kept without the other.
    TARVEL_RETURN_IF_ERROR(conn.Exec("COMMIT"));
  }
  return {};
}

}  // namespace tarvel::storage
