#ifndef TARVEL_SHELL_DESKTOP_PARTS_H_
#define TARVEL_SHELL_DESKTOP_PARTS_H_

// The pieces of the GTK desktop, private to the shell_desktop library. All of
// it lives on the loop's thread unless a comment says otherwise.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/desktop.h"

namespace tarvel::shell::desktop {

// Runs `fn` on the loop's thread in a later iteration. Safe from any thread;
// never runs `fn` inline, even when called on the loop's thread.
void OnLoop(std::function<void()> fn);

// The application icon's sizes as pixbufs (for the window's icon list).
GList* IconPixbufs();

// Whether a panel on this desktop shows tray icons: the session bus's
// StatusNotifierWatcher says a host is registered. Asked at each close, since
// panels come and go; waits a second at most.
bool TrayHostPresent();

// The web-view window. Closing it hides it when `tray_can_reopen` says the
// tray can bring it back, and minimises it otherwise; Present shows it again.
class MainWindow {
 public:
  static base::Result<std::unique_ptr<MainWindow>> Create(const WindowOptions& options,
                                                          std::function<bool()> tray_can_reopen);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // `startup_id`: the launch's startup notification id, when a second start
  // brings the window; with it the window manager knows the user asked for
  // the window and lets it come to the front.
  void Present(const std::string& startup_id = "");
  // The window when it is on screen, to be a dialog's parent; else nullptr.
  GtkWindow* VisibleWindow() const;

 private:
  MainWindow(const WindowOptions& options, std::function<bool()> tray_can_reopen)
      : options_(options), tray_can_reopen_(std::move(tray_can_reopen)) {}

  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                               GError* error, gpointer self);
  static void OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer self);
  static gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                WebKitHitTestResult* hit, gpointer self);
  static gboolean OnPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request,
                                      gpointer self);

  const WindowOptions options_;  // holds the launch address: never log it
  const std::function<bool()> tray_can_reopen_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

// Owns a well-known name on the session bus and answers its Show method, a
// second start's request to bring the window forward, by calling `show` with
// the start's startup id ("" when it had none).
class ShowRequests {
 public:
  ShowRequests(const std::string& name, std::function<void(const std::string&)> show);
  ~ShowRequests();
  ShowRequests(const ShowRequests&) = delete;
  ShowRequests& operator=(const ShowRequests&) = delete;

 private:
  static void OnBus(GDBusConnection* bus, const gchar* name, gpointer self);
  static void OnName(GDBusConnection* bus, const gchar* name, gpointer self);
  static void OnNameLost(GDBusConnection* bus, const gchar* name, gpointer self);
  static void OnCall(GDBusConnection* bus, const gchar* sender, const gchar* path,
                     const gchar* interface, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer self);

  const std::function<void(const std::string&)> show_;
  guint owner_ = 0;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
};

// Calls a function for each queued value, one at a time in queue order, on a
// thread of its own; Finish runs what is queued and joins. Any thread.
class SerialWorker {
 public:
  explicit SerialWorker(std::function<void(bool)> fn);
  ~SerialWorker();  // Finish
  void Post(bool value);
  void Finish();

 private:
  void loop();

  const std::function<void(bool)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> queue_;  // guarded by mu_
  bool finishing_ = false;  // guarded by mu_
  std::thread thread_;
};

// The indicator and its menu.
class Tray {
 public:
  static base::Result<std::unique_ptr<Tray>> Create(const TrayOptions& options,
                                                    std::function<void()> show,
                                                    std::function<void()> quit);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the pause clicks still queued and stops calling back.
  void FinishTasks() { pause_worker_.Finish(); }
  // Checks or clears the pause item as a change made elsewhere; no click
  // is reported for it. Loop thread only.
  void SetPauseChecked(bool checked);

 private:
  Tray(std::function<void(bool)> pause_toggled, std::function<void()> show,
       std::function<void()> quit)
      : pause_worker_(std::move(pause_toggled)), show_(std::move(show)), quit_(std::move(quit)) {}

  static void OnOpen(GtkMenuItem* item, gpointer self);
  static void OnPauseToggled(GtkCheckMenuItem* item, gpointer self);
  static void OnQuit(GtkMenuItem* item, gpointer self);

  SerialWorker pause_worker_;
  const std::function<void()> show_;
  const std::function<void()> quit_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* pause_item_ = nullptr;  // owned by menu_
  AppIndicator* indicator_ = nullptr;
};

// Writes every embedded icon to <icon_dir>/hicolor/<N>x<N>/apps/<name>.png.
base::Status WriteIconTheme(const std::string& icon_dir);

// One folder dialog, shared between the thread that waits for it and the
// loop that shows it.
struct FolderRequest {
  FolderChoice choice;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                                // guarded by mu
  base::Result<std::string> answer{std::string()};  // guarded by mu; set once
  GtkFileChooserNative* dialog = nullptr;           // loop thread only

  void Answer(base::Result<std::string> result);
};

// Loop thread: shows the dialog for `request` (transient for `parent` when
// not null); answers it when the user responds.
void ShowFolderDialog(const std::shared_ptr<FolderRequest>& request, GtkWindow* parent);
// Loop thread: closes the dialog, if still open, answering `result`.
void CloseFolderDialog(const std::shared_ptr<FolderRequest>& request,
                       base::Result<std::string> result);

}  // namespace tarvel::shell::desktop

#endif  // TARVEL_SHELL_DESKTOP_PARTS_H_
