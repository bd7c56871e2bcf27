#ifndef TARVEL_MANIFEST_FILE_H_
#define TARVEL_MANIFEST_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarvel::manifest {

// File statuses. Pending files are those waiting_stable or queued.
inline constexpr char kStatusWaitingStable[] = "waiting_stable";
inline constexpr char kStatusQueued[] = "queued";
inline constexpr char kStatusSynced[] = "synced";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusMissing[] = "missing";

// One row of the file manifest: what the agent last observed of a file of a
// mapping and what was last confirmed on the server.
struct File {
  int64_t ID = 0;  // assigned by the database on Insert
  int64_t MappingID = 0;
  std::string RelativePath;    // "/"-separated, case and Unicode form as observed
  std::string NormalizedPath;  // the row's key within its mapping
  int64_t Size = 0;
  int64_t ModifiedNS = 0;  // nanoseconds since the Unix epoch
  // Lower-case hex SHA-256 of the content last confirmed on the server; empty
  // when none (stored as NULL).
  std::string Checksum;
  std::optional<int64_t> RemoteDocumentID;
  std::optional<int64_t> RemoteFileID;
  std::string Status;
  std::optional<base::TimePoint> StableSince;
  std::optional<base::TimePoint> MissingSince;

  bool operator==(const File&) const = default;
};

}  // namespace tarvel::manifest

#endif  // TARVEL_MANIFEST_FILE_H_
