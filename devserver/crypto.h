#ifndef TARVEL_DEVSERVER_CRYPTO_H_
#define TARVEL_DEVSERVER_CRYPTO_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace tarvel::devserver {

// Incremental SHA-256 over a stream of chunks.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // Lower-case hexadecimal digest; the hasher is spent afterwards.
  std::string FinishHex();
  // Raw 32-byte digest; the hasher is spent afterwards.
  std::string FinishRaw();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string Sha256Hex(std::string_view data);

// URL-safe base64 without padding (RFC 4648 section 5).
std::string Base64Url(std::string_view data);

// A fresh random token of `bytes` random bytes in URL-safe base64.
std::string RandomToken(size_t bytes = 32);

// Equality that does not stop at the first differing byte.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_CRYPTO_H_
