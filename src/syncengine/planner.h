#ifndef TARVEL_SYNCENGINE_PLANNER_H_
#define TARVEL_SYNCENGINE_PLANNER_H_

#include <optional>

#include "base/clock.h"
#include "manifest/file.h"
#include "scanner/scanner.h"

namespace tarvel::syncengine {

enum class Decision {
  DecisionNone,     // nothing to do for this file in this scan
  DecisionNew,      // no manifest row yet: insert one
  DecisionChanged,  // size or time differ from the row: record the observation
  DecisionReady,    // stable long enough: hash and queue
};

// What the planner does with one observed file, given its manifest row (if
// any), the scan's start time and the mapping's stable duration.
Decision Decide(const std::optional<manifest::File>& row, const scanner::Observation& obs,
                base::TimePoint now, base::Duration stable);

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_PLANNER_H_
