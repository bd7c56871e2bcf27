/*
 * Computes SHA-256 digests through OpenSSL. HashFile streams a file in 1 MiB reads into a
 * Sha256Stream, which owns one digest context. SHA256Hex hashes a string in one call, and
 * IdempotencyKey feeds it pipe-joined upload fields.
 */
#include "uploader/checksum.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/regular_file.h"
#include "uploader/source_file.h"

namespace tarvel::uploader {
namespace {

// Large reads keep the per-call overhead far below the digest's own cost.
constexpr size_t kReadSize = 1 << 20;

std::string Hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two characters per byte, high nibble first: 0xab becomes "ab".
  std::string out(length * 2, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

base::Result<FileDigest> HashFile(const std::string& path, const base::Context& ctx) {
  TARVEL_ASSIGN_OR_RETURN(SourceFile file, SourceFile::Open(path));
  Sha256Stream sha;
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  int64_t total = 0;
  for (;;) {
    // Checked before every read, including the first, so a cancel is seen after at most one more 1
    // MiB read.
    TARVEL_RETURN_IF_ERROR(ctx.Err(), "hash " + path);
    TARVEL_ASSIGN_OR_RETURN(size_t n, file.Read(std::span<char>(buffer.get(), kReadSize)));
    // A zero-byte read ends the loop; 3 MiB + 7 bytes takes three full reads, one of 7 bytes, then
    // this one.
    if (n == 0) break;
    TARVEL_RETURN_IF_ERROR(sha.Update(std::span<const char>(buffer.get(), n)));
    // Counts what was actually read, so a file that grows or shrinks while it is hashed reports
    // the bytes hashed, not its size at open.
    total += static_cast<int64_t>(n);
  }
  // Stat runs after the last read, so a write made during hashing shows in ModifiedNS.
  TARVEL_ASSIGN_OR_RETURN(platform::FileInfo info, file.Stat());
  TARVEL_ASSIGN_OR_RETURN(std::string hex, sha.HexDigest());
  return FileDigest{std::move(hex), total, info.ModifiedNS};
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  // Only a broken OpenSSL installation fails here; the first Update reports it.
  if (ctx_ != nullptr) (void)EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

base::Status Sha256Stream::Update(std::span<const char> data) {
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    return base::Fail("sha256: update digest");
  }
  return {};
}

base::Result<std::string> Sha256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing leaves the context unable to take more data, hence the Reset before returning; if
  // Reset fails, the digest is dropped.
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) {
    return base::Fail("sha256: finalize digest");
  }
  TARVEL_RETURN_IF_ERROR(Reset());
  return Hex(digest, length);
}

base::Status Sha256Stream::Reset() {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: create digest");
  }
  return {};
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Only a broken OpenSSL installation fails here; an empty or partial key
  // would silently merge unrelated uploads on the server, so stop instead.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::fputs("uploader: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return Hex(digest, length);
}

std::string IdempotencyKey(std::string_view device_id, int64_t mapping_id,
                           std::string_view normalized_path, std::string_view sha256_hex) {
  // Fields are joined with '|' and the mapping id is printed in decimal with its sign: ("D", -12,
  // "p", "h") hashes "D|-12|p|h".
  return SHA256Hex(fmt::format("{}|{}|{}|{}", device_id, mapping_id, normalized_path, sha256_hex));
}

}  // namespace tarvel::uploader
