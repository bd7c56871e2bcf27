#include "uploader/checksum.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "uploader/file_error.h"

namespace tarvel::uploader {
namespace {

// Large reads keep the per-call overhead far below the digest's own cost.
constexpr size_t kReadSize = 1 << 20;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

MdCtx NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return ctx;
}

base::Result<std::string> Finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
    return base::Fail("sha256: finalize digest");
  }
  return Hex(digest, length);
}

}  // namespace

base::Result<FileDigest> HashFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(MakeFileError("open", path, errno));
  // Only a hint for the kernel's read-ahead; a refusal changes nothing.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtx ctx = NewSha256();
  if (ctx == nullptr) return base::Fail("sha256: create digest");

  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(MakeFileError("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) {
      return base::Fail("sha256: update digest");
    }
    total += n;
  }
  auto hex = Finish(ctx.get());
  if (!hex) return base::Fail(hex.error());
  return FileDigest{std::move(*hex), total};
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
  return SHA256Hex(fmt::format("{}|{}|{}|{}", device_id, mapping_id, normalized_path, sha256_hex));
}

}  // namespace tarvel::uploader
