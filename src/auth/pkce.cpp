/*
 * Makes PKCE verifier and challenge pairs and state values from OpenSSL randomness. RandomBytes
 * fills a buffer or returns OpenSSL's error text. Base64URL turns bytes into unpadded URL-safe
 * base64. GeneratePKCE encodes 32 random bytes as the verifier and derives the S256 challenge from
 * it; NewState encodes 16 random bytes.
 */
#include "auth/pkce.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

namespace tarvel::auth {
namespace {

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return base::Fail(std::string("crypto/rand: ") + reason.data());
  }
  return out;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  // Four output characters per three input bytes, rounded up, plus one for the terminating NUL
  // that EVP_EncodeBlock writes. For 32 bytes this is 44 + 1.
  std::vector<unsigned char> buf(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  std::string out(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The hash covers the verifier's encoded text, not the raw random bytes.
std::string challengeS256(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

base::Result<PKCE> GeneratePKCE() {
  TARVEL_ASSIGN_OR_RETURN(std::string random, RandomBytes(32));
  PKCE pkce;
  pkce.Verifier = Base64URL(random);
  pkce.Challenge = challengeS256(pkce.Verifier);
  return pkce;
}

base::Result<std::string> NewState() {
  TARVEL_ASSIGN_OR_RETURN(std::string random, RandomBytes(16));
  return Base64URL(random);
}

}  // namespace tarvel::auth
