#ifndef TARVEL_UPDATER_STARTUP_H_
#define TARVEL_UPDATER_STARTUP_H_

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "updater/config.h"
#include "updater/manifest.h"
#include "updater/state.h"

namespace tarvel::updater {

// Set to any non-empty value, no manifest is fetched.
inline constexpr char kDisableUpdateEnv[] = "TARVEL_SYNC_DISABLE_UPDATE";
// The version text of a development build, which never updates itself.
inline constexpr char kDevVersion[] = "dev";
// The installer's argument for an install without questions.
inline constexpr char kSilentFlag[] = "--silent";

// Runs at every start, before anything else is opened: settles the previous
// attempt (reconcileIntent), then, unless this is a development build,
// updates are disabled or the last check is under four hours old, fetches
// the manifest. Returns the manifest when a newer version that does not keep
// failing is out; nullopt otherwise. Every failure is logged, none stops the
// start.
std::optional<Manifest> CheckAtStartup(const base::Context& ctx, const Config& config);

// A pending version equal to the running one took effect and is forgotten;
// a different one did not, and counts one failure. Saves the state when it
// changed anything.
void reconcileIntent(State& state, const std::string& current_version, base::TimePoint now,
                     const std::string& state_path);

// Records the version as pending, then starts the verified installer. An
// attempt that cannot be recorded is not made: "record update intent: ...".
base::Status Apply(const Config& config, const Manifest& manifest, const std::string& installer);

// Where the installer installs, when set.
inline constexpr char kInstallPrefixEnv[] = "TARVEL_SYNC_INSTALL_PREFIX";
// Written by the installer below the prefix it installed into.
inline constexpr char kInstalledBySetupMarker[] = "share/tarvel-sync-agent/installed-by-setup";

// Starts `<installer> --silent` detached, in the temporary folder, so that it
// outlives the agent; does not wait for it. An agent that runs from an
// install the installer made passes its prefix on (kInstallPrefixEnv).
base::Status startInstaller(const std::string& installer);

// The install prefix of an executable at <prefix>/bin/<name> when the
// installer made that install; nullopt otherwise.
std::optional<std::string> InstallPrefix(const std::string& executable);

// Counts one failure for the version (a download or verification failed).
void RecordDownloadFailure(const Config& config, const std::string& version);

// Removes <data dir>/update and everything in it.
void CleanDownloads(const Config& config);

std::string StatePath(const Config& config);

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_STARTUP_H_
