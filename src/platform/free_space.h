#ifndef TARVEL_PLATFORM_FREE_SPACE_H_
#define TARVEL_PLATFORM_FREE_SPACE_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarvel::platform {

// The bytes an unprivileged user may still write on the file system that
// holds `path` (links followed): the blocks left after the part kept for the
// administrator. An error when the path cannot be examined: "statvfs <path>:
// <cause>".
base::Result<int64_t> FreeSpace(const std::string& path);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_FREE_SPACE_H_
