/*
 * Implements Session, which serves the access token from memory under mu_ until a minute before
 * the server's lifetime runs out. Otherwise one refresh, still under mu_, trades the stored
 * refresh token for a new set. Token takes a fast path and falls back to ForceRefresh with the
 * token it saw, so callers queued on the lock reuse the first caller's result instead of
 * refreshing again. Refusals below 500 become kErrLoginRequired; transient failures leave the
 * session as it was.
 */
#include "auth/session.h"

#include <algorithm>
#include <chrono>

#include "applog/applog.h"

namespace tarvel::auth {
namespace {

// Bounds a server-supplied lifetime so the expiry arithmetic cannot overflow
// (a hundred years is forever for an access token).
constexpr int64_t kMaxLifetimeSeconds = int64_t{100} * 365 * 24 * 3600;
constexpr int64_t kExpiryMarginSeconds = 60;

}  // namespace

Session::Session(TokenClient tc, std::shared_ptr<secrets::Store> store, base::Clock& clock)
    : tc_(std::move(tc)), store_(std::move(store)), clock_(clock) {}

base::TimePoint Session::ExpiryFor(int64_t expires_in) const {
  // Clamping comes before the margin is subtracted. For example, expires_in 300 gives now+240s, 60
  // gives now, so the token is stale at once, and a negative value gives a time in the past.
  int64_t seconds =
      std::clamp(expires_in, -kMaxLifetimeSeconds, kMaxLifetimeSeconds) - kExpiryMarginSeconds;
  return clock_.Now() + std::chrono::seconds(seconds);
}

base::Status Session::SetTokens(const TokenSet& tokens) {
  // The store is written first, so a failed write leaves the old refresh token and the old access
  // token still matched.
  TARVEL_RETURN_IF_ERROR(store_->Set(secrets::kRefreshTokenKey, tokens.RefreshToken));
  std::lock_guard lock(mu_);
  access_ = tokens.AccessToken;
  expires_ = ExpiryFor(tokens.ExpiresIn);
  return {};
}

base::Result<std::string> Session::Token(const base::Context& ctx) {
  std::string current;
  {
    std::lock_guard lock(mu_);
    // The comparison is strict, so at exactly expires_ the token already counts as stale.
    if (!access_.empty() && clock_.Now() < expires_) return access_;
    // The token seen here becomes the rejected one, so a caller who waited on mu_ while another
    // refreshed takes the new token instead of refreshing again.
    current = access_;
  }
  return ForceRefresh(ctx, current);
}

base::Result<std::string> Session::ForceRefresh(const base::Context& ctx,
                                                std::string_view rejected) {
  std::lock_guard lock(mu_);
  if (!access_.empty() && access_ != rejected && clock_.Now() < expires_) return access_;
  return refreshLocked(ctx);
}

base::Result<std::string> Session::refreshLocked(const base::Context& ctx) {
  auto refresh_token = store_->Get(secrets::kRefreshTokenKey);
  // Any Get failure, not just a missing key, ends in login-required without a request.
  if (!refresh_token) return base::Fail(kErrLoginRequired);

  auto tokens = tc_.Refresh(ctx, *refresh_token);
  if (!tokens) {
    // A refusal below 500 (400 invalid_grant, 401, 429, ...) means the
    // refresh token is no good; anything else is transient and leaves the
    // session as it was so a later call tries again.
    if (const OAuthError* oauth = base::As<OAuthError>(tokens.error());
        oauth != nullptr && oauth->Status < 500) {
      return base::Fail(kErrLoginRequired);
    }
    return base::Fail(tokens.error());
  }

  access_ = tokens->AccessToken;
  expires_ = ExpiryFor(tokens->ExpiresIn);
  // A response without a refresh token keeps the stored one. A failed write is only logged,
  // because the new access token is still handed out.
  if (!tokens->RefreshToken.empty()) {
    if (auto stored = store_->Set(secrets::kRefreshTokenKey, tokens->RefreshToken); !stored) {
      applog::Warn("failed to persist rotated refresh token", {{"error", stored.error()}});
    }
  }
  return access_;
}

base::Status Session::Restore(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  TARVEL_RETURN_IF_ERROR(refreshLocked(ctx));
  return {};
}

base::Status Session::Clear() {
  {
    std::lock_guard lock(mu_);
    access_.clear();
    expires_ = {};
  }
  return store_->Delete(secrets::kRefreshTokenKey);
}

}  // namespace tarvel::auth
