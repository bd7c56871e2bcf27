#ifndef TARVEL_SINGLEINSTANCE_LOCK_H_
#define TARVEL_SINGLEINSTANCE_LOCK_H_

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

// One agent per user login: an exclusive flock on "TarvelSyncAgent.lock" in
// $XDG_RUNTIME_DIR when that is a directory of the user's own with mode 0700
// (else the data directory). A link at the lock path is never followed. The
// lock lives as long as its descriptor, so it also ends with the process; the
// descriptor is close-on-exec, so started programs never inherit it.
namespace tarvel::singleinstance {

// Closes the lock's descriptor; calling it again (or from a copy) does nothing.
using ReleaseFunc = std::function<void()>;

struct Lock {
  ReleaseFunc release;  // always callable; does nothing unless the lock was taken
  bool acquired = false;
};

inline constexpr std::chrono::milliseconds kRetryStep{100};
inline constexpr std::chrono::seconds kRetryWindow{5};

// "<runtime or data directory>/TarvelSyncAgent.lock", the first place
// Acquire tries.
base::Result<std::string> LockPath();

// One attempt. A lock file in the runtime directory that cannot be opened
// safely (a link in its place, say) is logged as a WARN and the lock is taken
// in the data directory instead. When no lock file can be found or opened, a
// WARN is logged and the lock counts as acquired (with a release that does
// nothing), so the agent starts rather than refusing to.
Lock Acquire();
// Keeps trying every 100 ms for 5 seconds while another process holds it.
Lock AcquireWithRetry();

// The same on an explicit lock file (and clock for the retry).
Lock AcquireFile(const std::string& path);
Lock AcquireFileWithRetry(const std::string& path, base::Clock& clock);

}  // namespace tarvel::singleinstance

#endif  // TARVEL_SINGLEINSTANCE_LOCK_H_
