/*
 * Ties a mapping's source tree to a platform TreeWatcher. startWatching builds one from the host's
 * factory. watchLoop turns each burst of reported changes into one requested cycle. stopWatching
 * drops the watcher and falls back to interval scans. Every failure to start or keep the watch
 * ends in stopWatching, which requests a cycle because changes may have gone unreported.
 * excludedDirs hands the watcher the mapping's exclude patterns so that excluded folders need not
 * be watched.
 */
#include <algorithm>

#include "applog/applog.h"
#include "scanner/matcher.h"
#include "scanner/normalize.h"
#include "syncengine/runtime.h"
#include "syncengine/runtime_host.h"

namespace tarvel::syncengine {

void mappingRuntime::startWatching() {
  const WatcherFactory& factory = host_->deps().Watcher;
  // Without a factory, nothing is watched and nothing is logged.
  if (!factory) return;
  base::Result<std::unique_ptr<TreeWatcher>> watcher = factory(sourcePath(), excludedDirs());
  if (!watcher) {
    stopWatching(watcher.error());
    return;
  }
  watcher_ = std::move(*watcher);
  watching_.store(true);
  applog::Info("syncengine: watching source folder",
               {{"mapping", id()}, {"watches", watcher_->Watches()}});
}

void mappingRuntime::watchLoop() {
  for (;;) {
    base::Result<int> changed = watcher_->Wait(ctx_);
    if (ctx_.Done()) return;
    if (!changed) {
      stopWatching(changed.error());
      return;
    }
    if (*changed == 0) continue;
    // Saving a file, unpacking an archive or a build is a burst of events:
    // one scan after it has settled, but no later than the cap.
    const base::TimePoint burst_end = now() + kWatchBurstCap;
    // Each pass waits at most kWatchQuiet for further changes, clipped to burst_end. A quiet wait
    // returning 0 ends the burst, while a steady stream keeps extending it until kWatchBurstCap.
    for (base::TimePoint t = now(); t < burst_end; t = now()) {
      base::CancelableContext quiet =
          clock().WithDeadlineAt(ctx_, std::min(t + kWatchQuiet, burst_end));
      changed = watcher_->Wait(quiet.ctx);
      quiet.cancel();
      if (ctx_.Done()) return;
      if (!changed) {
        stopWatching(changed.error());
        return;
      }
      if (*changed == 0) break;
    }
    requestCycle();
  }
}

void mappingRuntime::stopWatching(const base::Error& err) {
  watching_.store(false);
  watcher_.reset();
  applog::Warn(
      "syncengine: not watching source folder, scanning at intervals",
      {{"mapping", id()},
       {"interval_s", static_cast<int64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(cycleWait()).count())},
       {"error", err}});
  // Changes since the watch was last complete may not have been reported.
  requestCycle();
}

ExcludedDirFunc mappingRuntime::excludedDirs() const {
  return [m = scanner::newMatcher(excludes().patterns)](std::string_view rel_dir) {
    // The matcher gets both the last segment ("b" for "a/b") and the normalized full path, so
    // patterns on names and on paths both apply.
    const size_t slash = rel_dir.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? rel_dir : rel_dir.substr(slash + 1);
    return m.matches(name, scanner::Normalize(rel_dir));
  };
}

}  // namespace tarvel::syncengine
