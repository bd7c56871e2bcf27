#ifndef TARVEL_AUTH_PKCE_H_
#define TARVEL_AUTH_PKCE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::auth {

// RFC 7636 proof key, method S256.
struct PKCE {
  std::string Verifier;   // 32 random bytes, base64url without padding (43 characters)
  std::string Challenge;  // base64url(SHA-256(Verifier)) without padding (43 characters)
};

// A fresh verifier and its challenge from the system's cryptographic random
// source; a failure of that source is returned unchanged.
base::Result<PKCE> GeneratePKCE();

// The S256 challenge of `verifier`.
std::string challengeS256(std::string_view verifier);

// A fresh OAuth state value: 16 random bytes, base64url (22 characters).
base::Result<std::string> NewState();

// URL-safe base64 without padding.
std::string Base64URL(std::string_view bytes);

}  // namespace tarvel::auth

#endif  // TARVEL_AUTH_PKCE_H_
