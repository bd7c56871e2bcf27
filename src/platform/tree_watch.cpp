/*
 * Keeps one inotify instance with a watch on every folder of a tree that is not excluded, and
 * turns the kernel's events into a count of changes for one waiting caller. Open checks the file
 * system, creates the inotify and eventfd descriptors and watches the whole tree through AddTree,
 * which walks folders depth-first and registers each through AddOne. Wait polls both descriptors
 * and hands inotify data to ReadEvents, which adds watches for folders that appear and calls
 * Forget for folders moved away. paths_, mapping watch descriptor to relative folder, is the state
 * all of them keep in step with the kernel.
 */
#include "platform/tree_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <vector>

namespace tarvel::platform {

namespace {

// Everything that can change what a scan sees: contents, times, names and
// folders coming and going.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Gives messages of the form "<op> <path>: <strerror text>", e.g. "statfs /data: No such file or
// directory".
base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// An empty `dir` stands for the root, so Join("", "a") is "a" and Join("a", "b") is "a/b": the
// relative form that ExcludedFunc and paths_ use.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  out += '/';
  out += name;
  return out;
}

// Closes the listing when the body of AddTree's loop ends, so each folder's DIR is released before
// the next folder is opened, on every path out of that body.
class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* dir_;
};

}  // namespace

// Any type not listed counts as watchable. The cast keeps the low 32 bits, so a magic number with
// its top bit set still matches when f_type arrived sign-extended.
bool WatchableFileSystem(int64_t f_type) {
  switch (static_cast<uint32_t>(f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, rclone, cloud drives)
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x564C:      // NCP
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
      return false;
    default:
      return true;
  }
}

// statfs runs before any descriptor is made, so an unwatchable file system costs nothing. Until
// the TreeWatch exists, a failure closes the descriptors here; after that the destructor owns
// both, and an AddTree failure releases them through the unique_ptr.
base::Result<std::unique_ptr<TreeWatch>> TreeWatch::Open(const std::string& root,
                                                         ExcludedFunc excluded,
                                                         size_t max_watches) {
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) {
    return base::Fail(base::Wrap(SystemError("statfs", root, errno), "platform: watch tree"));
  }
  if (!WatchableFileSystem(fs.f_type)) return base::Fail(kErrWatchUnsupported);

  // Non-blocking, so ReadEvents can empty the queue by reading until EAGAIN.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    // The per-user count of inotify instances is a watch limit too.
    if (errno == EMFILE) return base::Fail(kErrWatchLimit);
    return base::Fail(
        base::Wrap(SystemError("inotify_init1", root, errno), "platform: watch tree"));
  }
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Wrap(SystemError("eventfd", root, err), "platform: watch tree"));
  }
  std::unique_ptr<TreeWatch> watch(
      new TreeWatch(root, std::move(excluded), max_watches, fd, wake_fd));
  TARVEL_RETURN_IF_ERROR(watch->AddTree(""));
  return watch;
}

TreeWatch::TreeWatch(std::string root, ExcludedFunc excluded, size_t max_watches, int fd,
                     int wake_fd)
    : root_(std::move(root)),
      excluded_(std::move(excluded)),
      max_watches_(max_watches),
      fd_(fd),
      wake_fd_(wake_fd) {}

TreeWatch::~TreeWatch() {
  ::close(fd_);
  ::close(wake_fd_);
}

std::string TreeWatch::FullPath(const std::string& rel) const {
  return rel.empty() ? root_ : root_ + "/" + rel;
}

// Returns the watch descriptor. The kernel gives the same descriptor again for a folder it already
// watches, so a known descriptor only has its name updated and is not counted against the cap.
base::Result<int> TreeWatch::AddOne(const std::string& rel) {
  const std::string path = FullPath(rel);
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) {
    if (errno == ENOSPC) return base::Fail(kErrWatchLimit);
    return base::Fail(
        base::Wrap(SystemError("inotify_add_watch", path, errno), "platform: watch folder"));
  }
  // A folder moved within the tree keeps its watch under a new name.
  if (auto it = paths_.find(wd); it != paths_.end()) {
    it->second = rel;
    return wd;
  }
  // The cap counts watches already held: with max_watches 2 and folders root, a and b, root and a
  // fill paths_ to 2 and b's fresh watch is removed again.
  if (max_watches_ > 0 && paths_.size() >= max_watches_) {
    ::inotify_rm_watch(fd_, wd);
    return base::Fail(kErrWatchLimit);
  }
  paths_.emplace(wd, rel);
  return wd;
}

