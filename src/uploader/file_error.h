#ifndef TARVEL_UPLOADER_FILE_ERROR_H_
#define TARVEL_UPLOADER_FILE_ERROR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::uploader {

// The payload of an error from a file-system call on a source file, so
// callers can tell a vanished file from other failures through any wrapping.
struct FileError {
  std::string op;  // "open", "read", "stat"
  std::string path;
  int errno_value = 0;
};

// "<op> <path>: <system description>", carrying FileError.
base::Error MakeFileError(std::string_view op, std::string_view path, int errno_value);

// True when `err` carries a FileError saying the file (or a folder on its
// path) does not exist.
bool IsNotExist(const base::Error& err);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_FILE_ERROR_H_
