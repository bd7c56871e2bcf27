#ifndef TARVEL_PLATFORM_MOUNT_POINT_H_
#define TARVEL_PLATFORM_MOUNT_POINT_H_

#include <string>

#include "base/error.h"

namespace tarvel::platform {

// Whether `path` (links followed) is the root of a mounted file system: "/",
// a folder on another device than its parent, or, where the kernel reports
// it (Linux 5.8 and later), the root of any mount, a bind mount of a folder
// of the same file system included. An error when the path cannot be
// examined.
base::Result<bool> IsMountPoint(const std::string& path);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_MOUNT_POINT_H_
