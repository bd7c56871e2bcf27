/*
 * Serves application information and the signed-in identity. GetAppInfo assembles version, server,
 * device, platform and the autostart state read from the platform on each call. SetStartAtLogin
 * resolves this executable's path before writing the autostart entry. GetIdentity keeps the first
 * successful lookup under a mutex until ClearIdentity empties it.
 */
#include "services/system_service.h"

#include "applog/applog.h"
#include "base/version.h"
#include "platform/autostart.h"
#include "platform/process_info.h"

namespace tarvel::services {

nlohmann::ordered_json ToJson(const AppInfo& info) {
  nlohmann::ordered_json out = {{"version", info.Version},
                                {"serverUrl", info.ServerURL},
                                {"deviceId", info.DeviceID},
                                {"platform", info.Platform}};
  // "headless" is inserted before "startAtLogin", so ordered_json keeps the documented key order.
  if (info.Headless) out["headless"] = true;
  out["startAtLogin"] = info.StartAtLogin;
  return out;
}

nlohmann::ordered_json ToJson(const remoteapi::Identity& identity) {
  return {{"fullName", identity.FullName}, {"email", identity.Email}};
}

SystemService::SystemService(std::shared_ptr<app::App> app, bool headless)
    : app_(std::move(app)), headless_(headless) {}

AppInfo SystemService::GetAppInfo() const {
  return AppInfo{.Version = std::string(base::kAppVersion),
                 .ServerURL = app_->ServerURL(),
                 .DeviceID = app_->DeviceID(),
                 .Platform = platform::kPlatformName,
                 .Headless = headless_,
                 .StartAtLogin = platform::IsAutostartEnabled()};
}

base::Status SystemService::SetStartAtLogin(bool enabled) {
  std::string program;
  if (enabled) {
    // Only enabling needs the executable path; disabling passes an empty program string.
    TARVEL_ASSIGN_OR_RETURN(program, platform::ExecutablePath(), "start at login");
  }
  TARVEL_RETURN_IF_ERROR(platform::SetAutostart(enabled, program), "start at login");
  applog::Info("start at login", {{"enabled", enabled}});
  return {};
}

remoteapi::Identity SystemService::GetIdentity(const base::Context& ctx) {
  std::lock_guard lock(identityMu_);
  // A non-empty email marks the cache as filled. An answer with an empty email is stored but not
  // treated as cached, so the next call asks the server again.
  if (!identity_.Email.empty()) return identity_;
  std::shared_ptr<remoteapi::Client> api = app_->API();
  if (api == nullptr) return {};
  base::CancelableContext lookup = base::WithTimeout(ctx, kIdentityTimeout);
  base::Result<remoteapi::Identity> me = api->GetMe(lookup.ctx);
  // The timeout context is cancelled as soon as GetMe returns, whether it succeeded or failed.
  lookup.cancel();
  if (!me) return {};
  identity_ = *me;
  return identity_;
}

void SystemService::ClearIdentity() {
  std::lock_guard lock(identityMu_);
  identity_ = {};
}

}  // namespace tarvel::services
