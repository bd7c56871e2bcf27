#ifndef TARVEL_SERVICES_MAPPING_SERVICE_H_
#define TARVEL_SERVICES_MAPPING_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "mapping/model.h"
#include "queue/repository.h"
#include "remoteapi/records.h"
#include "syncengine/notifier.h"

namespace tarvel::services {

// A server operation asked for while the agent has no connection.
inline constexpr base::Sentinel kErrNotSignedIn{"not signed in"};

// How long one server call made for the front end may take.
inline constexpr base::Duration kUICallTimeout = std::chrono::seconds(30);

// What the folder dialog is asked to show.
struct FolderDialogOptions {
  std::string Title;
  bool CanChooseDirectories = false;
  bool CanChooseFiles = false;
  bool CanCreateDirectories = false;
  bool AllowsMultipleSelection = false;
};

// The desktop's folder dialog: the chosen path, or "" when the user chose
// nothing. Waits for the user; gives up with ctx's error when ctx ends.
using FolderDialog =
    std::function<base::Result<std::string>(const base::Context&, const FolderDialogOptions&)>;

// One mapping as the front end lists it.
struct MappingView {
  int64_t ID = 0;
  std::string Name;
  std::string SourcePath;
  int64_t DirectoryID = 0;
  std::string RemoteFolderName;
  bool Enabled = false;
  bool Paused = false;
  int ScanIntervalSeconds = 0;
  int StableFileSeconds = 0;
  syncengine::MappingStatus Status;
};

// {"id", "name", "sourcePath", "directoryId", "remoteFolderName", "enabled",
// "paused", "scanIntervalSeconds", "stableFileSeconds", "status"} in this
// order.
nlohmann::ordered_json ToJson(const MappingView& view);

// {"fileId", "path", "state", "reason", "code", "at", "attempts",
// "nextRetryAt"} in this order; "at" and "nextRetryAt" are RFC 3339 text or
// null.
nlohmann::ordered_json ToJson(const queue::Problem& problem);

// The status a mapping shows when the engine reports none for it: only the
// state is set ("disabled", "paused" while signed in, else "auth_required").
syncengine::MappingStatus derivedState(const mapping::Mapping& m, const std::string& auth_state);

// Choosing, browsing, creating, listing, pausing, deleting and rescanning
// mappings for the front end. Reaches the server and the engine through the
// application's current connection on every call; holds no state of its own.
// Safe for concurrent calls.
class MappingService {
 public:
  // Without a folder dialog (headless mode) ChooseSourceDirectory fails.
  MappingService(std::shared_ptr<app::App> app, FolderDialog folder_dialog);

  // Waits for the user at most until `ctx` ends.
  base::Result<std::string> ChooseSourceDirectory(const base::Context& ctx) const;
  // Whether `path` may become a new mapping's source.
  base::Status ValidateSource(const std::string& path) const;
  // One page of the server's folders under `parent` (the top level when
  // nullopt); pages count from 1.
  base::Result<remoteapi::FolderPage> ListRemoteFolders(const base::Context& ctx,
                                                        std::optional<int64_t> parent,
                                                        int page) const;
  // Every stored mapping, by id, with the engine's status or a derived one.
  base::Result<std::vector<MappingView>> ListMappings() const;
  // Creates the mapping on the server and stores it here with the default
  // settings; returns its id. A mapping that cannot be stored is removed
  // from the server again.
  base::Result<int64_t> CreateMapping(const base::Context& ctx, const std::string& name,
                                      const std::string& source_path, int64_t directory_id,
                                      const std::string& remote_folder_name) const;
  // Pauses or resumes on this device only; works while signed out.
  base::Status SetPaused(int64_t id, bool paused) const;
  // Deletes on the server (a mapping it no longer knows counts as deleted)
  // and then here.
  base::Status DeleteMapping(const base::Context& ctx, int64_t id) const;
  base::Status ScanNow(int64_t id) const;
  // The mapping's files that failed for good or wait for another attempt,
  // each with the last error as it was recorded; works while signed out.
  base::Result<std::vector<queue::Problem>> ListProblems(int64_t id) const;
  // Gives one failed or waiting file (`file_id`, its manifest row), or all
  // of the mapping's when nullopt, a fresh start: its job goes and its row
  // waits to be queued again, in one transaction; then the mapping scans
  // at once, which queues it.
  base::Status RetryFailed(int64_t id, std::optional<int64_t> file_id) const;

 private:
  // Lets the engine pick up the stored mappings; a failure is only logged.
  void refreshEngine() const;

  const std::shared_ptr<app::App> app_;
  const FolderDialog folderDialog_;
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_MAPPING_SERVICE_H_
