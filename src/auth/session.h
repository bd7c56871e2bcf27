#ifndef TARVEL_AUTH_SESSION_H_
#define TARVEL_AUTH_SESSION_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/tokenclient.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "remoteapi/token_source.h"
#include "secrets/store.h"

namespace tarvel::auth {

// The refresh token is missing or was refused: only a new browser sign-in
// can help. Recognised by identity through any wrapping.
inline constexpr base::Sentinel kErrLoginRequired{"auth: login required"};

// Hands out valid access tokens for one server connection. The access token
// lives only here, in memory; the refresh token lives in the secret store
// (under secrets::kRefreshTokenKey) so that a restart can resume the sign-in.
// Safe for any number of threads.
class Session : public remoteapi::TokenSource {
 public:
  Session(TokenClient tc, std::shared_ptr<secrets::Store> store,
          base::Clock& clock = base::SystemClock());

  // Stores a fresh token set: the refresh token goes to the secret store
  // first; when that fails nothing changes in memory.
  base::Status SetTokens(const TokenSet& tokens);

  // The current access token, refreshed first when there is none or it has
  // expired.
  base::Result<std::string> Token(const base::Context& ctx) override;

  // A new access token after the server rejected `rejected`. When another
  // caller has already replaced that token, the newer one is returned without
  // a request.
  base::Result<std::string> ForceRefresh(const base::Context& ctx,
                                         std::string_view rejected) override;

  // Proves a saved sign-in by one refresh.
  base::Status Restore(const base::Context& ctx);

  // Forgets the access token and deletes the stored refresh token.
  base::Status Clear();

 private:
  // One refresh with the stored refresh token. Requires mu_ held.
  base::Result<std::string> refreshLocked(const base::Context& ctx);
  // The moment after which a token living `expires_in` seconds is stale; a
  // minute early so the server never sees an expired token from us.
  base::TimePoint ExpiryFor(int64_t expires_in) const;

  const TokenClient tc_;
  const std::shared_ptr<secrets::Store> store_;
  base::Clock& clock_;

  // Guards access_ and expires_, and is held across a whole refresh (network
  // request included) so that refreshes are single-flight. No other lock is
  // taken under it apart from the secret store's own.
  std::mutex mu_;
  std::string access_;         // empty when none
  base::TimePoint expires_{};  // access_ is handed out only before this
};

}  // namespace tarvel::auth

#endif  // TARVEL_AUTH_SESSION_H_
