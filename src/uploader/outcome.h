#ifndef TARVEL_UPLOADER_OUTCOME_H_
#define TARVEL_UPLOADER_OUTCOME_H_

#include <string_view>

namespace tarvel::uploader {

// What came of processing one claimed job. The uploader has already written
// the matching job and manifest changes, except for OutcomeCanceled and
// OutcomeSourceUnavailable, which leave the job "uploading" for the worker to
// requeue.
enum Outcome : int {
  OutcomeUploaded = 0,      // job "completed", row "synced"
  OutcomeRetry = 1,         // job "retry_wait" with a later retry time
  OutcomePermanent = 2,     // job and row "failed"
  OutcomeStale = 3,         // file changed since hashing: job deleted, row "waiting_stable"
  OutcomeAuthRequired = 4,  // sign-in needed or device revoked: job back to "queued"
  OutcomeTargetGone = 5,    // destination or mapping gone/disabled on the server: job "queued"
  OutcomeSourceGone = 6,    // file or its row gone: job deleted, row "missing" if it exists
  OutcomeCanceled = 7,      // runtime cancelled during the upload: nothing written
  // The file is not there because the source folder itself is not (its file
  // system is no longer mounted): nothing written.
  OutcomeSourceUnavailable = 8,
};

// "uploaded", "retry", ... for logs and test output.
std::string_view OutcomeName(Outcome outcome);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_OUTCOME_H_
