#ifndef TARVEL_UPLOADER_WRITE_OBSERVER_H_
#define TARVEL_UPLOADER_WRITE_OBSERVER_H_

#include <string_view>

#include "base/error.h"
#include "queue/job.h"

namespace tarvel::uploader {

// Told about every local write that records what came of an upload, and
// about every upload the server or the agent refused, so that the caller can
// show a failing database and keep a repeated failure from filling the log.
// Called from several workers at once.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  // `what` names the write ("uploader: mark manifest synced").
  virtual void WriteFailed(std::string_view what, const base::Error& err) = 0;
  virtual void WriteSucceeded() = 0;
  // The upload of `job` failed with `message` (the text stored with the job,
  // the source folder shown as "<source>") and the server's `code` ("" for
  // the agent's own failures): `retrying` when it is tried again later, else
  // for good.
  virtual void UploadFailed(const queue::Job& job, std::string_view code, std::string_view message,
                            bool retrying) = 0;
};

// Logs each failed write at ERROR and each failed upload at WARN; for
// callers that keep no fault state.
WriteObserver& LoggingWriteObserver();

// The log message of a failed upload.
std::string_view UploadFailureMessage(bool retrying);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_WRITE_OBSERVER_H_
