#ifndef TARVEL_PLATFORM_MAKE_DIRS_H_
#define TARVEL_PLATFORM_MAKE_DIRS_H_

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tarvel::platform {

// Creates `path` and every missing parent with `mode` (existing directories
// keep their bits). Fails naming the first component that is not a directory
// or cannot be created: "mkdir /a/b: Not a directory".
base::Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_MAKE_DIRS_H_
