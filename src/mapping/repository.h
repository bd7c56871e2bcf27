#ifndef TARVEL_MAPPING_REPOSITORY_H_
#define TARVEL_MAPPING_REPOSITORY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "mapping/model.h"
#include "storage/database.h"

namespace tarvel::mapping {

// The mappings stored in sync_mappings. Holds only the shared database handle
// and a clock; keeps no cache, so every call is one statement against the
// database and calls from any thread are safe. Failed statements come back as
// the database's error, unchanged.
class Repository {
 public:
  explicit Repository(std::shared_ptr<storage::Database> db,
                      base::Clock& clock = base::SystemClock())
      : db_(std::move(db)), clock_(&clock) {}

  // Inserts the mapping, or updates every column but id and created_at when
  // the id exists; updated_at (and created_at on insert) become now. Nothing
  // is validated here.
  base::Status Upsert(const Mapping& m) const;
  // Every mapping ordered by id. A row whose pattern text is not a JSON array
  // of strings (or null) fails the whole call.
  base::Result<std::vector<Mapping>> List() const;
  // One mapping; storage::kErrNoRows when no row has the id.
  base::Result<Mapping> Get(int64_t id) const;
  // These three change nothing, and report no error, for an unknown id.
  base::Status SetPaused(int64_t id, bool paused) const;
  base::Status SetEnabled(int64_t id, bool enabled) const;
  // The schema's cascades remove the mapping's manifest rows and jobs; the
  // app state the engine keeps for it (storage::SourceMountPointKey) goes in
  // the same transaction.
  base::Status Delete(int64_t id) const;

 private:
  base::Status SetFlag(const char* sql, int64_t id, bool value) const;

  std::shared_ptr<storage::Database> db_;
  base::Clock* clock_;
};

}  // namespace tarvel::mapping

#endif  // TARVEL_MAPPING_REPOSITORY_H_
