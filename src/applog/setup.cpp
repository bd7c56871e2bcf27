#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "applog/applog.h"
#include "applog/sink.h"
#include "platform/make_dirs.h"
#include "platform/private_file.h"

namespace tarvel::applog {

namespace {

// A log above this size is moved aside at start-up.
constexpr off_t kRotateAboveBytes = 5 * 1024 * 1024;

// Keeps one previous generation. Every failure is ignored: the current file
// is then simply appended to.
void Rotate(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size <= kRotateAboveBytes) return;
  // rename replaces an existing agent.log.1 in one step.
  rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

std::string LogPath(std::string_view data_dir) { return std::string(data_dir) + "/logs/agent.log"; }

base::Result<Closer> Setup(std::string_view data_dir) {
  TARVEL_RETURN_IF_ERROR(platform::MakeDirs(std::string(data_dir) + "/logs", 0700));
  std::string path = LogPath(data_dir);
  Rotate(path);
  // A log left by an older build may be readable by others; it holds paths.
  TARVEL_RETURN_IF_ERROR(platform::MakePrivateFile(path, platform::IfMissing::kCreate));
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, strerror(errno)));
  internal::InstallFile(fd);
  return Closer(fd);
}

}  // namespace tarvel::applog
