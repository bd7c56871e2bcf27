#ifndef TARVEL_UPLOADER_SOURCE_FILE_H_
#define TARVEL_UPLOADER_SOURCE_FILE_H_

#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::uploader {

// What the file system says of a source file: its size and modification
// time, and which file it is (a file replaced by a rename is another file).
struct SourceInfo {
  int64_t Size = 0;
  int64_t ModifiedNS = 0;  // nanoseconds since the Unix epoch
  uint64_t Device = 0;
  uint64_t Inode = 0;
  base::TimePoint Modified() const { return base::TimePoint(base::Duration(ModifiedNS)); }
  bool SameFile(const SourceInfo& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
};

// The information of the entry at `path` itself (a link is not followed), as
// a FileError when it cannot be read (IsNotExist: nothing is there).
base::Result<SourceInfo> StatPath(const std::string& path);

// One source file opened for reading; closed when the object goes away. It
// is also the upload's body, streamed from its current position and rewound
// for the client's repeat after a rejected token. Failures are FileError
// values (IsNotExist tells a vanished file).
class SourceFile final : public base::BodySource {
 public:
  static base::Result<SourceFile> Open(const std::string& path);
  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() override;

  base::Result<SourceInfo> Stat() const;
  // Reads the next bytes into `buffer`; 0 at the end of the file.
  base::Result<size_t> Read(std::span<char> buffer) override;
  bool CanRewind() const override { return true; }
  // Moves back to the first byte.
  base::Status Rewind() override;

  const std::string& path() const { return path_; }

 private:
  SourceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The local path of a job's file: the source root joined with the relative
// path, whose "/" separators are the platform's own here.
std::string JoinSourcePath(const std::string& source_root, const std::string& relative_path);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_SOURCE_FILE_H_
