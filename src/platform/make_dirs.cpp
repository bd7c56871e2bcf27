#include "platform/make_dirs.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>

namespace tarvel::platform {

namespace {

base::Error MkdirError(const std::string& path, int err) {
  return base::Error(fmt::format("mkdir {}: {}", path, strerror(err)));
}

}  // namespace

base::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Fail("mkdir: empty path");
  // Walk the prefixes left to right so each missing level gets `mode`.
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    std::string prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/" || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST || err == EACCES || err == EROFS) {
      // An existing directory is fine, even on a read-only or unwritable
      // parent; anything else in the way is the error.
      if (stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return base::Fail(MkdirError(prefix, ENOTDIR));
      }
    }
    return base::Fail(MkdirError(prefix, err));
  }
  return {};
}

}  // namespace tarvel::platform
