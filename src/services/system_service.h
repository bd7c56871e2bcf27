#ifndef TARVEL_SERVICES_SYSTEM_SERVICE_H_
#define TARVEL_SERVICES_SYSTEM_SERVICE_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "remoteapi/records.h"

namespace tarvel::services {

// How long one identity lookup may take.
inline constexpr base::Duration kIdentityTimeout = std::chrono::seconds(5);

struct AppInfo {
  std::string Version;
  std::string ServerURL;  // possibly empty
  std::string DeviceID;
  std::string Platform;
  bool Headless = false;      // no window: the front end runs in a browser
  bool StartAtLogin = false;  // the desktop starts the agent at login
};

// {"version", "serverUrl", "deviceId", "platform"} in this order, then
// "headless": true only in headless mode, and "startAtLogin" last.
nlohmann::ordered_json ToJson(const AppInfo& info);
// {"fullName", "email"}.
nlohmann::ordered_json ToJson(const remoteapi::Identity& identity);

// Application information and the signed-in user's identity for the front
// end. Safe for concurrent calls.
class SystemService {
 public:
  // `headless`: the agent runs without a window (reported in the app info).
  explicit SystemService(std::shared_ptr<app::App> app, bool headless = false);

  AppInfo GetAppInfo() const;
  // Adds this executable to the desktop's autostart entries, or removes it.
  base::Status SetStartAtLogin(bool enabled);
  // The cached identity; without one, asks the server (GET /api/v1/me, at
  // most kIdentityTimeout under `ctx`) and caches a non-empty answer. Never
  // fails: without a connection or on any failure the identity is empty and
  // the next call asks again. Concurrent calls wait for a lookup in
  // progress.
  remoteapi::Identity GetIdentity(const base::Context& ctx);
  // Forgets the cached identity (sign-out).
  void ClearIdentity();

 private:
  const std::shared_ptr<app::App> app_;
  const bool headless_;
  // Held across the lookup, so one request serves concurrent callers.
  std::mutex identityMu_;
  remoteapi::Identity identity_;  // guarded by identityMu_
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_SYSTEM_SERVICE_H_
