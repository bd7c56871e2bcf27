#include "uploader/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "uploader/file_error.h"

namespace tarvel::uploader {

namespace {

SourceInfo InfoOf(const struct stat& st) {
  return SourceInfo{
      .Size = static_cast<int64_t>(st.st_size),
      .ModifiedNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .Device = static_cast<uint64_t>(st.st_dev),
      .Inode = static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

base::Result<SourceInfo> StatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(MakeFileError("stat", path, errno));
  return InfoOf(st);
}

base::Result<SourceFile> SourceFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(MakeFileError("open", path, errno));
  // Files are read front to back, for hashing and for uploads; this is only
  // a hint for the kernel's read-ahead, and a refusal changes nothing.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return SourceFile(fd, path);
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<SourceInfo> SourceFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(MakeFileError("stat", path_, errno));
  return InfoOf(st);
}

base::Result<size_t> SourceFile::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(MakeFileError("read", path_, errno));
  }
}

base::Status SourceFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return base::Fail(MakeFileError("seek", path_, errno));
  return {};
}

std::string JoinSourcePath(const std::string& source_root, const std::string& relative_path) {
  if (source_root.empty()) return relative_path;
  std::string path = source_root;
  if (path.back() != '/') path.push_back('/');
  size_t start = 0;
  while (start < relative_path.size() && relative_path[start] == '/') ++start;
  path.append(relative_path, start);
  return path;
}

}  // namespace tarvel::uploader
