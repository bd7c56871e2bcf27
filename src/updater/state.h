#ifndef TARVEL_UPDATER_STATE_H_
#define TARVEL_UPDATER_STATE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace tarvel::updater {

// The state file's name in the data directory.
inline constexpr char kStateFile[] = "update-state.json";
// A check sooner than this after the last successful one is skipped.
inline constexpr auto kCheckInterval = std::chrono::hours(4);
// A version that failed this often ...
inline constexpr int64_t kBlockAfterFailures = 3;
// ... within this long of its last failure is not tried again; older
// failures are forgotten at the next save.
inline constexpr auto kFailureMemory = std::chrono::hours(24);

struct Failure {
  int64_t Count = 0;
  std::optional<base::TimePoint> LastFailAt;  // nullopt: the zero time, long ago
};

// What the updater remembers between starts (update-state.json). A plain
// value: each change loads, changes and saves it in one sequence.
struct State {
  std::optional<base::TimePoint> LastCheckAt;  // last successful fetch; nullopt: never
  std::string PendingVersion;                  // installer just started; empty: none
  std::map<std::string, Failure> Failures;     // by version

  // Writes the file through a temporary file and a rename, after dropping
  // failures kFailureMemory or more before `now`. On an error the old file
  // stays as it was. Format: two-space indented JSON, keys "last_check_at",
  // "pending_version", "failures" ({"<version>": {"count", "last_fail_at"}},
  // sorted), times in local RFC 3339 with trimmed fractions, no newline at
  // the end.
  base::Status Save(const std::string& path, base::TimePoint now);
  // True when the last check is less than kCheckInterval ago, or in the
  // future (the clock was set back).
  bool ShouldSkipCheck(base::TimePoint now) const;
  // True when the version failed kBlockAfterFailures times or more, the last
  // time less than kFailureMemory before `now`.
  bool IsBlocked(const std::string& version, base::TimePoint now) const;
  void RecordFailure(const std::string& version, base::TimePoint now);
  // Forgets the version: as pending and as failing.
  void Clear(const std::string& version);
  void pruneFailures(base::TimePoint now);
};

// The saved state; an empty one when the file is missing, unreadable or not
// a valid state. Never fails.
State LoadState(const std::string& path);

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_STATE_H_
