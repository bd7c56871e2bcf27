#include "syncengine/notifier.h"

#include "base/timefmt.h"

namespace tarvel::syncengine {

nlohmann::ordered_json ToJson(const MappingStatus& status) {
  nlohmann::ordered_json j;
  to_json(j, status);
  return j;
}

void to_json(nlohmann::ordered_json& j, const MappingStatus& status) {
  j = nlohmann::ordered_json::object();
  j["mappingId"] = status.MappingID;
  j["state"] = status.State;
  j["pendingFiles"] = status.PendingFiles;
  j["failedFiles"] = status.FailedFiles;
  j["lastScanAt"] =
      status.LastScanAt ? base::FormatTrimmedUTC(*status.LastScanAt) : "0001-01-01T00:00:00Z";
  j["detail"] = status.Detail;
  // Only while something is being sent, so that a large file's bytes can be
  // seen moving.
  if (status.UploadBytesTotal > 0) {
    j["uploadBytesSent"] = status.UploadBytesSent;
    j["uploadBytesTotal"] = status.UploadBytesTotal;
  }
}

}  // namespace tarvel::syncengine
