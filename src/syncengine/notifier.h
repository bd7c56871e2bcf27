#ifndef TARVEL_SYNCENGINE_NOTIFIER_H_
#define TARVEL_SYNCENGINE_NOTIFIER_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarvel::syncengine {

// Runtime states as the user interface sees them.
inline constexpr char kStateStarting[] = "starting";
inline constexpr char kStateScanning[] = "scanning";
inline constexpr char kStateIdle[] = "idle";
inline constexpr char kStateSyncing[] = "syncing";
inline constexpr char kStateOffline[] = "offline";
inline constexpr char kStateError[] = "error";
inline constexpr char kStateSourceUnavailable[] = "source_unavailable";
inline constexpr char kStateAuthRequired[] = "auth_required";
inline constexpr char kStateDisabled[] = "disabled";
inline constexpr char kStatePaused[] = "paused";

// The detail of "source_unavailable" when the source folder was a mount point
// and its file system has gone: the folder is there, but empty.
inline constexpr char kDetailNotMounted[] = "source folder's file system is not mounted";

// The detail of "disabled": only the server disables a mapping.
inline constexpr char kDetailDisabledOnServer[] = "disabled on server";

// One mapping's status as the user interface sees it.
struct MappingStatus {
  int64_t MappingID = 0;
  std::string State;
  int64_t PendingFiles = 0;  // manifest rows waiting_stable + queued
  int64_t FailedFiles = 0;   // manifest rows failed
  // Start of the last completed scan; nullopt (encoded as the zero time
  // 0001-01-01T00:00:00Z) before the first.
  std::optional<base::TimePoint> LastScanAt;
  std::string Detail;
  // The uploads being sent now: bytes read from their files so far, and
  // their sizes; both 0 while none is.
  int64_t UploadBytesSent = 0;
  int64_t UploadBytesTotal = 0;

  bool operator==(const MappingStatus&) const = default;
};

// {"mappingId", "state", "pendingFiles", "failedFiles", "lastScanAt",
// "detail"}, always all six, in this order, then "uploadBytesSent" and
// "uploadBytesTotal" while an upload is being sent. lastScanAt is UTC RFC
// 3339 with as many fractional digits as needed.
nlohmann::ordered_json ToJson(const MappingStatus& status);
void to_json(nlohmann::ordered_json& j, const MappingStatus& status);

// How the engine reports. Called from engine tasks, possibly several at once,
// never with an engine mutex held except the supervisor's lifecycle mutex
// (when a new runtime publishes its first status, or a stopped one its
// status at rest). Implementations must be
// safe for concurrent calls and return promptly.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The server has just stopped accepting the sign-in or the device; called
  // once per transition of the supervisor's auth-required flag to set.
  virtual void AuthRequired() = 0;
  // A status changed, or its counts may have.
  virtual void MappingStatusChanged(const MappingStatus& status) = 0;
  // Sync was paused or resumed for every mapping at once; also called with
  // the engine's setting when it starts, so that a new engine's view reaches
  // everyone who shows it.
  virtual void PausedAllChanged(bool paused) = 0;
};

// The notifier used when none is given.
class noopNotifier : public Notifier {
 public:
  void AuthRequired() override {}
  void MappingStatusChanged(const MappingStatus&) override {}
  void PausedAllChanged(bool) override {}
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_NOTIFIER_H_
