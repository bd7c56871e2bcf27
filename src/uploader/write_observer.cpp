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
};

}  // namespace

WriteObserver& LoggingWriteObserver() {
  static LoggingObserver observer;
  return observer;
}

}  // namespace tarvel::uploader
