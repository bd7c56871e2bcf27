/*
 * Test helpers that make RSA keys and sign and hash content the way a release would. Tests use
 * them to build artifacts and signatures that the verifier accepts or rejects. Keys are held in
 * PrivateKey, which frees them through EVP_PKEY_free when it goes out of scope.
 */
#ifndef TARVEL_UPDATER_TEST_SIGNING_H_
#define TARVEL_UPDATER_TEST_SIGNING_H_

// Test-only: signatures as the release process makes them, with the build's
// development key or a key of the test's own.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel::updater::testing {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline PrivateKey LoadPrivateKey(const std::string& pem_path) {
  std::FILE* f = std::fopen(pem_path.c_str(), "r");
  if (f == nullptr) return nullptr;
  // The result is null when the file can't be opened or doesn't parse; the file is closed either
  // way.
  PrivateKey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

// Lower-case hexadecimal SHA-256, as a manifest gives it.
inline std::string Sha256Hex(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  std::string hex;
  // Writes two zero-padded digits per byte, giving 64 characters for a SHA-256 digest.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

inline PrivateKey NewRsaKey() { return PrivateKey(EVP_RSA_gen(2048)); }

// RSASSA-PKCS1-v1_5 with SHA-256 over `content`, like
// "openssl dgst -sha256 -sign key.pem".
inline std::string Sign(EVP_PKEY* key, std::string_view content) {
  // The first EVP_DigestSign call, with a null buffer, only reports the largest signature size.
  // The second call writes the signature, and resize trims it to the length actually produced.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(content.data()), content.size()) != 1) {
    return "";
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(content.data()), content.size()) != 1) {
    return "";
  }
  signature.resize(length);
  return signature;
}

inline std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The PEM text is copied out of the memory BIO before BIO_free releases it.
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace tarvel::updater::testing

#endif  // TARVEL_UPDATER_TEST_SIGNING_H_
