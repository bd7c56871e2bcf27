/*
 * Carries out the front end's mapping operations on top of the application object. Each call
 * fetches the API client, supervisor, repositories or database from app_ at that moment, and a
 * null client or supervisor is reported as kErrNotSignedIn where the operation needs one. Every
 * server call gets its own kUICallTimeout context derived from the caller's, and that context is
 * canceled as soon as the call returns. Each stored mapping change that succeeds is followed by
 * refreshEngine, so a running supervisor picks it up. ToJson and derivedState shape views,
 * problems and fallback statuses for display.
 */
#include "services/mapping_service.h"

#include <fmt/format.h>

#include <map>

#include "applog/applog.h"
#include "base/timefmt.h"
#include "mapping/validator.h"
#include "remoteapi/errors.h"
#include "storage/database.h"

namespace tarvel::services {
namespace {

// Settings of a new mapping.
constexpr char kIncludeAll[] = "**/*";
// Timing defaults copied into every mapping that CreateMapping stores; the tests expect 120 and 30
// in the stored row.
constexpr int kScanIntervalSeconds = 120;
constexpr int kStableFileSeconds = 30;

}  // namespace

// ordered_json keeps insertion order, so the dump follows the key list in the header; the status
// object comes from the engine's own ToJson.
nlohmann::ordered_json ToJson(const MappingView& view) {
  return {{"id", view.ID},
          {"name", view.Name},
          {"sourcePath", view.SourcePath},
          {"directoryId", view.DirectoryID},
          {"remoteFolderName", view.RemoteFolderName},
          {"enabled", view.Enabled},
          {"paused", view.Paused},
          {"scanIntervalSeconds", view.ScanIntervalSeconds},
          {"stableFileSeconds", view.StableFileSeconds},
          {"status", syncengine::ToJson(view.Status)}};
}

nlohmann::ordered_json ToJson(const queue::Problem& problem) {
  // An absent time becomes JSON null; a present one becomes the text from base::FormatTrimmedUTC.
  auto time = [](const std::optional<base::TimePoint>& at) -> nlohmann::ordered_json {
    if (!at) return nullptr;
    return base::FormatTrimmedUTC(*at);
  };
  // Some fields are renamed for the front end: ErrorMessage becomes "reason", ErrorCode "code" and
  // AttemptCount "attempts".
  return {{"fileId", problem.SyncFileID},     {"path", problem.RelativePath},
          {"state", problem.State},           {"reason", problem.ErrorMessage},
          {"code", problem.ErrorCode},        {"at", time(problem.At)},
          {"attempts", problem.AttemptCount}, {"nextRetryAt", time(problem.NextRetryAt)}};
}

// Enabled is checked first, so a disabled mapping reads "disabled" whatever auth_state holds. An
// enabled mapping reads "paused" only for app::kStateLoggedIn; any other string, such as
// "logged_out", gives "auth_required". Only MappingID and State are set, and every other field
// keeps its default.
syncengine::MappingStatus derivedState(const mapping::Mapping& m, const std::string& auth_state) {
  syncengine::MappingStatus status;
  status.MappingID = m.ID;
  if (!m.Enabled) {
    status.State = syncengine::kStateDisabled;
  } else if (auth_state == app::kStateLoggedIn) {
    status.State = syncengine::kStatePaused;
  } else {
    status.State = syncengine::kStateAuthRequired;
  }
  return status;
}

MappingService::MappingService(std::shared_ptr<app::App> app, FolderDialog folder_dialog)
    : app_(std::move(app)), folderDialog_(std::move(folder_dialog)) {}

base::Result<std::string> MappingService::ChooseSourceDirectory(const base::Context& ctx) const {
  if (!folderDialog_) {
    return base::Fail("no folder dialog in headless mode: type the folder's path instead");
  }
  // The options ask for exactly one directory and allow creating one; ctx is passed through, so
  // the dialog itself decides when to give up.
  return folderDialog_(ctx, FolderDialogOptions{.Title = "Choose a folder to sync",
                                                .CanChooseDirectories = true,
                                                .CanChooseFiles = false,
                                                .CanCreateDirectories = true,
                                                .AllowsMultipleSelection = false});
}

base::Status MappingService::ValidateSource(const std::string& path) const {
  // Checks against every stored mapping, so an overlap is caught in both directions: the tests
  // reject both a folder inside an existing source and its parent. A failing list read is returned
  // unchanged.
  TARVEL_ASSIGN_OR_RETURN(std::vector<mapping::Mapping> existing, app_->Mappings()->List());
  return mapping::ValidateSource(path, existing);
}

base::Result<remoteapi::FolderPage> MappingService::ListRemoteFolders(const base::Context& ctx,
                                                                      std::optional<int64_t> parent,
                                                                      int page) const {
  std::shared_ptr<remoteapi::Client> api = app_->API();
  if (api == nullptr) return base::Fail(kErrNotSignedIn);
  // The timeout is derived from ctx, so whichever ends first stops the call; cancel() releases the
  // context once the call has returned.
  base::CancelableContext call = base::WithTimeout(ctx, kUICallTimeout);
  base::Result<remoteapi::FolderPage> folders = api->ListFolders(call.ctx, parent, page);
  call.cancel();
  return folders;
}

base::Result<std::vector<MappingView>> MappingService::ListMappings() const {
  TARVEL_ASSIGN_OR_RETURN(std::vector<mapping::Mapping> mappings, app_->Mappings()->List());
  std::map<int64_t, syncengine::MappingStatus> statuses;
  // Without a supervisor, or when Statuses fails, the map stays empty and every view falls back to
  // derivedState.
  if (std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor()) {
    for (syncengine::MappingStatus& status :
         supervisor->Statuses().value_or(std::vector<syncengine::MappingStatus>{})) {
      statuses[status.MappingID] = std::move(status);
    }
  }
  // The auth state is read once and shared by all fallback statuses in this listing.
  std::string auth_state = app_->AuthStatus().first;

  std::vector<MappingView> views;
  views.reserve(mappings.size());
  for (const mapping::Mapping& m : mappings) {
    // The engine's status wins when it has one for this id; otherwise the status is derived from
    // the stored flags.
    auto found = statuses.find(m.ID);
    views.push_back(MappingView{
        .ID = m.ID,
        .Name = m.Name,
        .SourcePath = m.SourcePath,
        .DirectoryID = m.DirectoryID,
        .RemoteFolderName = m.RemoteFolderName,
        .Enabled = m.Enabled,
        .Paused = m.Paused,
        .ScanIntervalSeconds = m.ScanIntervalSeconds,
        .StableFileSeconds = m.StableFileSeconds,
        .Status = found != statuses.end() ? found->second : derivedState(m, auth_state)});
  }
  return views;
}

base::Result<int64_t> MappingService::CreateMapping(const base::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& source_path,
                                                    int64_t directory_id,
                                                    const std::string& remote_folder_name) const {
  std::shared_ptr<remoteapi::Client> api = app_->API();
  // Sign-in is checked before validation, so a signed-out call fails with kErrNotSignedIn even for
  // a bad path. Validation runs before the server call, so a rejected path creates nothing
  // remotely.
  if (api == nullptr) return base::Fail(kErrNotSignedIn);
  TARVEL_RETURN_IF_ERROR(ValidateSource(source_path));

  base::CancelableContext create = base::WithTimeout(ctx, kUICallTimeout);
  base::Result<remoteapi::Mapping> remote = api->CreateMapping(create.ctx, directory_id, name);
  create.cancel();
  if (!remote) return base::Fail(remote.error());

  // The id and the enabled flag come from the server's reply. The source path is cleaned, so
  // "docs//sub/./" is stored as "docs/sub".
  mapping::Mapping m{.ID = remote->ID,
                     .Name = name,
                     .SourcePath = mapping::CleanPath(source_path),
                     .DirectoryID = directory_id,
                     .RemoteFolderName = remote_folder_name,
                     .Enabled = remote->Enabled,
                     .Paused = false,
                     .IncludePatterns = std::vector<std::string>{kIncludeAll},
                     .ExcludePatterns = mapping::DefaultExcludes(),
                     .ScanIntervalSeconds = kScanIntervalSeconds,
                     .StableFileSeconds = kStableFileSeconds};
  if (base::Status stored = app_->Mappings()->Upsert(m); !stored) {
    // A server mapping without its local half would never sync: take it back.
    base::CancelableContext undo = base::WithTimeout(ctx, kUICallTimeout);
    base::Status removed = api->DeleteMapping(undo.ctx, remote->ID);
    undo.cancel();
    // When the undo fails as well, both messages go into one error that names the server id left
    // behind; otherwise only the store error is returned, wrapped as "save mapping".
    if (!removed) {
      return base::Fail(fmt::format("save mapping: {} (server mapping {} could not be removed: {})",
                                    stored.error().Message(), remote->ID,
                                    removed.error().Message()));
    }
    return base::Fail(base::Wrap(stored.error(), "save mapping"));
  }
  // Runs only after the row is stored, so the engine never sees a mapping that failed to save.
  refreshEngine();
  return remote->ID;
}

base::Status MappingService::SetPaused(int64_t id, bool paused) const {
  // Only the local repository changes and no server call is made, so this also works while signed
  // out.
  TARVEL_RETURN_IF_ERROR(app_->Mappings()->SetPaused(id, paused));
  refreshEngine();
  return {};
}

base::Status MappingService::DeleteMapping(const base::Context& ctx, int64_t id) const {
  std::shared_ptr<remoteapi::Client> api = app_->API();
  if (api == nullptr) return base::Fail(kErrNotSignedIn);
  base::CancelableContext call = base::WithTimeout(ctx, kUICallTimeout);
  base::Status deleted = api->DeleteMapping(call.ctx, id);
  call.cancel();
  // A 404 APIError means the server no longer knows the mapping, so the code goes on to the local
  // delete. Any other failure, including a dropped connection that carries no APIError, returns
  // before the local row is touched.
  if (!deleted) {
    const auto* api_error = base::As<remoteapi::APIError>(deleted.error());
    if (api_error == nullptr || api_error->Status != 404) return deleted;
  }
  TARVEL_RETURN_IF_ERROR(app_->Mappings()->Delete(id));
  refreshEngine();
  return {};
}

base::Status MappingService::ScanNow(int64_t id) const {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  if (supervisor == nullptr) return base::Fail(kErrNotSignedIn);
  // Hands the request to the supervisor and returns at once without waiting for the scan.
  supervisor->ScanNow(id);
  return {};
}

base::Result<std::vector<queue::Problem>> MappingService::ListProblems(int64_t id) const {
  // Reads only the job repository, so it needs neither a client nor a supervisor.
  return app_->Jobs()->Problems(id);
}

base::Status MappingService::RetryFailed(int64_t id, std::optional<int64_t> file_id) const {
  int64_t jobs = 0;
  int64_t rows = 0;
  // All three updates share one transaction, so a failure in any of them also undoes the dropped
  // jobs; the error is then returned.
  TARVEL_RETURN_IF_ERROR(
      storage::InTransaction(
          *app_->DB(),
          [&]() -> base::Status {
            TARVEL_ASSIGN_OR_RETURN(jobs, app_->Jobs()->DropForRetry(id, file_id));
            TARVEL_ASSIGN_OR_RETURN(rows, app_->Manifest()->RetryFailed(id, file_id));
            // A waiting file's row is still "queued"; its
            // job is gone now.
            TARVEL_ASSIGN_OR_RETURN(int64_t released, app_->Manifest()->ReleaseOrphanedQueued(id));
            // The logged file count includes both the failed rows reset and the queued rows whose
            // job is gone.
            rows += released;
            return {};
          }),
      "retry failed uploads");
  applog::Info("retry failed uploads", {{"mapping", id}, {"jobs", jobs}, {"files", rows}});
  // The scan queues the reset rows again; without a supervisor the reset still stands and success
  // is returned.
  if (std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor()) {
    supervisor->ScanNow(id);
  }
  return {};
}

void MappingService::refreshEngine() const {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  if (supervisor == nullptr) return;
  // The caller's change is already stored, so a refresh error is logged under "engine refresh" and
  // not returned; the tests look for exactly that message.
  if (base::Status refreshed = supervisor->Refresh(); !refreshed) {
    applog::Error("engine refresh", {{"error", refreshed.error()}});
  }
}

}  // namespace tarvel::services
