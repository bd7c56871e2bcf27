#include "services/sync_service.h"

namespace tarvel::services {

SyncService::SyncService(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

std::vector<syncengine::MappingStatus> SyncService::GetStatuses() const {
  std::shared_ptr<syncengine::Supervisor> supervisor = app_->Supervisor();
  if (supervisor == nullptr) return {};
  return supervisor->Statuses().value_or(std::vector<syncengine::MappingStatus>{});
}

}  // namespace tarvel::services
