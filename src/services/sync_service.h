#ifndef TARVEL_SERVICES_SYNC_SERVICE_H_
#define TARVEL_SERVICES_SYNC_SERVICE_H_

#include <memory>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "syncengine/notifier.h"

namespace tarvel::services {

// The engine's per-mapping statuses for the front end.
class SyncService {
 public:
  explicit SyncService(std::shared_ptr<app::App> app);

  // One status per stored mapping while a connection exists; an empty list
  // without an engine or when the engine cannot read its mappings.
  std::vector<syncengine::MappingStatus> GetStatuses() const;
  // Whether sync is paused for every mapping at once (the tray's "Pause All
  // Sync"); false without an engine.
  bool GetPausedAll() const;
  // Pauses or resumes every mapping; "not signed in" without an engine.
  // Either way the change is announced as "sync:paused-all-changed".
  base::Status SetPausedAll(bool paused);

 private:
  const std::shared_ptr<app::App> app_;
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_SYNC_SERVICE_H_
