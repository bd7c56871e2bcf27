/*
 * Turns an update's progress into the JSON payload of the update window's event.
 */
#include "services/update_progress.h"

namespace tarvel::services {

nlohmann::ordered_json ToJson(const UpdateProgress& progress) {
  return {
      {"version", progress.Version}, {"percent", progress.Percent}, {"failed", progress.Failed}};
}

}  // namespace tarvel::services
