/*
 * Tells whether a path is a mount root. It first uses the mount-root attribute of statx where the
 * kernel reports it, and otherwise compares the path's device with that of its '..' entry.
 */
#include "platform/mount_point.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>

namespace tarvel::platform {

namespace {

base::Result<struct statx> Statx(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO, &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", path, strerror(errno)));
  }
  return st;
}

}  // namespace

base::Result<bool> IsMountPoint(const std::string& path) {
  TARVEL_ASSIGN_OR_RETURN(struct statx self, Statx(path));
  // The mask shows whether the kernel reports the attribute at all; without it the attribute bit
  // carries no meaning.
  const bool mount_root = (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (mount_root) return true;
  // A file has no '..' to compare with, so it is never a mount point here.
  if (!S_ISDIR(self.stx_mode)) return false;
  TARVEL_ASSIGN_OR_RETURN(struct statx parent, Statx(path + "/.."));
  const bool same_device =
      self.stx_dev_major == parent.stx_dev_major && self.stx_dev_minor == parent.stx_dev_minor;
  // "/" is its own parent.
  return !same_device || self.stx_ino == parent.stx_ino;
}

}  // namespace tarvel::platform
