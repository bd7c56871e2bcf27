/*
 * Exposes an open file as an upload body for the HTTP transport. Open probes once whether the
 * stream can seek. CanRewind reports that result, and Rewind either seeks back to byte 0 or fails.
 */
#include "remoteapi/file_body.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tarvel::remoteapi {

base::Result<std::unique_ptr<FileBody>> FileBody::Open(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return base::Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  // The transport asks for large pieces; stdio's own buffer would only add
  // a copy of every byte.
  std::setvbuf(file, nullptr, _IONBF, 0);
  bool seekable = std::fseek(file, 0, SEEK_CUR) == 0;
  return std::unique_ptr<FileBody>(new FileBody(file, path.string(), seekable));
}

FileBody::~FileBody() { std::fclose(file_); }

base::Result<size_t> FileBody::Read(std::span<char> buffer) {
  size_t n = std::fread(buffer.data(), 1, buffer.size(), file_);
  // Only an empty read with the error flag set fails. Clearing the flag means a later empty read
  // at end of file is not mistaken for a repeat of this failure.
  if (n == 0 && std::ferror(file_)) {
    int err = errno;
    std::clearerr(file_);
    return base::Fail(fmt::format("read {}: {}", path_, std::strerror(err)));
  }
  return n;
}

base::Status FileBody::Rewind() {
  if (!seekable_ || std::fseek(file_, 0, SEEK_SET) != 0) {
    return base::Fail(
        fmt::format("seek {}: {}", path_, seekable_ ? std::strerror(errno) : "not seekable"));
  }
  return {};
}

}  // namespace tarvel::remoteapi
