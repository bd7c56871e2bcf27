#include "services/auth_service.h"

#include <fmt/format.h>

#include "applog/applog.h"
#include "auth/pkce.h"
#include "auth/tokenclient.h"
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
  return host && !host->empty() ? *host : "unknown";
}

}  // namespace

AuthService::AuthService(std::shared_ptr<app::App> app, Options options)
    : app_(std::move(app)),
      options_(std::move(options)),
      life_(base::WithCancel(base::Context::Background())) {}

AuthService::~AuthService() {
  life_.cancel();
  std::lock_guard lock(workerMu_);
  if (worker_.joinable()) worker_.join();
}

base::Status AuthService::BeginLogin(const base::Context& ctx, std::string_view server_address) {
  TARVEL_ASSIGN_OR_RETURN(std::string server_url, NormalizeServerURL(server_address));
  bool idle = false;
  if (!loggingIn_.compare_exchange_strong(idle, true)) {
    return base::Fail("a sign-in is already in progress");
  }

  base::CancelableContext discovery = base::WithTimeout(ctx, kDiscoveryTimeout);
  base::Result<auth::Endpoints> endpoints = auth::Discover(discovery.ctx, *app_->HC(), server_url);
  discovery.cancel();
  if (!endpoints) {
    loggingIn_.store(false);
    return base::Fail(base::Wrap(endpoints.error(), fmt::format("cannot reach {}", server_url)));
  }

  app_->SetPendingServerURL(server_url);
  emitState();

  std::lock_guard lock(workerMu_);
  // A finished sign-in's worker: it cleared loggingIn_ before its last event,
  // so at most that event is still on its way.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread(
      [this, endpoints = *endpoints, server_url] { loginWorker(endpoints, server_url); });
  return {};
}

AuthState AuthService::GetAuthState() const {
  auto [state, detail] = app_->AuthStatus();
  if (loggingIn_.load()) {
    state = kStateLoggingIn;
    detail.clear();
  }
  return AuthState{
      .State = std::move(state), .ServerURL = app_->ServerURL(), .Detail = std::move(detail)};
}

base::Status AuthService::Logout(const base::Context& ctx) {
  base::CancelableContext scope = base::WithTimeout(ctx, kSignOutTimeout);
  base::Status signed_out = app_->SignOut(scope.ctx);
  scope.cancel();
  if (options_.System != nullptr) options_.System->ClearIdentity();
  emitState();
  return signed_out;
}

void AuthService::loginWorker(const auth::Endpoints& endpoints, const std::string& server_url) {
  if (base::Status done = runLoginFlow(endpoints, server_url); !done) {
    applog::Error("login failed", {{"server", server_url}, {"error", done.error()}});
    app_->SetAuthDetail(done.error().Message());
  }
  loggingIn_.store(false);
  emitState();
}

base::Status AuthService::runLoginFlow(const auth::Endpoints& endpoints,
                                       const std::string& server_url) {
  TARVEL_ASSIGN_OR_RETURN(auth::PKCE pkce, auth::GeneratePKCE());
  TARVEL_ASSIGN_OR_RETURN(std::string state, auth::NewState());

  auto results = std::make_shared<callbackQueue>();
  // Shut down with its grace period whenever the flow returns.
  TARVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<LoopbackListener> listener,
      LoopbackListener::Start(NewCallbackHandler(state, results), LoopbackListener::Limits{}),
      "loopback listener");
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener->port(), kCallbackPath);

  TARVEL_ASSIGN_OR_RETURN(
      std::string url, authorizeURL(endpoints.AuthorizeURL, redirect_uri, state, pkce.Challenge));
  TARVEL_RETURN_IF_ERROR(openBrowser(url), "open browser");

  base::Duration wait =
      options_.callbackWait > base::Duration::zero() ? options_.callbackWait : kDefaultCallbackWait;
  base::CancelableContext waiting = base::WithTimeout(life_.ctx, wait);
  base::Result<CallbackResult> answer = results->Receive(waiting.ctx);
  waiting.cancel();
  if (!answer) {
    if (base::Is(answer.error(), base::kErrDeadlineExceeded)) {
      return base::Fail("sign-in timed out waiting for the browser");
    }
    return base::Fail(answer.error());
  }
  TARVEL_ASSIGN_OR_RETURN(std::string code, std::move(*answer));

  // One deadline covers the exchange and SignIn.
  base::CancelableContext exchange = base::WithTimeout(life_.ctx, kExchangeTimeout);
  auth::TokenClient tokens{
      .HC = app_->HC(), .TokenURL = endpoints.TokenURL, .RevokeURL = endpoints.RevokeURL};
  base::Result<auth::TokenSet> granted =
      tokens.ExchangeCode(exchange.ctx, code, pkce.Verifier, redirect_uri, app_->DeviceID());
  if (!granted) {
    exchange.cancel();
    return base::Fail(base::Wrap(granted.error(), "token exchange"));
  }
  base::Status signed_in = app_->SignIn(exchange.ctx, server_url, endpoints, *granted, DeviceName(),
                                        platform::kPlatformName, base::kAppVersion);
  exchange.cancel();
  TARVEL_RETURN_IF_ERROR(signed_in);

  if (base::Status started = app_->StartEngine(); !started) {
    applog::Error("start engine after login", {{"error", started.error()}});
  }
  return {};
}

base::Status AuthService::openBrowser(const std::string& url) const {
  return options_.openBrowser ? options_.openBrowser(url) : platform::OpenURL(url);
}

void AuthService::emitState() const {
  if (options_.Emit) options_.Emit(kEventAuthChanged, ToJson(GetAuthState()));
}

}  // namespace tarvel::services
