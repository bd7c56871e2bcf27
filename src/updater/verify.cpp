/*
 * Checks downloaded content against SHA-256 digests and RSA signatures from the pinned keys.
 * VerifyArtifact stats the file, streams it through HashFile and compares the digest with the
 * manifest's hex. Only then does it read the signature file and try each pinned key on that same
 * digest, so the artifact is read once. SignedByPinnedKey hashes in-memory content instead and
 * shares the same key loop.
 */
#include "updater/verify.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "updater/signing_keys.h"

namespace tarvel::updater {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string Errno() { return std::strerror(errno); }

base::Result<std::vector<unsigned char>> HashFile(std::FILE* file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("cannot start SHA-256");
  }
  // Reading in 64 KiB chunks keeps memory use flat whatever the installer's size; a 200,000-byte
  // file takes four reads, the last one short.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n > 0) EVP_DigestUpdate(md.get(), buffer.data(), n);
    // A short read means end of file or an error, and ferror tells them apart.
    if (n < buffer.size()) {
      if (std::ferror(file)) return base::Fail(Errno());
      break;
    }
  }
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::vector<unsigned char>> DecodeHex(std::string_view text) {
  std::vector<unsigned char> out;
  // Pairs are decoded left to right, and the first bad character of a pair is reported, so "zz..."
  // fails on the first 'z' as U+007A.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    const char bad = high < 0 ? text[i] : text[i + 1];
    if (high < 0 || low < 0) {
      return base::Fail(
          fmt::format("invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(bad), bad));
    }
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  // An unpaired last character is checked on its own. An invalid one is reported as an invalid
  // byte; a valid one gives "odd length hex string", as for a 63-digit hash.
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0) {
      return base::Fail(fmt::format("invalid byte: U+{:04X} '{}'",
                                    static_cast<unsigned char>(text.back()), text.back()));
    }
    return base::Fail("odd length hex string");
  }
  return out;
}

std::string LowerHex(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool VerifiesWith(EVP_PKEY* key, const std::vector<unsigned char>& digest,
                  std::string_view signature) {
  // Verification runs against a precomputed digest, not the content, so the padding and digest
  // type are set explicitly to match a SHA-256 PKCS#1 v1.5 signature.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  // A failed verification leaves its reasons queued; they mean nothing here.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear;
  // Each step must return 1; the && chain stops at the first failure and gives false.
  return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), digest.data(), digest.size()) == 1;
}

bool SignedByAnyPinnedKey(const std::vector<unsigned char>& digest, std::string_view signature) {
  for (const PublicKey& key : PinnedKeys()) {
    if (VerifiesWith(key.get(), digest, signature)) return true;
  }
  return false;
}

}  // namespace

bool SignedByPinnedKey(std::string_view content, std::string_view signature) {
  std::vector<unsigned char> digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  return SignedByAnyPinnedKey(digest, signature);
}

base::Result<std::string> readSignature(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) return base::Fail(fmt::format("open signature: open {}: {}", path, Errno()));
  // A single fread of at most kMaxSignatureBytes. Bytes past the limit are never read and nothing
  // is trimmed, so a trailing newline stays part of the signature.
  std::string bytes(kMaxSignatureBytes, '\0');
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    return base::Fail(fmt::format("read signature: read {}: {}", path, Errno()));
  }
  if (n == 0) return base::Fail("signature file is empty");
  bytes.resize(n);
  return bytes;
}

base::Status VerifyArtifact(const std::string& artifact, const std::string& signature,
                            const std::string& sha256_hex, int64_t size) {
  struct stat st {};
  if (stat(artifact.c_str(), &st) != 0) {
    return base::Fail(fmt::format("stat artifact: stat {}: {}", artifact, Errno()));
  }
  // The size is checked before hashing, so a file of the wrong length is rejected without being
  // read.
  if (st.st_size != size) {
    return base::Fail(
        fmt::format("artifact is {} bytes, manifest says {}", int64_t{st.st_size}, size));
  }
  File file(std::fopen(artifact.c_str(), "rb"));
  if (file == nullptr) {
    return base::Fail(fmt::format("open artifact: open {}: {}", artifact, Errno()));
  }
  TARVEL_ASSIGN_OR_RETURN(std::vector<unsigned char> digest, HashFile(file.get()), "hash artifact");
  file.reset();

  // The hex is decoded only after hashing. A valid but short hex, such as 62 digits, decodes to 31
  // bytes and then fails the comparison as a mismatch.
  TARVEL_ASSIGN_OR_RETURN(std::vector<unsigned char> expected, DecodeHex(sha256_hex),
                          "manifest sha256 is not hex");
  if (expected.size() != digest.size() ||
      CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) != 0) {
    return base::Fail(
        fmt::format("artifact sha256 is {}, manifest says {}", LowerHex(digest), sha256_hex));
  }
  TARVEL_ASSIGN_OR_RETURN(std::string sig, readSignature(signature));
  if (SignedByAnyPinnedKey(digest, sig)) return {};
  return base::Fail("artifact signature does not verify against any pinned key");
}

}  // namespace tarvel::updater
