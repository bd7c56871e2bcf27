#ifndef TARVEL_UPLOADER_SOURCE_FILE_H_
#define TARVEL_UPLOADER_SOURCE_FILE_H_

#include <span>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "platform/regular_file.h"

namespace tarvel::uploader {

// One source file opened for reading (only ever a regular file, see
// platform::RegularFile); closed when the object goes away. It is also the
// upload's body, streamed from its current position and rewound for the
// client's repeat after a rejected token. Failures are platform::FileError
// values (platform::IsNotExist tells a vanished file) or
// platform::kErrNotRegularFile.
class SourceFile final : public base::BodySource {
 public:
  static base::Result<SourceFile> Open(const std::string& path);
  SourceFile(SourceFile&& other) noexcept = default;
  SourceFile& operator=(SourceFile&& other) noexcept = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  base::Result<platform::FileInfo> Stat() const { return file_.Info(); }
  // Reads the next bytes into `buffer`; 0 at the end of the file.
  base::Result<size_t> Read(std::span<char> buffer) override { return file_.Read(buffer); }
  bool CanRewind() const override { return true; }
  // Moves back to the first byte.
  base::Status Rewind() override { return file_.Rewind(); }

  const std::string& path() const { return file_.path(); }

 private:
  explicit SourceFile(platform::RegularFile file) : file_(std::move(file)) {}

  platform::RegularFile file_;
};

// The local path of a job's file: the source root joined with the relative
// path, whose "/" separators are the platform's own here.
std::string JoinSourcePath(const std::string& source_root, const std::string& relative_path);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_SOURCE_FILE_H_
