#ifndef TARVEL_UPLOADER_WRITE_OBSERVER_H_
#define TARVEL_UPLOADER_WRITE_OBSERVER_H_

#include <string_view>

#include "base/error.h"

namespace tarvel::uploader {

// Told about every local write that records what came of an upload, so
// that the caller can show a failing database and keep a repeated failure
// from filling the log. Called from several workers at once.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  // `what` names the write ("uploader: mark manifest synced").
  virtual void WriteFailed(std::string_view what, const base::Error& err) = 0;
  virtual void WriteSucceeded() = 0;
};

// Logs each failed write at ERROR; for callers that keep no fault state.
WriteObserver& LoggingWriteObserver();

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_WRITE_OBSERVER_H_
