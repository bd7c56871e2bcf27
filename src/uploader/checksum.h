#ifndef TARVEL_UPLOADER_CHECKSUM_H_
#define TARVEL_UPLOADER_CHECKSUM_H_

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::uploader {

struct FileDigest {
  std::string SHA256;      // 64 lower-case hexadecimal characters
  int64_t Size = 0;        // bytes read
  int64_t ModifiedNS = 0;  // the file's modification time once it was read
};

// Streams the whole file at `path` through SHA-256. Open and read failures
// come back as platform::FileError ("open <path>: No such file or
// directory"), so platform::IsNotExist tells a vanished file from other
// failures; anything but a regular file is refused unread
// (platform::kErrNotRegularFile). A file written to while it is read shows
// in Size or ModifiedNS. Once `ctx` is done the reading stops with its error,
// so a stop never waits for the rest of a large file.
base::Result<FileDigest> HashFile(const std::string& path,
                                  const base::Context& ctx = base::Context::Background());

// A SHA-256 fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  base::Status Update(std::span<const char> data);
  // The digest of everything fed so far, in lower-case hexadecimal; the
  // stream starts over afterwards.
  base::Result<std::string> HexDigest();
  // Forgets everything fed so far.
  base::Status Reset();

 private:
  EVP_MD_CTX* ctx_;
};

// The job key the server uses to recognise a repeated upload: the SHA-256,
// in lower-case hexadecimal, of "<deviceID>|<mappingID>|<normalizedPath>|<sha256>".
std::string IdempotencyKey(std::string_view device_id, int64_t mapping_id,
                           std::string_view normalized_path, std::string_view sha256_hex);

// Lower-case hexadecimal SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_CHECKSUM_H_
