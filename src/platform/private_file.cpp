/*
 * Checks and sets owner-only permissions. CheckPrivateDir inspects a directory entry without
 * following links, and PrivateRuntimeDir applies that check to the runtime directory.
 * MakePrivateFile opens a file, optionally creating it, and clears group and other bits through
 * the descriptor.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/data_dir.h"

namespace tarvel::platform {

namespace {

base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, strerror(err)));
}

}  // namespace

base::Status CheckPrivateDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(SystemError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return base::Fail(fmt::format("{} is a symbolic link", path));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} is not a directory", path));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(fmt::format("{} belongs to user {}", path, st.st_uid));
  }
  const mode_t mode = st.st_mode & 07777;
  if (mode != 0700) return base::Fail(fmt::format("{} has mode {:04o}, not 0700", path, mode));
  return {};
}

base::Result<std::string> PrivateRuntimeDir() {
  std::string dir = RuntimeDir();
  // An empty RuntimeDir is returned as success without any check.
  if (!dir.empty()) TARVEL_RETURN_IF_ERROR(CheckPrivateDir(dir));
  return dir;
}

base::Status MakePrivateFile(const std::string& path, IfMissing if_missing) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the caller up.
  const int create = if_missing == IfMissing::kCreate ? O_CREAT : 0;
  // The 0600 only applies when the file is created, and the umask can only narrow it further.
  int fd = ::open(path.c_str(), O_RDONLY | create | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && if_missing == IfMissing::kSkip) return {};
  if (fd < 0) return base::Fail(SystemError("open", path, errno));
  struct stat st {};
  base::Status status;
  if (::fstat(fd, &st) != 0) {
    status = base::Fail(SystemError("stat", path, errno));
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    status = base::Fail(SystemError("chmod", path, errno));
  }
  ::close(fd);
  return status;
}

}  // namespace tarvel::platform
