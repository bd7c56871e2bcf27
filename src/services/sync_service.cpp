/*
 * Adapts the engine supervisor held by App for the front end. Each call fetches the supervisor
 * afresh and checks it for null, so results follow sign-in and engine start without any state kept
 * here.
 */
#include "services/sync_service.h"

#include "services/mapping_service.h"

namespace tarvel::services {

SyncService::SyncService(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

std::vector<syncengine::MappingStatus> SyncService::GetStatuses() const {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  if (supervisor == nullptr) return {};
  // A failed status read is flattened to an empty list, which cannot be told apart from having no
  // mappings.
  return supervisor->Statuses().value_or(std::vector<syncengine::MappingStatus>{});
}

bool SyncService::GetPausedAll() const {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  return supervisor != nullptr && supervisor->PausedAll();
}

base::Status SyncService::SetPausedAll(bool paused) {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  if (supervisor == nullptr) return base::Fail(kErrNotSignedIn);
  if (paused) {
    supervisor->PauseAll();
  } else {
    supervisor->ResumeAll();
  }
  return {};
}

}  // namespace tarvel::services
