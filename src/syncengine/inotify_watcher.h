#ifndef TARVEL_SYNCENGINE_INOTIFY_WATCHER_H_
#define TARVEL_SYNCENGINE_INOTIFY_WATCHER_H_

#include <cstddef>

#include "syncengine/tree_watcher.h"

namespace tarvel::syncengine {

// One mapping watches at most this many folders, so that a huge tree does
// not use up the watches other programs of the user need.
inline constexpr size_t kMaxWatchesPerMapping = 65536;

// Watchers over the platform's inotify tree watch, each with at most
// `max_watches_per_mapping` watches.
WatcherFactory InotifyWatchers(size_t max_watches_per_mapping = kMaxWatchesPerMapping);

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_INOTIFY_WATCHER_H_
