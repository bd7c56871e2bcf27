#include "services/system_service.h"

#include "base/version.h"
#include "platform/process_info.h"

namespace tarvel::services {

nlohmann::ordered_json ToJson(const AppInfo& info) {
  nlohmann::ordered_json out = {{"version", info.Version},
                                {"serverUrl", info.ServerURL},
                                {"deviceId", info.DeviceID},
                                {"platform", info.Platform}};
  if (info.Headless) out["headless"] = true;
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
                 .Headless = headless_};
}

remoteapi::Identity SystemService::GetIdentity(const base::Context& ctx) {
  std::lock_guard lock(identityMu_);
  if (!identity_.Email.empty()) return identity_;
  std::shared_ptr<remoteapi::Client> api = app_->API();
  if (api == nullptr) return {};
  base::CancelableContext lookup = base::WithTimeout(ctx, kIdentityTimeout);
  base::Result<remoteapi::Identity> me = api->GetMe(lookup.ctx);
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
