#ifndef TARVEL_MAIN_UPDATE_MODE_H_
#define TARVEL_MAIN_UPDATE_MODE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "services/update_progress.h"
#include "updater/config.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/startup.h"

namespace tarvel::main {

// Where update mode shows its progress: the update window, or the terminal
// when there is no display.
class UpdateView {
 public:
  virtual ~UpdateView() = default;
  // Sends "update:progress" to the page. Any thread.
  virtual void Emit(const services::UpdateProgress& progress) = 0;
  // Waits until the page has come up, at most `timeout` and no longer than
  // `ctx` lasts; false if it did not come up.
  virtual bool WaitStarted(const base::Context& ctx, base::Duration timeout) = 0;
  // Ends the view's event loop. Any thread.
  virtual void Quit() = 0;
};

// A signal that is set once; later sets are ignored.
class OneShot {
 public:
  void Set();
  // Whether it was set within `timeout`, waiting no longer than `ctx` lasts.
  bool WaitFor(const base::Context& ctx, base::Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;  // guarded by mu_
};

// Turns download progress into "update:progress" events, one per change of
// the whole percentage (a report per read would flood the page).
class ProgressForwarder {
 public:
  ProgressForwarder(std::string version, UpdateView& view)
      : version_(std::move(version)), view_(view) {}
  void operator()(int64_t done, int64_t total);

 private:
  const std::string version_;
  UpdateView& view_;
  int last_ = -1;
};

// The worker's steps; the defaults are the real ones, tests replace them.
struct UpdateSteps {
  std::function<base::Result<std::string>(const base::Context&, const updater::Config&,
                                          const updater::Manifest&, const updater::Progress&)>
      download = &updater::Download;
  std::function<base::Status(const updater::Config&, const updater::Manifest&, const std::string&)>
      apply = &updater::Apply;
  std::function<void()> relaunch;  // relaunchCurrent when empty
  // How long to wait for the window's page before going on anyway.
  base::Duration started_wait = std::chrono::seconds(60);
  // How long a failure stays on screen before the old version starts again.
  base::Duration failure_display = std::chrono::seconds(3);
};

// The update worker: downloads and verifies the installer, starts it, and
// quits the view; on a failure shows it, starts the current version again
// and quits. A failed download counts against the version; a failure to
// record the attempt or start the installer does not. `ctx` ends when the
// user asks the process to end (SIGINT, SIGTERM): the download stops, the
// downloaded files go unless the installer already runs from them, and the
// view quits, with no failure counted and nothing started again.
void RunUpdateWorker(const base::Context& ctx, const updater::Config& config,
                     const updater::Manifest& manifest, UpdateView& view, const UpdateSteps& steps);

// Starts this executable again, detached, with TARVEL_SYNC_RELAUNCH=1 so it
// waits for our single-instance lock instead of giving up.
void relaunchCurrent();

}  // namespace tarvel::main

#endif  // TARVEL_MAIN_UPDATE_MODE_H_
