#ifndef TARVEL_STORAGE_APPSTATE_H_
#define TARVEL_STORAGE_APPSTATE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "storage/database.h"

namespace tarvel::storage {

inline constexpr base::Sentinel kErrNoValue{"app_state: no value"};

inline constexpr char kKeyServerURL[] = "server_url";
inline constexpr char kKeyOAuthEndpoints[] = "oauth_endpoints";
inline constexpr char kKeyDeviceID[] = "device_id";
// The mapping's source folder when it was a mount point at the mapping's
// last complete scan, empty when it was not; removed with the mapping.
inline std::string SourceMountPointKey(int64_t mapping_id) {
  return "source_mount_point:" + std::to_string(mapping_id);
}

// The agent's small key/value store over the app_state table.
class AppState {
 public:
  explicit AppState(std::shared_ptr<Database> db, base::Clock& clock = base::SystemClock())
      : db_(std::move(db)), clock_(&clock) {}

  // The value, or kErrNoValue when the key was never written.
  base::Result<std::string> Get(const std::string& key) const;
  // Inserts or replaces the value; updated_at becomes now.
  base::Status Set(const std::string& key, const std::string& value);

 private:
  std::shared_ptr<Database> db_;
  base::Clock* clock_;
};

inline AppState NewAppState(std::shared_ptr<Database> db) { return AppState(std::move(db)); }

}  // namespace tarvel::storage

#endif  // TARVEL_STORAGE_APPSTATE_H_
