#include "uploader/file_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tarvel::uploader {

base::Error MakeFileError(std::string_view op, std::string_view path, int errno_value) {
  const char* text = strerrordesc_np(errno_value);
  std::string message = fmt::format("{} {}: {}", op, path,
                                    text != nullptr ? text : fmt::format("errno {}", errno_value));
  return base::Error::WithPayload(FileError{std::string(op), std::string(path), errno_value},
                                  std::move(message));
}

bool IsNotExist(const base::Error& err) {
  const FileError* fe = base::As<FileError>(err);
  // ENOTDIR: a folder on the path was replaced by a file, so the file is gone
  // just as surely as with ENOENT.
  return fe != nullptr && (fe->errno_value == ENOENT || fe->errno_value == ENOTDIR);
}

}  // namespace tarvel::uploader
