#include "platform/mount_point.h"
#include "storage/appstate.h"
#include "syncengine/runtime.h"
#include "syncengine/runtime_host.h"

namespace tarvel::syncengine {

void mappingRuntime::loadMountMemory() {
  if (mountRemembered_) return;
  base::Result<std::string> stored = host_->deps().State->Get(storage::SourceMountPointKey(id()));
  if (stored) {
    // Kept as the folder it was found for: a mapping given another source
    // folder starts afresh.
    mountRemembered_ = *stored == sourcePath();
  } else if (base::Is(stored.error(), storage::kErrNoValue)) {
    mountRemembered_ = false;
  } else {
    // Tried again at the next cycle; until then only the cycle's own look
    // counts.
    cycleStoreFailed("syncengine: read source mount point", stored.error());
    return;
  }
  if (*mountRemembered_) expectMount_.store(true);
}

bool mappingRuntime::sourceMounted(std::optional<bool>* mounted) {
  loadMountMemory();
  base::Result<bool> probe = platform::IsMountPoint(sourcePath());
  *mounted = probe ? std::optional<bool>(*probe) : std::nullopt;
  if (probe && *probe) expectMount_.store(true);
  const bool missing = expectMount_.load() && !(probe && *probe);
  // Mounted again: the jobs that waited go on at once.
  if (sourceUnmounted_.exchange(missing) && !missing) wakeWorkers(host_->deps().WorkersPerMapping);
  // A folder that cannot be examined at all is for the scan to report.
  if (!missing || !probe) return true;
  setState(kStateSourceUnavailable, kDetailNotMounted);
  return false;
}

void mappingRuntime::rememberMount(bool mounted) {
  expectMount_.store(mounted);
  if (mountRemembered_ == mounted) return;
  storage::AppState& state = *host_->deps().State;
  if (base::Status st = state.Set(storage::SourceMountPointKey(id()), mounted ? sourcePath() : "");
      !st) {
    cycleStoreFailed("syncengine: remember source mount point", st.error());
    return;
  }
  mountRemembered_ = mounted;
}

bool mappingRuntime::sourcePresent() {
  if (!expectMount_.load()) return true;
  base::Result<bool> probe = platform::IsMountPoint(sourcePath());
  if (probe && *probe) return true;
  sourceUnmounted_.store(true);
  setState(kStateSourceUnavailable, kDetailNotMounted);
  return false;
}

}  // namespace tarvel::syncengine
