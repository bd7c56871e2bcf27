#ifndef TARVEL_SERVICES_AUTH_SERVICE_H_
#define TARVEL_SERVICES_AUTH_SERVICE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "auth/discovery.h"
#include "base/context.h"
#include "base/error.h"
#include "services/auth_state.h"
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
  // kDiscoveryTimeout under `ctx`), reports "logging_in" and starts the
  // browser sign-in in the background. Errors: the address's normalisation
  // message, "a sign-in is already in progress", "cannot reach <address>:
  // <cause>"; no event is emitted then.
  base::Status BeginLogin(const base::Context& ctx, std::string_view server_address);
  // The application's state, or "logging_in" with an empty detail while a
  // sign-in runs.
  AuthState GetAuthState() const;
  // Signs out (at most kSignOutTimeout under `ctx`), forgets the cached
  // identity and reports the new state, even when the sign-out failed; then
  // returns its error.
  base::Status Logout(const base::Context& ctx);

 private:
  // Runs the flow and reports how it ended.
  void loginWorker(const auth::Endpoints& endpoints, const std::string& server_url);
  // PKCE, loopback listener, browser, callback, code exchange, SignIn and
  // StartEngine; the first failure ends it.
  base::Status runLoginFlow(const auth::Endpoints& endpoints, const std::string& server_url);
  base::Status openBrowser(const std::string& url) const;
  void emitState() const;

  const std::shared_ptr<app::App> app_;
  const Options options_;
  // Set while a sign-in runs: the only exclusion between sign-ins.
  std::atomic<bool> loggingIn_{false};
  // Parent of every sign-in's waits and requests; cancelled by the
  // destructor.
  const base::CancelableContext life_;

  std::mutex workerMu_;
  std::thread worker_;  // guarded by workerMu_: the last sign-in's worker
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_AUTH_SERVICE_H_
