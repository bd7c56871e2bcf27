/*
 * Tells whether a job's state text is completed or failed.
 */
#include "queue/job.h"

namespace tarvel::queue {

bool Job::IsTerminal() const { return State == kStateCompleted || State == kStateFailed; }

}  // namespace tarvel::queue
