#include "platform/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvel::platform {

namespace {

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{
      .Size = static_cast<int64_t>(st.st_size),
      .ModifiedNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .Device = static_cast<uint64_t>(st.st_dev),
      .Inode = static_cast<uint64_t>(st.st_ino)};
}

std::string_view KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

base::Error NotRegular(std::string_view path, mode_t mode) {
  const std::string_view what = KindOf(mode);
  base::Error is_what =
      base::Error::WithPayload(NotRegularFile{std::string(what)}, fmt::format("is {}", what));
  return base::Wrap(base::Error::WrapAs(kErrNotRegularFile, is_what), fmt::format("open {}", path));
}

}  // namespace

base::Error MakeFileError(std::string_view op, std::string_view path, int code) {
  const char* text = strerrordesc_np(code);
  std::string message =
      fmt::format("{} {}: {}", op, path, text != nullptr ? text : fmt::format("errno {}", code));
  return base::Error::WithPayload(FileError{std::string(op), std::string(path), code},
                                  std::move(message));
}

bool IsNotExist(const base::Error& err) {
  const FileError* fe = base::As<FileError>(err);
  // ENOTDIR: a folder on the path was replaced by a file, so the file is gone
  // just as surely as with ENOENT.
  return fe != nullptr && (fe->code == ENOENT || fe->code == ENOTDIR);
}

base::Result<FileInfo> StatEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(MakeFileError("stat", path, errno));
  return InfoOf(st);
}

base::Result<RegularFile> RegularFile::Open(const std::string& path) {
  // Looked at first, so that a device node is never opened at all.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(MakeFileError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path, st.st_mode));
  // The entry may be replaced between the look and the open: O_NOFOLLOW
  // refuses a link, O_NONBLOCK keeps a FIFO from waiting for a writer, and
  // the descriptor itself is checked again.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return base::Fail(NotRegular(path, S_IFLNK));
    return base::Fail(MakeFileError("open", path, err));
  }
  RegularFile file(fd, path);
  if (::fstat(fd, &st) != 0) return base::Fail(MakeFileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path, st.st_mode));
  // Reads of a regular file wait for the disk like any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(MakeFileError("open", path, errno));
  }
  // Only a hint for the kernel's read-ahead; a refusal changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (handle_ >= 0) ::close(handle_);
}

base::Result<FileInfo> RegularFile::Info() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return base::Fail(MakeFileError("stat", path_, errno));
  return InfoOf(st);
}

base::Result<size_t> RegularFile::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(MakeFileError("read", path_, errno));
  }
}

base::Status RegularFile::Rewind() {
  if (::lseek(handle_, 0, SEEK_SET) < 0) return base::Fail(MakeFileError("seek", path_, errno));
  return {};
}

}  // namespace tarvel::platform
