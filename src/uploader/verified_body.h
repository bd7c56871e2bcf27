#ifndef TARVEL_UPLOADER_VERIFIED_BODY_H_
#define TARVEL_UPLOADER_VERIFIED_BODY_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "uploader/checksum.h"
#include "uploader/source_file.h"

namespace tarvel::uploader {

// The file was written to, truncated, replaced or removed while it streamed,
// so the bytes sent are not the content its job was made for.
inline constexpr base::Sentinel kErrChangedDuringUpload{"uploader: file changed during upload"};

// A job's open source file as an upload body that proves, as it streams, that
// it still is the content the job was hashed from: exactly `expected_size`
// bytes hashing to `expected_sha256`, a size and modification time at the end
// equal to those at the start, and the same file still at its path. Anything
// else fails the read with kErrChangedDuringUpload before the body's last
// byte has been handed out, so the request ends without its closing
// boundary and the server never accepts the torn upload.
class VerifiedBody final : public base::BodySource {
 public:
  // Told the bytes read so far after every read, and 0 on a rewind.
  using ReadFunc = std::function<void(int64_t read)>;

  // `at_start` is `file`'s information when the upload began.
  VerifiedBody(SourceFile& file, int64_t expected_size, std::string expected_sha256,
               platform::FileInfo at_start, ReadFunc on_read = {})
      : file_(file),
        expected_size_(expected_size),
        expected_sha256_(std::move(expected_sha256)),
        at_start_(at_start),
        on_read_(std::move(on_read)) {}

  base::Result<size_t> Read(std::span<char> buffer) override;
  // Any other length fails Read, so the expected size can be announced.
  std::optional<uint64_t> Size() const override { return static_cast<uint64_t>(expected_size_); }
  bool CanRewind() const override { return true; }
  base::Status Rewind() override;

 private:
  // The checks at the end of the file; success means the body is complete.
  base::Status verifyEnd();

  SourceFile& file_;
  const int64_t expected_size_;
  const std::string expected_sha256_;
  const platform::FileInfo at_start_;
  const ReadFunc on_read_;
  Sha256Stream sha_;
  int64_t read_ = 0;
};

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_VERIFIED_BODY_H_
