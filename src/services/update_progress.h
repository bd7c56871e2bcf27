#ifndef TARVEL_SERVICES_UPDATE_PROGRESS_H_
#define TARVEL_SERVICES_UPDATE_PROGRESS_H_

#include <nlohmann/json.hpp>
#include <string>

namespace tarvel::services {

// The event through which the update window shows an installer download.
inline constexpr char kEventUpdateProgress[] = "update:progress";

struct UpdateProgress {
  std::string Version;  // the version being installed
  int Percent = 0;      // download progress, 0 to 100
  bool Failed = false;  // true once the update has failed
};

// {"version", "percent", "failed"}, in this order.
nlohmann::ordered_json ToJson(const UpdateProgress& progress);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_UPDATE_PROGRESS_H_
