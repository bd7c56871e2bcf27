/*
 * Reports facts about the running process and machine: the executable's path, read from
 * /proc/self/exe, the host name, and the temporary folder named by the environment.
 */
#include "platform/process_info.h"

#include <errno.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace tarvel::platform {

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // readlink writes no terminating NUL, so the string is built from the returned count.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return base::Fail(
          fmt::format("executable path: readlink /proc/self/exe: {}", strerror(errno)));
    // A full buffer may mean truncation; grow and read again.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator at the end even when the name
  // fills the space.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(fmt::format("host name: {}", strerror(errno)));
  }
  return std::string(buf);
}

std::string TempDir() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace tarvel::platform
