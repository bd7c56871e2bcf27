#ifndef TARVEL_UPLOADER_CHECKSUM_H_
#define TARVEL_UPLOADER_CHECKSUM_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::uploader {

struct FileDigest {
  std::string SHA256;  // 64 lower-case hexadecimal characters
  int64_t Size = 0;    // bytes read
};

// Streams the whole file at `path` through SHA-256. Open and read failures
// come back as FileError ("open <path>: No such file or directory"), so
// IsNotExist tells a vanished file from other failures.
base::Result<FileDigest> HashFile(const std::string& path);

// The job key the server uses to recognise a repeated upload: the SHA-256,
// in lower-case hexadecimal, of "<deviceID>|<mappingID>|<normalizedPath>|<sha256>".
std::string IdempotencyKey(std::string_view device_id, int64_t mapping_id,
                           std::string_view normalized_path, std::string_view sha256_hex);

// Lower-case hexadecimal SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_CHECKSUM_H_
