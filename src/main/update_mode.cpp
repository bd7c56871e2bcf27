/*
 * Runs update mode's worker: it downloads the installer through UpdateSteps, turns progress into
 * view emits with ProgressForwarder, applies the installer and quits the view. A failed step is
 * shown, the current executable is relaunched and the view quits. When the context ends, downloads
 * are cleaned and the view quits with nothing relaunched.
 */
#include "main/update_mode.h"

#include <fmt/format.h>

#include <thread>

#include "applog/applog.h"
#include "platform/detached.h"
#include "platform/process_info.h"
#include "updater/startup.h"

namespace tarvel::main {

void OneShot::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // set_ never goes back to false, so every later wait returns true at once.
  cv_.notify_all();
}

bool OneShot::WaitFor(const base::Context& ctx, base::Duration timeout) {
  std::unique_lock lock(mu_);
  // The stop-token overload returns the predicate's value, so it is false both on timeout and when
  // the context's stop is requested.
  return cv_.wait_for(lock, ctx.StopToken(), timeout, [this] { return set_; });
}

void ProgressForwarder::operator()(int64_t done, int64_t total) {
  // A non-positive total means the size is unknown; nothing is reported.
  if (total <= 0) return;
  // Truncating integer percent: 370,000 of 1,000,000 gives 37. last_ starts at -1, so the first
  // report, even 0%, is sent.
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == last_) return;
  last_ = percent;
  view_.Emit({.Version = version_, .Percent = percent, .Failed = false});
}

void relaunchCurrent() {
  base::Result<std::string> self = platform::ExecutablePath();
  if (!self) {
    applog::Error("locate executable for relaunch", {{"error", self.error()}});
    return;
  }
  if (base::Status started =
          platform::StartDetached({*self}, {.extra_env = {"TARVEL_SYNC_RELAUNCH=1"}});
      !started) {
    applog::Error("relaunch after failed update", {{"error", started.error()}});
  }
}

namespace {

void WaitForWindow(const base::Context& ctx, UpdateView& view, const UpdateSteps& steps) {
  // No warning when the context ended, since then the wait was cut short rather than timed out.
  if (!view.WaitStarted(ctx, steps.started_wait) && !ctx.Done()) {
    applog::Warn(
        "update window never reported startup",
        {{"wait",
          fmt::format(
              "{}s",
              std::chrono::duration_cast<std::chrono::seconds>(steps.started_wait).count())}});
  }
}

}  // namespace

void RunUpdateWorker(const base::Context& ctx, const updater::Config& config,
                     const updater::Manifest& manifest, UpdateView& view,
                     const UpdateSteps& steps) {
  ProgressForwarder forward(manifest.Version, view);
  // Asked to end, the process ends as it is: nothing counts against the
  // version, nothing starts again.
  auto cancelled = [&] {
    applog::Info("update cancelled", {{"version", manifest.Version}});
    updater::CleanDownloads(config);
    view.Quit();
  };
  auto fail = [&] {
    view.Emit({.Version = manifest.Version, .Percent = 0, .Failed = true});
    WaitForWindow(ctx, view, steps);
    // SleepFor returning false is treated as the context ending while the failure is shown.
    if (!ctx.SleepFor(steps.failure_display)) {
      cancelled();
      return;
    }
    if (steps.relaunch) {
      steps.relaunch();
    } else {
      relaunchCurrent();
    }
    view.Quit();
  };

  base::Result<std::string> installer = steps.download(
      ctx, config, manifest, [&forward](int64_t done, int64_t total) { forward(done, total); });
  // Checked before the result, so a download cut off by cancellation is not counted as a failure,
  // and one that finished as the end was asked for is not applied.
  if (ctx.Done()) {
    cancelled();
    return;
  }
  if (!installer) {
    applog::Error("download update", {{"version", manifest.Version}, {"error", installer.error()}});
    // Only a download failure is recorded against the version; the apply failure below is not.
    updater::RecordDownloadFailure(config, manifest.Version);
    fail();
    return;
  }
  if (base::Status applied = steps.apply(config, manifest, *installer); !applied) {
    applog::Error("apply update", {{"version", manifest.Version}, {"error", applied.error()}});
    fail();
    return;
  }
  WaitForWindow(ctx, view, steps);
  view.Quit();
}

}  // namespace tarvel::main
