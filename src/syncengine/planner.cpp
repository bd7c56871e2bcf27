/*
 * Decides from an observed file and its manifest row. No row means new, and a differing size or
 * mtime means changed whatever the status. A missing or waiting_stable row is ready once at least
 * `stable` has passed since StableSince. Every other case is none.
 */
#include "syncengine/planner.h"

namespace tarvel::syncengine {

Decision Decide(const std::optional<manifest::File>& row, const scanner::Observation& obs,
                base::TimePoint now, base::Duration stable) {
  if (!row) return Decision::DecisionNew;
  if (obs.Size != row->Size || obs.ModifiedNS != row->ModifiedNS) {
    return Decision::DecisionChanged;
  }
  const std::string& status = row->Status;
  if (status == manifest::kStatusFailed || status == manifest::kStatusQueued ||
      status == manifest::kStatusSynced) {
    return Decision::DecisionNone;
  }
  // A row without StableSince never becomes ready.
  if ((status == manifest::kStatusMissing || status == manifest::kStatusWaitingStable) &&
      row->StableSince && now - *row->StableSince >= stable) {
    return Decision::DecisionReady;
  }
  return Decision::DecisionNone;
}

}  // namespace tarvel::syncengine
