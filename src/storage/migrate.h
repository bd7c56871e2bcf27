#ifndef TARVEL_STORAGE_MIGRATE_H_
#define TARVEL_STORAGE_MIGRATE_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/database.h"

namespace tarvel::storage {

struct MigrationFile {
  std::string_view name;  // file name with its extension, "0001_initial.sql"
  std::string_view sql;
};

// The migrations built into the executable, in no particular order.
std::span<const MigrationFile> EmbeddedMigrations();

// Applies every embedded migration not yet recorded in schema_migrations, in
// ascending byte order of the names, each in its own transaction.
base::Status Migrate(Database& db);
// Same over an explicit set of migrations.
base::Status Migrate(Database& db, std::span<const MigrationFile> migrations);

}  // namespace tarvel::storage

#endif  // TARVEL_STORAGE_MIGRATE_H_
