#include "shell/launch_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/make_dirs.h"

namespace tarvel::shell {
namespace {

base::Status Errno(std::string_view op, const std::string& path) {
  return base::Fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

std::string LaunchFilePath(std::string_view runtime_dir, std::string_view data_dir) {
  if (runtime_dir.empty()) return fmt::format("{}/launch-url", data_dir);
  return fmt::format("{}/tarvel-sync-agent/launch-url", runtime_dir);
}

base::Status WriteLaunchFile(const std::string& path, std::string_view url) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  TARVEL_RETURN_IF_ERROR(platform::MakeDirs(dir, 0700));
  // MakeDirs leaves an existing folder's mode alone.
  if (::chmod(dir.c_str(), 0700) != 0) return Errno("chmod", dir);

  // Written beside the file and renamed over it, so a reader never sees half
  // an address.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  std::string line = fmt::format("{}\n", url);
  // fchmod: a leftover temporary file may have another mode.
  if (::fchmod(fd, 0600) != 0 ||
      ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    base::Status err = Errno("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    base::Status err = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Status err = Errno("rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

base::Status RemoveLaunchFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path);
  return {};
}

}  // namespace tarvel::shell
