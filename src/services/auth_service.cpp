/*
 * Runs the browser sign-in: BeginLogin normalises the address, discovers endpoints and opens a
 * loopback listener on the caller's thread, then hands the prepared pieces to a worker thread that
 * opens the browser, waits for the callback, exchanges the code and signs the app in. loggingIn_
 * alone keeps sign-ins apart; signInMu_ guards the running sign-in's cancel scope, address and
 * cancelled flag, and workerMu_ guards the worker. Each sign-in ends with endSignIn, then clearing
 * loggingIn_, then emitState.
 */
#include "services/auth_service.h"

#include <fmt/format.h>

#include "applog/applog.h"
#include "auth/pkce.h"
#include "auth/tokenclient.h"
#include "base/url.h"
#include "base/version.h"
#include "platform/open_url.h"
#include "platform/process_info.h"
#include "services/authorize_url.h"
#include "services/callback.h"
#include "services/loopback_listener.h"
#include "services/server_url.h"

namespace tarvel::services {
namespace {

std::string DeviceName() {
  base::Result<std::string> host = platform::HostName();
  // A failed lookup and an empty host name both give "unknown", so SignIn never receives an empty
  // device name.
  return host && !host->empty() ? *host : "unknown";
}

// OpenSSL's reason when the peer answered the TLS handshake with something
// else, in practice a plain-HTTP server behind an https address.
constexpr std::string_view kNotTLS = "wrong version number";

base::Error UnreachableServer(const std::string& server_url, const base::Error& cause) {
  if (server_url.starts_with("https://") && cause.Message().find(kNotTLS) != std::string::npos) {
    base::Result<base::Url> url = base::ParseUrl(server_url);
    bool local = url && auth::IsLoopbackHost(url->host);
    return base::Error(fmt::format("cannot reach {}: it answers in plain HTTP, not HTTPS{}",
                                   server_url,
                                   local ? "; type the address with http:// to use plain HTTP "
                                           "on this computer"
                                         : ""));
  }
  return base::Wrap(cause, fmt::format("cannot reach {}", server_url));
}

}  // namespace

AuthService::AuthService(std::shared_ptr<app::App> app, Options options)
    : app_(std::move(app)),
      options_(std::move(options)),
      life_(base::WithCancel(base::Context::Background())) {}

AuthService::~AuthService() {
  // Cancelling first ends a waiting worker's receive, so the join does not wait out the callback
  // deadline.
  life_.cancel();
  std::lock_guard lock(workerMu_);
  if (worker_.joinable()) worker_.join();
}

base::Status AuthService::BeginLogin(const base::Context& ctx, std::string_view server_address) {
  TARVEL_ASSIGN_OR_RETURN(std::string server_url, NormalizeServerURL(server_address));
  bool idle = false;
  // Claims the single sign-in slot atomically; a concurrent caller sees true and fails with no
  // side effects.
  if (!loggingIn_.compare_exchange_strong(idle, true)) {
    return base::Fail("a sign-in is already in progress");
  }
  {
    std::lock_guard lock(signInMu_);
    // The scope exists before discovery so that CancelLogin can mark even a sign-in that has no
    // worker yet.
    signIn_ = base::WithCancel(life_.ctx);
  }

  auth::Endpoints endpoints;
  base::Result<Prepared> prepared = prepareLogin(ctx, server_url, endpoints);
  if (!prepared) {
    // The scope is cleared before the gate reopens; in the other order a new BeginLogin could
    // install its scope and then have this reset drop it.
    endSignIn();
    loggingIn_.store(false);
    return base::Fail(prepared.error());
  }
  {
    std::lock_guard lock(signInMu_);
    signInURL_ = prepared->signInURL;
  }

  // The logging_in event is emitted before the worker exists, so it always precedes that sign-in's
  // final event.
  app_->SetPendingServerURL(server_url);
  emitState();

  std::lock_guard lock(workerMu_);
  // A finished sign-in's worker: it cleared loggingIn_ before its last event,
  // so at most that event is still on its way.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, endpoints, server_url, prepared = std::move(*prepared)]() mutable {
    loginWorker(endpoints, server_url, std::move(prepared));
  });
  return {};
}

void AuthService::CancelLogin() {
  {
    std::lock_guard lock(signInMu_);
    if (!signIn_) return;
    cancelled_ = true;
    signIn_->cancel();
  }
  // Waits for the worker, so that the state read next is the ended one. A
  // sign-in still in discovery has no worker yet and stops at its next step.
  std::lock_guard lock(workerMu_);
  if (worker_.joinable()) worker_.join();
}

AuthState AuthService::GetAuthState() const {
  auto [state, detail] = app_->AuthStatus();
  std::string sign_in_url;
  // While the gate is set, the app's own state and detail are hidden, so an earlier failure's text
  // does not show during a new sign-in.
  if (loggingIn_.load()) {
    state = kStateLoggingIn;
    detail.clear();
    std::lock_guard lock(signInMu_);
    sign_in_url = signInURL_;
  }
  return AuthState{.State = std::move(state),
                   .ServerURL = app_->ServerURL(),
                   .Detail = std::move(detail),
                   .SignInURL = std::move(sign_in_url)};
}

base::Status AuthService::Logout(const base::Context& ctx) {
  base::CancelableContext scope = base::WithTimeout(ctx, kSignOutTimeout);
  // The timeout bounds only the app's sign-out; the identity is cleared and the state emitted
  // whatever it returned.
  base::Status signed_out = app_->SignOut(scope.ctx);
  scope.cancel();
  if (options_.System != nullptr) options_.System->ClearIdentity();
  emitState();
  return signed_out;
}

