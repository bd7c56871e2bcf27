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
  if ((status == manifest::kStatusMissing || status == manifest::kStatusWaitingStable) &&
      row->StableSince && now - *row->StableSince >= stable) {
    return Decision::DecisionReady;
  }
  return Decision::DecisionNone;
}

std::string redactSourceRoot(std::string_view text, std::string_view source_root) {
  std::string out(text);
  if (source_root.empty()) return out;
  constexpr std::string_view kPlaceholder = "<source>";
  size_t pos = 0;
  while ((pos = out.find(source_root, pos)) != std::string::npos) {
    out.replace(pos, source_root.size(), kPlaceholder);
    pos += kPlaceholder.size();
  }
  return out;
}

std::string redactSourceRoot(const base::Error& err, std::string_view source_root) {
  return redactSourceRoot(err.Message(), source_root);
}

}  // namespace tarvel::syncengine
