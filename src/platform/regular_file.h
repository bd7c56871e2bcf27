#ifndef TARVEL_PLATFORM_REGULAR_FILE_H_
#define TARVEL_PLATFORM_REGULAR_FILE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tarvel::platform {

// The identity of an error from opening anything other than a regular file
// for reading: "open <path>: not a regular file: is a FIFO".
inline constexpr base::Sentinel kErrNotRegularFile{"not a regular file"};

// The payload of such an error: what is there instead, in words ("a FIFO",
// "a device", "a symbolic link", "a directory", "a socket").
struct NotRegularFile {
  std::string what;
};

// The payload of an error from a file-system call, so callers can tell a
// vanished file from other failures through any wrapping.
struct FileError {
  std::string op;  // "open", "read", "stat", "seek"
  std::string path;
  int code = 0;  // the system's error number
};

// "<op> <path>: <system description>", carrying FileError.
base::Error MakeFileError(std::string_view op, std::string_view path, int code);

// True when `err` carries a FileError saying the file (or a folder on its
// path) does not exist.
bool IsNotExist(const base::Error& err);

// What the file system says of a file: its size and modification time, and
// which file it is (a file replaced by a rename is another file).
struct FileInfo {
  int64_t Size = 0;
  int64_t ModifiedNS = 0;  // nanoseconds since the Unix epoch
  uint64_t Device = 0;
  uint64_t Inode = 0;
  base::TimePoint Modified() const { return base::TimePoint(base::Duration(ModifiedNS)); }
  bool SameFile(const FileInfo& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
};

// The information of the entry at `path` itself (a link is not followed).
base::Result<FileInfo> StatEntry(const std::string& path);

// A regular file open for reading front to back; closed when the object goes
// away. Only a regular file is ever opened: a link at the path itself is not
// followed, and a FIFO or device is refused before it is opened, so neither
// can make the open or a read wait for a writer or touch hardware. Failures
// carry FileError, or kErrNotRegularFile with NotRegularFile.
class RegularFile final {
 public:
  static base::Result<RegularFile> Open(const std::string& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  base::Result<FileInfo> Info() const;
  // Reads the next bytes into `buffer`; 0 at the end of the file.
  base::Result<size_t> Read(std::span<char> buffer);
  // Moves back to the first byte.
  base::Status Rewind();

  const std::string& path() const { return path_; }

 private:
  RegularFile(int handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  int handle_ = -1;
  std::string path_;
};

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_REGULAR_FILE_H_
