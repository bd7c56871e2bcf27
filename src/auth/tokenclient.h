#ifndef TARVEL_AUTH_TOKENCLIENT_H_
#define TARVEL_AUTH_TOKENCLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::auth {

// The agent's OAuth client identifier.
inline constexpr std::string_view kClientID = "tarvel-sync-agent";

// The body of a successful token response. No member is required.
struct TokenSet {
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type", read but not used
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
  std::string Scope;         // "scope", read but not used
};

// A failure answer of the token or revocation endpoint, carried as the typed
// payload of a base::Error whose message is "oauth error: <Code>"; find it
// with base::As<OAuthError>(err).
struct OAuthError {
  // The "error" member of the answer, or the status's reason phrase when the
  // body has none.
  std::string Code;
  int Status = 0;
};

// Client of the token and revocation endpoints; a cheap value. Every request
// is bounded only by the caller's context.
struct TokenClient {
  std::shared_ptr<base::HttpClient> HC;
  std::string TokenURL;
  std::string RevokeURL;  // may be empty; callers skip Revoke then
  std::string ClientID{kClientID};

  // authorization_code grant with the PKCE verifier and this device's id.
  base::Result<TokenSet> ExchangeCode(const base::Context& ctx, std::string_view code,
                                      std::string_view verifier, std::string_view redirect_uri,
                                      std::string_view device_id) const;
  // refresh_token grant.
  base::Result<TokenSet> Refresh(const base::Context& ctx, std::string_view refresh_token) const;
  // Revokes `token`, sent with the client id; any status but 200 is an
  // OAuthError with the reason phrase.
  base::Status Revoke(const base::Context& ctx, std::string_view token) const;
};

// The error value for an OAuthError answer.
base::Error MakeOAuthError(std::string code, int status);

}  // namespace tarvel::auth

#endif  // TARVEL_AUTH_TOKENCLIENT_H_
