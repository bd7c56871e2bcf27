#include "platform/free_space.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/statvfs.h>

#include <limits>

namespace tarvel::platform {

base::Result<int64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return base::Fail(fmt::format("statvfs {}: {}", path, strerror(errno)));
  }
  // A file system larger than 8 EiB reports as much as fits.
  const unsigned __int128 free = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return free > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int64_t>(free);
}

}  // namespace tarvel::platform
