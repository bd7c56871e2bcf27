#ifndef TARVEL_SYNCENGINE_DEPS_H_
#define TARVEL_SYNCENGINE_DEPS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "manifest/repository.h"
#include "mapping/repository.h"
#include "platform/path_key.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "storage/appstate.h"
#include "syncengine/notifier.h"
#include "syncengine/tree_watcher.h"

namespace tarvel::syncengine {

// What the engine is given. The repositories and the API client must outlive
// the supervisor.
struct Deps {
  std::shared_ptr<remoteapi::Client> API;
  std::shared_ptr<mapping::Repository> Mappings;
  std::shared_ptr<manifest::Repository> Manifest;
  std::shared_ptr<queue::Repository> Jobs;
  // What the engine remembers of each mapping's source across restarts
  // (storage::SourceMountPointKey). Required.
  std::shared_ptr<storage::AppState> State;
  std::shared_ptr<Notifier> Notify;  // noopNotifier when null
  std::string DeviceID;              // part of every idempotency key
  int WorkersPerMapping = 0;         // 2 when below 1
  int64_t QueueCap = 0;              // 100,000 when below 1
  // Source of every time the engine stores, compares or waits for; the
  // system clock when null. The repositories must use the same clock.
  base::Clock* Clock = nullptr;
  // The identity of a file's relative path (manifest key, idempotency key);
  // platform::PathKey when null.
  platform::PathKeyFunc PathKey = nullptr;
  // Watches each mapping's source tree so changes are scanned within
  // seconds; null: interval scans only.
  WatcherFactory Watcher = nullptr;
  // The agent's own data folder (database, log). A source that contains it
  // neither syncs nor watches it: each cycle writes there, so it would never
  // be stable and, watched, would ask for a scan after every cycle.
  std::string OwnDataDir;
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_DEPS_H_
