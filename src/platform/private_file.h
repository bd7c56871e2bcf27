#ifndef TARVEL_PLATFORM_PRIVATE_FILE_H_
#define TARVEL_PLATFORM_PRIVATE_FILE_H_

#include <string>

#include "base/error.h"

namespace tarvel::platform {

// Succeeds when `path` itself (a link is not followed) is a directory that
// belongs to the current user and that no one else may enter: owner-only
// mode 0700. Otherwise says why: "<path> is a symbolic link", "<path> belongs
// to user 0", "<path> has mode 0755, not 0700".
base::Status CheckPrivateDir(const std::string& path);

// $XDG_RUNTIME_DIR (RuntimeDir) when files may be kept there: a directory
// of the user's own that nobody else may enter (CheckPrivateDir), so nobody
// else can plant a file or link in it. Empty when the variable is unset;
// CheckPrivateDir's error when it names a directory that does not qualify
// (callers then use the data directory).
base::Result<std::string> PrivateRuntimeDir();

enum class IfMissing { kCreate, kSkip };

// Makes the file at `path` readable and writable by its owner only (0600),
// first creating it empty when it is missing and `if_missing` says so, so
// that a program that opens it next (SQLite, which gives its companion files
// the same mode) never makes it readable to others. A file already without
// group or other bits is left as it is; a missing one with kSkip is no error.
// A directory in the file's place is an error ("open <path>: Is a
// directory"); any other special file is left alone for its opener to
// report.
base::Status MakePrivateFile(const std::string& path, IfMissing if_missing);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_PRIVATE_FILE_H_
