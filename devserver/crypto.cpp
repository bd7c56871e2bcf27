/*
 * Wraps OpenSSL for hashing, encoding and random values. Sha256 runs chunks through one EVP digest
 * context that Update extends and FinishRaw or FinishHex closes, and Sha256Hex does the same for a
 * single buffer. RandomToken draws bytes from RAND_bytes and renders them with Base64Url.
 * ConstantTimeEquals compares secrets with CRYPTO_memcmp.
 */
#include "devserver/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace tarvel::devserver {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  // Both allocation failure and init failure end the process, so every constructed Sha256 holds a
  // ready context.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();  // only on allocation failure inside OpenSSL
  }
}

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256::FinishRaw() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 len comes back as 32, so the raw digest is 32 bytes and the hex form is 64
  // characters.
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = FinishRaw();
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    // The high nibble comes first: a byte 0xab becomes "ab".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is an upper bound, because without padding the output is shorter when a partial group
  // remains.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Each full 3-byte group becomes 4 characters; 32 bytes, for example, give 10 groups (40
  // characters) plus a 2-byte tail.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte yields 2 characters ("a" becomes "YQ") and two leftover bytes yield 3; no
  // '=' is ever appended.
  if (data.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string RandomToken(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::abort();  // no entropy source: nothing sensible can be issued
  }
  // With the default of 32 bytes the token is 43 characters long.
  return Base64Url(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only the length can show through timing; inputs of equal length are always compared in full.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvel::devserver