base::Result<AuthService::Prepared> AuthService::prepareLogin(const base::Context& ctx,
                                                              const std::string& server_url,
                                                              auth::Endpoints& endpoints) {
  // Discovery is bounded under the caller's ctx, not the sign-in scope, so a cancel during
  // discovery is noticed only by the flag check that follows it.
  base::CancelableContext discovery = base::WithTimeout(ctx, kDiscoveryTimeout);
  base::Result<auth::Endpoints> discovered = auth::Discover(discovery.ctx, *app_->HC(), server_url);
  discovery.cancel();
  if (!discovered) return base::Fail(UnreachableServer(server_url, discovered.error()));
  endpoints = *discovered;
  if (cancelledByUser()) return base::Fail("sign-in cancelled");

  TARVEL_ASSIGN_OR_RETURN(auth::PKCE pkce, auth::GeneratePKCE());
  TARVEL_ASSIGN_OR_RETURN(std::string state, auth::NewState());
  // Shared by the callback handler built here and the worker, which reads the answers from it
  // through Prepared.
  auto results = std::make_shared<callbackQueue>();
  TARVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<LoopbackListener> listener,
      LoopbackListener::Start(NewCallbackHandler(state, results), LoopbackListener::Limits{}),
      "loopback listener");
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener->port(), kCallbackPath);
  TARVEL_ASSIGN_OR_RETURN(
      std::string url, authorizeURL(endpoints.AuthorizeURL, redirect_uri, state, pkce.Challenge));
  return Prepared{.pkce = std::move(pkce),
                  .results = std::move(results),
                  .listener = std::move(listener),
                  .redirectURI = std::move(redirect_uri),
                  .signInURL = std::move(url)};
}

void AuthService::loginWorker(const auth::Endpoints& endpoints, const std::string& server_url,
                              Prepared prepared) {
  base::Status done = runLoginFlow(endpoints, server_url, prepared);
  // The listener is closed before the state is reported, so a late callback finds the port already
  // closed.
  prepared.listener.reset();
  if (!done) {
    // A user cancel replaces the error of the interrupted wait; a shutdown keeps its own cause,
    // such as "context canceled".
    base::Error why = cancelledByUser() ? base::Error("sign-in cancelled") : done.error();
    applog::Error("login failed", {{"server", server_url}, {"error", why}});
    app_->SetAuthDetail(why.Message());
  }
  endSignIn();
  loggingIn_.store(false);
  emitState();
}

base::Status AuthService::runLoginFlow(const auth::Endpoints& endpoints,
                                       const std::string& server_url, const Prepared& prepared) {
  const base::Context sign_in = signInScope();
  // Cancelled before it began: no browser is sent anywhere.
  TARVEL_RETURN_IF_ERROR(sign_in.Err());
  TARVEL_RETURN_IF_ERROR(openBrowser(prepared.signInURL), "open browser");

  base::Duration wait =
      options_.callbackWait > base::Duration::zero() ? options_.callbackWait : kDefaultCallbackWait;
  base::CancelableContext waiting = base::WithTimeout(sign_in, wait);
  base::Result<CallbackResult> answer = prepared.results->Receive(waiting.ctx);
  waiting.cancel();
  if (!answer) {
    // Only a deadline becomes the timeout message; a cancel passes through for loginWorker to
    // rename when the user caused it.
    if (base::Is(answer.error(), base::kErrDeadlineExceeded)) {
      return base::Fail("sign-in timed out waiting for the browser");
    }
    return base::Fail(answer.error());
  }
  // The answer itself can carry the browser's refusal or a missing code, which ends the flow here.
  TARVEL_ASSIGN_OR_RETURN(std::string code, std::move(*answer));

  // One deadline covers the exchange and SignIn.
  base::CancelableContext exchange = base::WithTimeout(sign_in, kExchangeTimeout);
  auth::TokenClient tokens{
      .HC = app_->HC(), .TokenURL = endpoints.TokenURL, .RevokeURL = endpoints.RevokeURL};
  base::Result<auth::TokenSet> granted = tokens.ExchangeCode(
      exchange.ctx, code, prepared.pkce.Verifier, prepared.redirectURI, app_->DeviceID());
  // The deadline is released on both paths, and a failed exchange returns before SignIn is tried.
  if (!granted) {
    exchange.cancel();
    return base::Fail(base::Wrap(granted.error(), "token exchange"));
  }
  base::Status signed_in = app_->SignIn(exchange.ctx, server_url, endpoints, *granted, DeviceName(),
                                        platform::kPlatformName, base::kAppVersion);
  exchange.cancel();
  TARVEL_RETURN_IF_ERROR(signed_in);

  // An engine that fails to start is only logged: the sign-in has already succeeded and stays in
  // place.
  if (base::Status started = app_->StartEngine(); !started) {
    applog::Error("start engine after login", {{"error", started.error()}});
  }
  return {};
}

base::Status AuthService::openBrowser(const std::string& url) const {
  return options_.openBrowser ? options_.openBrowser(url) : platform::OpenURL(url);
}

void AuthService::endSignIn() {
  std::lock_guard lock(signInMu_);
  // Cancelling the scope ends anything still derived from it, and cancelled_ is reset for the next
  // sign-in.
  if (signIn_) signIn_->cancel();
  signIn_.reset();
  signInURL_.clear();
  cancelled_ = false;
}

base::Context AuthService::signInScope() const {
  std::lock_guard lock(signInMu_);
  return signIn_ ? signIn_->ctx : life_.ctx;
}

bool AuthService::cancelledByUser() const {
  std::lock_guard lock(signInMu_);
  return cancelled_;
}

void AuthService::emitState() const {
  if (options_.Emit) options_.Emit(kEventAuthChanged, ToJson(GetAuthState()));
}

}  // namespace tarvel::services
