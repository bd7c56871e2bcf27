#ifndef TARVEL_UPDATER_SIGNING_KEYS_H_
#define TARVEL_UPDATER_SIGNING_KEYS_H_

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarvel::updater {

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The RSA public keys of PEM texts (the first PEM block of each, whatever
// its label, as a SubjectPublicKeyInfo). A faulty entry can only come from a
// faulty build, so it stops the process with "updater: pinned signing key
// ...".
std::vector<PublicKey> mustParseSigningKeys(std::span<const std::string_view> pems);

// The keys a release installer must be signed with, compiled in from the PEM
// file chosen at build time; parsed on first use.
const std::vector<PublicKey>& PinnedKeys();

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_SIGNING_KEYS_H_
