/*
 * Turns compiled-in PEM texts into RSA public keys and ends the process on any faulty entry. For
 * each text, the first PEM block is read whatever its label, and its body is decoded as a
 * SubjectPublicKeyInfo and kept only if it is RSA. PinnedKeys parses the build's PEM once and
 * hands out the same vector afterwards.
 */
#include "updater/signing_keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/pinned_key_pem.h"

namespace tarvel::updater {
namespace {

// Death tests match the text printed to stderr here.
[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// Formats the earliest queued OpenSSL error, or "unknown error" when the queue is empty. It then
// empties the queue so stale errors do not surface in later calls.
std::string OpenSSLError() {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

std::vector<PublicKey> mustParseSigningKeys(std::span<const std::string_view> pems) {
  std::vector<PublicKey> keys;
  for (std::string_view pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The block's label in name is freed unread, which is why any label is accepted.
    const bool found = bio != nullptr && PEM_read_bio(bio, &name, &header, &data, &length) == 1;
    BIO_free(bio);
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (!found) {
      ERR_clear_error();
      Stop("updater: pinned signing key is not valid PEM");
    }
    // d2i_PUBKEY advances the pointer it is given, so a copy is passed and data can still be
    // freed.
    const unsigned char* cursor = data;
    PublicKey key(d2i_PUBKEY(nullptr, &cursor, length));
    OPENSSL_free(data);
    if (key == nullptr) Stop("updater: pinned signing key: " + OpenSSLError());
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
      Stop("updater: pinned signing key is not RSA");
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

const std::vector<PublicKey>& PinnedKeys() {
  // Initialised once, on the first call, and later calls return the same vector. A faulty pinned
  // PEM aborts at that first call.
  static const std::vector<PublicKey> keys = [] {
    const std::string_view pems[] = {kPinnedKeyPEM};
    return mustParseSigningKeys(pems);
  }();
  return keys;
}

}  // namespace tarvel::updater
