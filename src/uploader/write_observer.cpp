/*
 * Sends upload outcomes to applog: a file-local observer logs failed writes at ERROR and failed
 * uploads at WARN, ignores successes, and one shared instance serves every caller.
 */
#include "uploader/write_observer.h"

#include "applog/applog.h"

namespace tarvel::uploader {
namespace {

class LoggingObserver final : public WriteObserver {
 public:
  void WriteFailed(std::string_view what, const base::Error& err) override {
    applog::Error(what, {{"error", err}});
  }
  void WriteSucceeded() override {}
  void UploadFailed(const queue::Job& job, std::string_view code, std::string_view message,
                    bool retrying) override {
    // The message depends only on `retrying`; the job's mapping and path, the server's code and
    // the stored text go in as fields.
    applog::Warn(UploadFailureMessage(retrying), {{"mapping", job.MappingID},
                                                  {"path", job.RelativePath},
                                                  {"code", code},
                                                  {"error", message}});
  }
};

}  // namespace

std::string_view UploadFailureMessage(bool retrying) {
  return retrying ? "upload failed, will retry" : "upload refused";
}

WriteObserver& LoggingWriteObserver() {
  // Built once on first call, even if several workers call at once; every caller gets this same
  // object.
  static LoggingObserver observer;
  return observer;
}

}  // namespace tarvel::uploader
