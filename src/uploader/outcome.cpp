/*
 * Gives each Outcome a fixed lower-case name for logs and test output, one switch case per
 * enumerator.
 */
#include "uploader/outcome.h"

namespace tarvel::uploader {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case OutcomeUploaded:
      return "uploaded";
    case OutcomeRetry:
      return "retry";
    case OutcomePermanent:
      return "permanent";
    case OutcomeStale:
      return "stale";
    case OutcomeAuthRequired:
      return "auth_required";
    case OutcomeTargetGone:
      return "target_gone";
    case OutcomeSourceGone:
      return "source_gone";
    case OutcomeCanceled:
      return "canceled";
    case OutcomeSourceUnavailable:
      return "source_unavailable";
  }
  // Reached only for a value outside the enumerators, such as static_cast<Outcome>(9).
  return "unknown";
}

}  // namespace tarvel::uploader