// pending is used as a stack, so the walk goes depth-first. An excluded folder is never pushed, so
// nothing below it is listed or watched.
base::Status TreeWatch::AddTree(const std::string& top) {
  // The watch goes on before the listing, so a folder created inside while
  // it is listed is either listed or reported.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    base::Result<int> wd = AddOne(rel);
    if (!wd) {
      // Below the root a folder may vanish or be unreadable: the scan skips
      // it as well.
      if (!rel.empty() && !base::Is(wd.error(), kErrWatchLimit)) continue;
      // The root's failure or the cap ends the whole walk; watches added before that stay in
      // paths_.
      return base::Fail(wd.error());
    }
    // Kept so ReadEvents can recognise the root going away and Forget never drops the root's
    // watch.
    if (rel.empty()) root_wd_ = *wd;

    const std::string path = FullPath(rel);
    DIR* dir = ::opendir(path.c_str());
    // The folder may have gone between the watch and the listing; its watch stays until the kernel
    // sends IN_IGNORED.
    if (dir == nullptr) continue;
    DirCloser closer(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems give no type in the listing; fstatat with AT_SYMLINK_NOFOLLOW then
      // decides, so a symlink to a folder is not followed, as IN_DONT_FOLLOW also ensures.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = Join(rel, name);
      if (excluded_ && excluded_(child)) continue;
      pending.push_back(std::move(child));
    }
  }
  return {};
}

void TreeWatch::Forget(const std::string& rel) {
  // The slash keeps "a" from matching "ab" while matching "a" and "a/b". The loop walks every
  // watch held.
  const std::string prefix = rel + "/";
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->first != root_wd_ && (it->second == rel || it->second.starts_with(prefix))) {
      ::inotify_rm_watch(fd_, it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns 0 at once when ctx has already ended. The stop_callback writes the eventfd only for as
// long as this call runs; if ctx ends while it is being registered, it runs at once in this
// thread.
base::Result<int> TreeWatch::Wait(const base::Context& ctx) {
  if (ctx.Done()) return 0;
  std::stop_callback wake(ctx.StopToken(), [this] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  });
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    // No timeout: only inotify data or the eventfd ends the poll.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(
          base::Wrap(SystemError("poll", root_, errno), "platform: wait for changes"));
    }
    if ((fds[0].revents & POLLIN) != 0) {
      base::Result<int> n = ReadEvents();
      // A read that counted nothing, such as one holding only IN_IGNORED events, keeps waiting.
      if (!n || *n > 0) return n;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      // Reading resets the eventfd counter to zero, so a stale wake does not end a later Wait.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    // Checked on every pass, so a context that ended while inotify data was waiting still ends the
    // call.
    if (ctx.Done()) return 0;
  }
}

base::Result<int> TreeWatch::ReadEvents() {
  // 64 KiB aligned for inotify_event: each record is the header plus ev->len bytes of name, and
  // the loop reads full buffers until the queue is empty.
  alignas(inotify_event) std::array<char, 64 * 1024> buf;
  int changes = 0;
  for (;;) {
    const ssize_t len = ::read(fd_, buf.data(), buf.size());
    if (len < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return changes;
      return base::Fail(
          base::Wrap(SystemError("read inotify", root_, errno), "platform: wait for changes"));
    }
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Events were dropped, so which folders exist and are watched is no longer known.
      if ((ev->mask & IN_Q_OVERFLOW) != 0) return base::Fail(kErrWatchOverflow);
      if (ev->wd == root_wd_ &&
          (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        return base::Fail(kErrWatchRootGone);
      }
      auto dir = paths_.find(ev->wd);
      // The kernel has dropped this watch, either because the folder was deleted or after Forget
      // removed it; Forget already erased its entry, so find misses then. Such events are not
      // counted.
      if ((ev->mask & IN_IGNORED) != 0) {
        if (dir != paths_.end()) paths_.erase(dir);
        continue;
      }
      ++changes;
      // Every other event counts as a change, but only one naming a subfolder of a known watch
      // alters the set of watches.
      if (dir == paths_.end() || ev->len == 0 || (ev->mask & IN_ISDIR) == 0) continue;
      const std::string rel = Join(dir->second, ev->name);
      // The folder's watches and all below it go; a rename within the tree is picked up again by
      // the IN_MOVED_TO that follows for the new name.
      if ((ev->mask & IN_MOVED_FROM) != 0) {
        Forget(rel);
      } else if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !(excluded_ && excluded_(rel))) {
        // Watches the new folder and whatever it already holds. Only the cap fails here, since
        // folders below the root that cannot be watched are skipped.
        TARVEL_RETURN_IF_ERROR(AddTree(rel));
      }
    }
  }
}

}  // namespace tarvel::platform
