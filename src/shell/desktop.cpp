/*
 * Implements Desktop on GTK. One GtkDesktop owns the window, the tray and the second-start
 * listener, and touches them only on the thread that created it, which runs the loop. Calls from
 * other threads reach it as one-shot idle callbacks queued through OnLoop. ChooseFolder is the
 * only cross-thread call that waits: it queues OpenDialog, then blocks on the request until the
 * dialog answers or the context ends, and in the latter case it queues the dialog's closing. The
 * end of Run and the destructor drain queued callbacks, so pending requests get an answer before
 * the parts are destroyed.
 */
#include "shell/desktop.h"

#include <fmt/format.h>

#include <set>

#include "applog/applog.h"
#include "shell/desktop_parts.h"

namespace tarvel::shell {
namespace desktop {

// Moves `fn` to the heap. The destroy callback frees it once the source is removed, whether or not
// it ran.
void OnLoop(std::function<void()> fn) {
  // g_idle_add queues on the default context whatever the calling thread;
  // g_main_context_invoke would run `fn` right here on any thread that
  // manages to acquire the context while the loop is busy elsewhere.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the source one-shot; GLib then calls the destroy callback, which deletes the copy.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

class GtkDesktop final : public Desktop {
 public:
  // Records the creating thread; Run and ChooseFolder compare the calling thread against it.
  GtkDesktop() : loop_thread_(std::this_thread::get_id()) {}

  ~GtkDesktop() override {
    // Every other thread has stopped calling by now; run what they queued
    // (a dialog request answers with an error) before the parts go.
    Drain();
    // show_requests_ goes first, because its callback presents window_. The tray finishes its
    // tasks before it is destroyed. The window's closure checks tray_ for null, so destroying the
    // window after the tray is fine.
    show_requests_.reset();
    if (tray_) tray_->FinishTasks();
    tray_.reset();
    window_.reset();
    Drain();
    // loop_ is still null when Run never ran.
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  base::Status OpenWindow(const WindowOptions& options) override {
    if (window_) return base::Fail("the window is already open");
    // The closure reads tray_ at the moment of the close, so a tray added after OpenWindow still
    // lets a close hide the window.
    TARVEL_ASSIGN_OR_RETURN(window_, desktop::MainWindow::Create(options, [this] {
                              return tray_ != nullptr && desktop::TrayHostPresent();
                            }));
    // Without a bus name, no name is owned and a second start cannot reach this window.
    if (!options.bus_name.empty()) {
      show_requests_ =
          std::make_unique<desktop::ShowRequests>(options.bus_name, [this](const std::string& id) {
            if (window_) window_->Present(id);
          });
    }
    return {};
  }

  base::Status AddTray(const TrayOptions& options) override {
    if (tray_) return base::Fail("the tray icon is already there");
    TARVEL_ASSIGN_OR_RETURN(tray_,
                            desktop::Tray::Create(
                                options, [this] { ShowOnLoop(); }, [this] { QuitOnLoop(); }));
    return {};
  }

  base::Status Run() override {
    if (std::this_thread::get_id() != loop_thread_) {
      return base::Fail("the desktop loop must run on the thread that opened the display");
    }
    // loop_ doubles as the mark that Run was called, so a second Run fails here.
    if (loop_ != nullptr) return base::Fail("the desktop loop already ran");
    loop_ = g_main_loop_new(nullptr, FALSE);
    // A quit that reached the loop thread before this point skips the loop entirely. A Quit()
    // queued before Run runs as the loop's first idle callback and stops it through loop_.
    if (!quit_requested_) g_main_loop_run(loop_);
    {
      std::lock_guard lock(mu_);
      // From here on, ChooseFolder refuses new requests and queues no closings, so other threads
      // stop adding to the queue.
      stopped_ = true;
    }
    // No dialog can be answered once the loop is gone.
    for (const std::shared_ptr<desktop::FolderRequest>& request : dialogs_) {
      // Answers every dialog still on screen with an error, so its waiting caller returns.
      desktop::CloseFolderDialog(request, base::Fail("the desktop has closed"));
    }
    dialogs_.clear();
    // Runs requests queued before stopped_ was set; OpenDialog answers each with an error because
    // quit_requested_ is set.
    Drain();
    if (tray_) tray_->FinishTasks();
    return {};
  }

  void Quit() override {
    desktop::OnLoop([this] { QuitOnLoop(); });
  }

  void ShowWindow() override {
    desktop::OnLoop([this] { ShowOnLoop(); });
  }

  void SetPauseChecked(bool checked) override {
    desktop::OnLoop([this, checked] {
      if (tray_) tray_->SetPauseChecked(checked);
    });
  }

  base::Result<std::string> ChooseFolder(const base::Context& ctx,
                                         const FolderChoice& choice) override {
    // Waiting here would block the very loop that has to show and answer the dialog.
    if (std::this_thread::get_id() == loop_thread_) {
      return base::Fail("the folder dialog cannot wait on the desktop loop's own thread");
    }
    auto request = std::make_shared<desktop::FolderRequest>();
    request->choice = choice;
    {
      // Under mu_, so that Run's end sees every request queued before it.
      std::lock_guard lock(mu_);
      // Checking and queueing under the same lock Run takes to set stopped_ means a request is
      // either queued in time for Run's final Drain or refused.
      if (stopped_) return base::Fail("the desktop has closed");
      desktop::OnLoop([this, request] { OpenDialog(request); });
    }
    std::unique_lock lock(request->mu);
    // True when the dialog answered; false when ctx ended first.
    if (ctx.Wait(request->cv, lock, [&] { return request->done; })) {
      return request->answer;
    }
    lock.unlock();
    base::Status ended = ctx.Err();
    // Err() normally carries the context's error; when it reports none, the fixed reason is used
    // instead.
    base::Error reason = ended ? base::Error("folder dialog abandoned") : ended.error();
    {
      std::lock_guard guard(mu_);
      // Once Run has ended, nothing is queued: Run already answered every open dialog. dialogs_
      // belongs to the loop thread, so the closing happens there.
      if (!stopped_) {
        desktop::OnLoop([this, request, reason] {
          dialogs_.erase(request);
          desktop::CloseFolderDialog(request, base::Fail(reason));
        });
      }
    }
    return base::Fail(reason);
  }

 private:
  void QuitOnLoop() {
    // Lets Run return at once if this happens before Run starts, and makes OpenDialog refuse new
    // dialogs.
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void ShowOnLoop() {
    if (window_) window_->Present();
  }

  void OpenDialog(const std::shared_ptr<desktop::FolderRequest>& request) {
    {
      std::lock_guard lock(request->mu);
      if (request->done) return;  // abandoned while queued
    }
    // loop_ is null when the request is drained without Run ever having started the loop.
    if (quit_requested_ || loop_ == nullptr) {
      request->Answer(base::Fail("the desktop has closed"));
      return;
    }
    // Prunes answered requests, so dialogs_ holds only those still open. Each request's lock is
    // taken in turn, never two at once.
    std::erase_if(dialogs_, [](const std::shared_ptr<desktop::FolderRequest>& r) {
      std::lock_guard lock(r->mu);
      return r->done;
    });
    dialogs_.insert(request);
    // The dialog gets the window as its parent only when VisibleWindow offers one.
    desktop::ShowFolderDialog(request, window_ ? window_->VisibleWindow() : nullptr);
  }

  // Dispatches whatever is ready on the default context, without waiting.
  static void Drain() {
    // Capped at 1000 dispatches, so a source that keeps becoming ready cannot hold Drain forever.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  const std::thread::id loop_thread_;
  // Also marks that Run has started.
  GMainLoop* loop_ = nullptr;    // loop thread only
  bool quit_requested_ = false;  // loop thread only
  std::unique_ptr<desktop::MainWindow> window_;
  std::unique_ptr<desktop::Tray> tray_;
  std::unique_ptr<desktop::ShowRequests> show_requests_;
  // Dialogs on screen; loop thread only.
  std::set<std::shared_ptr<desktop::FolderRequest>> dialogs_;
  // Guards only stopped_, and orders ChooseFolder's queueing against the end of Run.
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_: Run has ended
};

}  // namespace
}  // namespace desktop

base::Result<std::unique_ptr<Desktop>> OpenDesktop() {
  g_set_prgname("tarvel-sync-agent");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    // Both variables are named in the error, each empty when unset.
    return base::Fail(fmt::format("cannot open the display (DISPLAY={}, WAYLAND_DISPLAY={})",
                                  display ? display : "", wayland ? wayland : ""));
  }
  // Built on the thread that initialised GTK, which then becomes loop_thread_.
  return std::unique_ptr<Desktop>(new desktop::GtkDesktop());
}

}  // namespace tarvel::shell
