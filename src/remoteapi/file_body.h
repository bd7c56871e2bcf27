#ifndef TARVEL_REMOTEAPI_FILE_BODY_H_
#define TARVEL_REMOTEAPI_FILE_BODY_H_

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::remoteapi {

// An open file as an upload body: read from its current position to its end,
// and rewound to its first byte for a repeated attempt.
class FileBody final : public base::BodySource {
 public:
  // Opens `path` for reading.
  static base::Result<std::unique_ptr<FileBody>> Open(const std::filesystem::path& path);
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  base::Result<size_t> Read(std::span<char> buffer) override;
  bool CanRewind() const override { return seekable_; }
  base::Status Rewind() override;

 private:
  FileBody(std::FILE* file, std::string path, bool seekable)
      : file_(file), path_(std::move(path)), seekable_(seekable) {}

  std::FILE* file_;
  std::string path_;
  bool seekable_;
};

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_FILE_BODY_H_
