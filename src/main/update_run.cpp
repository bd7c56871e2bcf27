/*
 * Runs update mode: it picks a view and drives RunUpdateWorker with the default steps and a
 * context that SIGINT or SIGTERM cancels. With a desktop and a started bridge server it opens the
 * update window on the front end's updating page. The worker runs on its own thread while the
 * desktop's event loop runs on this one, and the worker's Quit ends that loop. Without either, it
 * prints progress lines and runs the worker on this thread.
 */
#include "main/update_run.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "applog/applog.h"
#include "main/update_mode.h"
#include "platform/termination.h"
#include "shell/bridge_server.h"
#include "shell/embedded_frontend.h"

namespace tarvel::main {
namespace {

// The update window: the front end's updating page, fed by the bridge.
class WindowView : public UpdateView {
 public:
  WindowView(shell::BridgeServer& ui, shell::Desktop& desktop, OneShot& started)
      : ui_(ui), desktop_(desktop), started_(started) {}
  void Emit(const services::UpdateProgress& progress) override {
    ui_.Emit(services::kEventUpdateProgress, services::ToJson(progress));
  }
  bool WaitStarted(const base::Context& ctx, base::Duration timeout) override {
    // started_ is set by the window's loaded callback in runUpdate.
    return started_.WaitFor(ctx, timeout);
  }
  void Quit() override { desktop_.Quit(); }

 private:
  shell::BridgeServer& ui_;
  shell::Desktop& desktop_;
  OneShot& started_;
};

// Without a desktop: one line per whole percent on standard output.
class TerminalView : public UpdateView {
 public:
  void Emit(const services::UpdateProgress& progress) override {
    const std::string line =
        progress.Failed ? fmt::format("tarvel-sync-agent: update to {} failed\n", progress.Version)
                        : fmt::format("tarvel-sync-agent: updating to {}: {}%\n", progress.Version,
                                      progress.Percent);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  // No page to wait for and no event loop to end.
  bool WaitStarted(const base::Context&, base::Duration) override { return true; }
  void Quit() override {}
};

}  // namespace

void runUpdate(const updater::Config& config, const updater::Manifest& manifest,
               std::unique_ptr<shell::Desktop> desktop) {
  // SIGINT and SIGTERM end this mode too: the worker's context ends, which
  // stops the download, and the worker then quits the view.
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  platform::TerminationWatch signals([&run](int signal) {
    applog::Info("quit", {{"signal", int64_t{signal}}});
    run.cancel();
  });
  // The server is started only when there is a desktop; otherwise a null result means no server.
  base::Result<std::unique_ptr<shell::BridgeServer>> server =
      desktop != nullptr ? shell::BridgeServer::Start({.assets = shell::FrontEndAssets()})
                         : base::Result<std::unique_ptr<shell::BridgeServer>>(nullptr);
  if (!server) applog::Error("update window", {{"error", server.error()}});
  if (desktop == nullptr || !server) {
    TerminalView view;
    // Default steps: the real download, apply and relaunch.
    RunUpdateWorker(run.ctx, config, manifest, view, {});
    return;
  }
  shell::BridgeServer& ui = **server;
  OneShot started;
  base::Status opened =
      desktop->OpenWindow({.title = "Updating Tarvel Sync Agent",
                           .width = 420,
                           .height = 220,
                           .min_width = 420,
                           .min_height = 220,
                           .red = 248,
                           .green = 250,
                           .blue = 252,
                           .alpha = 255,
                           .url = ui.LaunchURL() + "#/updating",
                           .origin = fmt::format("http://127.0.0.1:{}", ui.port()),
                           .resizable = false,
                           .decorated = false,
                           .close_hides = false,
                           .loaded = [&started] { started.Set(); }});
  // A failed open is only logged and the run goes on.
  if (!opened) applog::Error("update window", {{"error", opened.error()}});

  WindowView view(ui, *desktop, started);
  // The worker runs off this thread because Run below occupies it until the view's Quit ends the
  // event loop.
  std::thread worker([&] { RunUpdateWorker(run.ctx, config, manifest, view, {}); });
  if (base::Status ran = desktop->Run(); !ran) {
    applog::Error("update window", {{"error", ran.error()}});
    // If the event loop fails, the current version is started again right away.
    relaunchCurrent();
    // The process ends with this thread; the worker goes with it.
    worker.detach();
    ui.Stop();
    return;
  }
  // Join before stopping the server, so the worker is done with ui before it stops.
  worker.join();
  ui.Stop();
}

}  // namespace tarvel::main
