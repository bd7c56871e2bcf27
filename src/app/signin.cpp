/*
 * Binds the agent to a server and unbinds it. SignIn stores the tokens, installs the new
 * connection as logged in, then registers the device and saves the server address; a failure after
 * install goes through rollbackSignIn, which clears the tokens and uninstalls. SignOut detaches,
 * revokes the refresh token when it can and clears the session, leaving the saved server address.
 */
#include "app/app.h"
#include "applog/applog.h"

namespace tarvel::app {

base::Status App::SignIn(const base::Context& ctx, const std::string& server_url,
                         const auth::Endpoints& endpoints, const auth::TokenSet& tokens,
                         std::string_view device_name, std::string_view platform,
                         std::string_view app_version) {
  std::shared_ptr<const Connection> conn = newConnection(server_url, endpoints);
  detach();
  // A failure here returns before install, so the agent stays logged out with no connection.
  TARVEL_RETURN_IF_ERROR(conn->Session->SetTokens(tokens), "store refresh token");
  install(conn, kStateLoggedIn, "");

  if (auto device = conn->API->RegisterDevice(ctx, device_name, platform, app_version); !device) {
    rollbackSignIn(conn);
    return base::Fail(base::Wrap(device.error(), "register device"));
  }
  // Best effort: a failure only warns, and sign-in still succeeds.
  if (base::Status saved = saveEndpoints(endpoints); !saved) {
    applog::Warn("sign-in: persist endpoints", {{"error", saved.error()}});
  }
  if (base::Status saved = appState_->Set(storage::kKeyServerURL, server_url); !saved) {
    rollbackSignIn(conn);
    return base::Fail(base::Wrap(saved.error(), "save server address"));
  }
  return {};
}

void App::rollbackSignIn(const std::shared_ptr<const Connection>& conn) {
  if (base::Status cleared = conn->Session->Clear(); !cleared) {
    applog::Warn("sign-in rollback: clear tokens", {{"error", cleared.error()}});
  }
  {
    std::lock_guard lock(mu_);
    // Uninstalls only if no later call has replaced this connection.
    if (conn_ == conn) {
      conn_.reset();
      state_ = kStateLoggedOut;
      detail_.clear();
    }
  }
  conn->Supervisor->Stop();
}

base::Status App::SignOut(const base::Context& ctx) {
  std::shared_ptr<const Connection> conn = detach();
  if (!conn) {
    // A refresh token may be left from a session that start-up could not
    // restore.
    if (base::Status deleted = secrets_->Delete(secrets::kRefreshTokenKey); !deleted) {
      applog::Warn("sign-out: clear refresh token", {{"error", deleted.error()}});
    }
    return {};
  }
  base::Result<std::string> refresh_token = secrets_->Get(secrets::kRefreshTokenKey);
  // Revocation needs both a stored token and a revocation URL; its failure only warns.
  if (refresh_token && !refresh_token->empty() && !conn->Endpoints.RevokeURL.empty()) {
    if (base::Status revoked = conn->Tokens.Revoke(ctx, *refresh_token); !revoked) {
      applog::Warn("sign-out: revoke failed", {{"error", revoked.error()}});
    }
  }
  // Clear's status becomes SignOut's result.
  return conn->Session->Clear();
}

}  // namespace tarvel::app
