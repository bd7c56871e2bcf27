#ifndef TARVEL_SYNCENGINE_TREE_WATCHER_H_
#define TARVEL_SYNCENGINE_TREE_WATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::syncengine {

// Change notification for one mapping's source tree, supplied by the
// platform. The engine scans after changes; it never relies on what
// changed, so an implementation only has to be complete, not precise.
class TreeWatcher {
 public:
  virtual ~TreeWatcher() = default;
  // Blocks until something under the tree changed (the number of changes
  // read), `ctx` ended (0), or the tree can no longer be watched
  // completely (the reason; changes may have been lost).
  virtual base::Result<int> Wait(const base::Context& ctx) = 0;
  // Watches in use, for the log.
  virtual int64_t Watches() const = 0;
};

// Whether the folder at this path relative to the source root ("a/b") is
// excluded from the mapping: it need not be watched.
using ExcludedDirFunc = std::function<bool(std::string_view rel_dir)>;

// Starts watching the tree at `root`; the error says why it cannot be.
using WatcherFactory = std::function<base::Result<std::unique_ptr<TreeWatcher>>(
    const std::string& root, ExcludedDirFunc excluded)>;

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_TREE_WATCHER_H_
