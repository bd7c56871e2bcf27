/*
 * Adapts the platform's tree watch to the engine's TreeWatcher interface. The factory from
 * InotifyWatchers opens a TreeWatch for each root it is given, with that root's exclusion function
 * and the shared per-mapping watch cap, and wraps it in an inotifyWatcher that passes Wait and
 * Watches straight through.
 */
#include "syncengine/inotify_watcher.h"

#include <utility>

#include "platform/tree_watch.h"

namespace tarvel::syncengine {

namespace {

class inotifyWatcher final : public TreeWatcher {
 public:
  explicit inotifyWatcher(std::unique_ptr<platform::TreeWatch> watch) : watch_(std::move(watch)) {}
  base::Result<int> Wait(const base::Context& ctx) override { return watch_->Wait(ctx); }
  int64_t Watches() const override { return static_cast<int64_t>(watch_->Watches()); }

 private:
  std::unique_ptr<platform::TreeWatch> watch_;
};

}  // namespace

WatcherFactory InotifyWatchers(size_t max_watches_per_mapping) {
  return [max_watches_per_mapping](
             const std::string& root,
             ExcludedDirFunc excluded) -> base::Result<std::unique_ptr<TreeWatcher>> {
    // If Open fails, the factory returns its error and makes no watcher.
    TARVEL_ASSIGN_OR_RETURN(
        std::unique_ptr<platform::TreeWatch> watch,
        platform::TreeWatch::Open(root, std::move(excluded), max_watches_per_mapping));
    return std::make_unique<inotifyWatcher>(std::move(watch));
  };
}

}  // namespace tarvel::syncengine
