#ifndef TARVEL_PLATFORM_TREE_WATCH_H_
#define TARVEL_PLATFORM_TREE_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::platform {

// Why a tree cannot be watched (any longer); callers fall back to scanning.
inline constexpr base::Sentinel kErrWatchLimit{"platform: watch limit reached"};
inline constexpr base::Sentinel kErrWatchOverflow{"platform: watch events were lost"};
inline constexpr base::Sentinel kErrWatchRootGone{"platform: watched folder is gone"};
inline constexpr base::Sentinel kErrWatchUnsupported{
    "platform: file system does not report changes"};

// Whether a file system of this statfs f_type reports changes made through
// it alone: network and FUSE file systems see other clients' writes without
// any event.
bool WatchableFileSystem(int64_t f_type);

// A recursive inotify watch over a folder tree: every folder that is not
// excluded has a watch, and folders that appear later get one as they do.
// Not thread-safe; one task waits on it.
class TreeWatch {
 public:
  // Whether the folder at this path relative to the root ("a/b", never
  // empty) is excluded: it and everything below it go unwatched.
  using ExcludedFunc = std::function<bool(std::string_view rel_dir)>;

  // Watches `root` and every folder below it. `max_watches` caps the
  // watches of this tree (0: only the kernel's limit applies); reaching
  // either gives kErrWatchLimit.
  static base::Result<std::unique_ptr<TreeWatch>> Open(const std::string& root,
                                                       ExcludedFunc excluded, size_t max_watches);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Waits until something changes in the tree or `ctx` ends. Returns the
  // number of changes read (0 once ctx has ended), or the reason the tree
  // is no longer watched completely: kErrWatchOverflow, kErrWatchLimit for
  // a new folder that could not be watched, kErrWatchRootGone.
  base::Result<int> Wait(const base::Context& ctx);

  // Watches in use.
  size_t Watches() const { return paths_.size(); }

 private:
  TreeWatch(std::string root, ExcludedFunc excluded, size_t max_watches, int fd, int wake_fd);
  // Watches the folder at `rel` (empty: the root) and the folders below it.
  base::Status AddTree(const std::string& rel);
  base::Result<int> AddOne(const std::string& rel);
  // Drops the watches of `rel` and everything below it.
  void Forget(const std::string& rel);
  base::Result<int> ReadEvents();
  std::string FullPath(const std::string& rel) const;

  const std::string root_;
  const ExcludedFunc excluded_;
  const size_t max_watches_;
  const int fd_;       // inotify
  const int wake_fd_;  // eventfd: ends a Wait when its context ends
  int root_wd_ = -1;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> folder relative to root
};

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_TREE_WATCH_H_
