/*
 * Runs the self-update flow around a state file in the data directory. At each start,
 * CheckAtStartup settles the last attempt and then passes through gates (development build,
 * environment switch, check interval). After that it fetches the manifest, compares versions and
 * skips versions that keep failing. Apply records the version as pending before launching the
 * installer, which lets the next start tell whether the update took effect. Each entry point loads
 * the state from disk and saves it back, rather than sharing it in memory.
 */
#include "updater/startup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "applog/applog.h"
#include "platform/detached.h"
#include "platform/process_info.h"
#include "updater/version.h"

namespace tarvel::updater {
namespace {

// Tests inject a clock through config.Now; otherwise the system clock is used.
base::Clock& ClockOf(const Config& config) {
  return config.Now != nullptr ? *config.Now : base::SystemClock();
}

}  // namespace

std::string StatePath(const Config& config) {
  return (std::filesystem::path(config.DataDir) / kStateFile).string();
}

void reconcileIntent(State& state, const std::string& current_version, base::TimePoint now,
                     const std::string& state_path) {
  // With nothing pending, nothing changes and nothing is saved.
  if (state.PendingVersion.empty()) return;
  if (state.PendingVersion == current_version) {
    state.Clear(current_version);
  } else {
    applog::Warn("previous update did not take effect", {{"version", state.PendingVersion}});
    // The failure is dated at this start, not at the time of the attempt.
    state.RecordFailure(state.PendingVersion, now);
    state.PendingVersion.clear();
  }
  if (base::Status saved = state.Save(state_path, now); !saved) {
    applog::Warn("save update state", {{"error", saved.error()}});
  }
}

std::optional<Manifest> CheckAtStartup(const base::Context& ctx, const Config& config) {
  // One time is read and used for reconciling, gating, LastCheckAt and the save.
  const base::TimePoint now = ClockOf(config).Now();
  std::shared_ptr<base::HttpClient> http =
      config.HTTPClient != nullptr ? config.HTTPClient : base::HttpClient::Create();
  const std::string path = StatePath(config);
  State state = LoadState(path);
  // Runs before the development and environment gates, so even a "dev" start settles a pending
  // attempt.
  reconcileIntent(state, config.CurrentVersion, now, path);

  // The development check comes before the environment check, so a "dev" build logs nothing about
  // the switch.
  if (config.CurrentVersion == kDevVersion) return std::nullopt;
  if (const char* disabled = std::getenv(kDisableUpdateEnv);
      disabled != nullptr && *disabled != '\0') {
    applog::Info("updater disabled by environment", {{"var", kDisableUpdateEnv}});
    return std::nullopt;
  }
  if (state.ShouldSkipCheck(now)) return std::nullopt;

  base::Result<Manifest> manifest = FetchManifest(ctx, *http, config.ManifestURL);
  // LastCheckAt is left unset, so the next start fetches again regardless of the interval.
  if (!manifest) {
    applog::Info("update check skipped", {{"error", manifest.error()}});
    return std::nullopt;
  }
  // Set after every fetch that verified and parsed, even when nothing newer is out.
  state.LastCheckAt = now;
  if (base::Status saved = state.Save(path, now); !saved) {
    applog::Warn("save update state", {{"error", saved.error()}});
  }
  // A positive result means the manifest's version is newer. A running version such as "0.1.2-rc1"
  // makes this fail, after the fetch has already happened.
  base::Result<int> newer = CompareVersions(manifest->Version, config.CurrentVersion);
  if (!newer) {
    applog::Warn("compare versions", {{"error", newer.error()}});
    return std::nullopt;
  }
  if (*newer <= 0) return std::nullopt;
  if (state.IsBlocked(manifest->Version, now)) {
    applog::Warn("skipping a version that keeps failing", {{"version", manifest->Version}});
    return std::nullopt;
  }
  applog::Info("update available",
               {{"current", config.CurrentVersion}, {"available", manifest->Version}});
  return std::move(*manifest);
}

base::Status Apply(const Config& config, const Manifest& manifest, const std::string& installer) {
  const std::string path = StatePath(config);
  State state = LoadState(path);
  state.PendingVersion = manifest.Version;
  // The attempt is not made unless the intent is on disk. Without it, the next start could not
  // count an installer that did not take effect.
  TARVEL_RETURN_IF_ERROR(state.Save(path, ClockOf(config).Now()), "record update intent");
  applog::Info("launching installer", {{"version", manifest.Version}, {"path", installer}});
  return startInstaller(installer);
}

std::optional<std::string> InstallPrefix(const std::string& executable) {
  const std::filesystem::path bin = std::filesystem::path(executable).parent_path();
  const std::filesystem::path prefix = bin.parent_path();
  // Example: "/opt/a/bin/agent" gives bin "/opt/a/bin" and prefix "/opt/a". That prefix is
  // returned only if "/opt/a/share/tarvel-sync-agent/installed-by-setup" exists.
  if (bin.filename() != "bin" || !std::filesystem::exists(prefix / kInstalledBySetupMarker)) {
    return std::nullopt;
  }
  return prefix.string();
}

base::Status startInstaller(const std::string& installer) {
  // Downloaded files are not executable; this one has just been verified.
  std::error_code ec;
  // With the default replace mode, this sets the mode to exactly 0700, removing any group and
  // other bits.
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all, ec);
  if (ec) return base::Fail(fmt::format("start {}: {}", installer, ec.message()));
  platform::DetachedOptions options{.working_dir = platform::TempDir()};
  // An agent running from an install made by the installer is updated in
  // place; any other (a build folder) gets the default place.
  if (base::Result<std::string> self = platform::ExecutablePath(); self) {
    if (std::optional<std::string> prefix = InstallPrefix(*self)) {
      options.extra_env.push_back(std::string(kInstallPrefixEnv) + "=" + *prefix);
    }
  }
  return platform::StartDetached({installer, kSilentFlag}, options);
}

void RecordDownloadFailure(const Config& config, const std::string& version) {
  const std::string path = StatePath(config);
  State state = LoadState(path);
  const base::TimePoint now = ClockOf(config).Now();
  state.RecordFailure(version, now);
  if (base::Status saved = state.Save(path, now); !saved) {
    applog::Warn("record download failure", {{"error", saved.error()}});
  }
}

void CleanDownloads(const Config& config) {
  std::error_code ec;
  // Removes only the "update" folder. The state file next to it stays, and a missing folder is no
  // error.
  std::filesystem::remove_all(std::filesystem::path(config.DataDir) / "update", ec);
  if (ec) applog::Warn("clean staged downloads", {{"error", ec.message()}});
}

}  // namespace tarvel::updater
