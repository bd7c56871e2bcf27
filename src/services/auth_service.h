#ifndef TARVEL_SERVICES_AUTH_SERVICE_H_
#define TARVEL_SERVICES_AUTH_SERVICE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "auth/discovery.h"
#include "auth/pkce.h"
#include "base/context.h"
#include "base/error.h"
#include "services/auth_state.h"
#include "services/callback.h"
#include "services/loopback_listener.h"
#include "services/system_service.h"

namespace tarvel::services {

// Deadlines of the sign-in and sign-out steps.
inline constexpr base::Duration kDiscoveryTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kDefaultCallbackWait = std::chrono::seconds(180);
inline constexpr base::Duration kExchangeTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kSignOutTimeout = std::chrono::seconds(15);

// Signs the agent in through the user's browser (OAuth 2.0 authorization
// code with PKCE and a loopback redirect) and out again. A sign-in runs in
// the background; the front end learns how it went from "auth:changed"
// events. Safe for concurrent calls.
class AuthService {
 public:
  // Sends an event to the front end; must not block.
  using EmitFunc =
      std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;
  // Shows `url` to the user in a browser.
  using OpenBrowserFunc = std::function<base::Status(const std::string& url)>;

  struct Options {
    EmitFunc Emit;                          // nothing is emitted when empty
    std::shared_ptr<SystemService> System;  // its identity is forgotten on sign-out; may be null
    OpenBrowserFunc openBrowser;            // platform::OpenURL when empty
    base::Duration callbackWait{};          // kDefaultCallbackWait when zero or negative
  };

  AuthService(std::shared_ptr<app::App> app, Options options);
  // Ends a sign-in that still waits (it fails with "context canceled") and
  // waits for its worker.
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Normalises the address, discovers the server's endpoints (at most
  // kDiscoveryTimeout under `ctx`), opens the callback listener, reports
  // "logging_in" with the sign-in address and starts the browser sign-in in
  // the background. Errors: the address's normalisation message, "a sign-in
  // is already in progress", "cannot reach <address>: <cause>", "sign-in
  // cancelled", and those of preparing the sign-in ("loopback listener:
  // <cause>", "authorization endpoint: <cause>"); no event is emitted then.
  base::Status BeginLogin(const base::Context& ctx, std::string_view server_address);
  // Ends a running sign-in at once (its final state carries the detail
  // "sign-in cancelled") and returns when it has ended and been reported.
  // Nothing happens when none runs.
  void CancelLogin();
  // The application's state, or "logging_in" with an empty detail and the
  // sign-in address (once known) while a sign-in runs.
  AuthState GetAuthState() const;
  // Signs out (at most kSignOutTimeout under `ctx`), forgets the cached
  // identity and reports the new state, even when the sign-out failed; then
  // returns its error.
  base::Status Logout(const base::Context& ctx);

 private:
  // What a sign-in needs before the browser is sent anywhere.
  struct Prepared {
    auth::PKCE pkce;
    std::shared_ptr<callbackQueue> results;
    // Shut down with its grace period when the sign-in ends.
    std::unique_ptr<LoopbackListener> listener;
    std::string redirectURI;
    std::string signInURL;
  };

  // Discovery and preparation, ending in a sign-in that is ready to run.
  base::Result<Prepared> prepareLogin(const base::Context& ctx, const std::string& server_url,
                                      auth::Endpoints& endpoints);
  // Runs the flow and reports how it ended.
  void loginWorker(const auth::Endpoints& endpoints, const std::string& server_url,
                   Prepared prepared);
  // Browser, callback, code exchange, SignIn and StartEngine; the first
  // failure ends it.
  base::Status runLoginFlow(const auth::Endpoints& endpoints, const std::string& server_url,
                            const Prepared& prepared);
  base::Status openBrowser(const std::string& url) const;
  // Forgets the running sign-in's scope and address.
  void endSignIn();
  bool cancelledByUser() const;
  // The running sign-in's scope.
  base::Context signInScope() const;
  void emitState() const;

  const std::shared_ptr<app::App> app_;
  const Options options_;
  // Set while a sign-in runs: the only exclusion between sign-ins.
  std::atomic<bool> loggingIn_{false};
  // Parent of every sign-in's waits and requests; cancelled by the
  // destructor.
  const base::CancelableContext life_;

  mutable std::mutex signInMu_;
  // The running sign-in's scope, a child of life_, and the address its
  // browser was sent to; guarded by signInMu_.
  std::optional<base::CancelableContext> signIn_;
  std::string signInURL_;
  // The running sign-in was ended by CancelLogin; guarded by signInMu_.
  bool cancelled_ = false;

  std::mutex workerMu_;
  std::thread worker_;  // guarded by workerMu_: the last sign-in's worker
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_AUTH_SERVICE_H_
