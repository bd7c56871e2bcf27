/*
 * Builds and drives the application's single web-view window. Create sets up an ephemeral WebKit
 * context, connects the view's and window's signals to static handlers that receive the MainWindow
 * as user data, matches the window's colour to the view's background, and loads the launch
 * address. The handlers keep navigation inside the app's origin, hand other allowed addresses to
 * the desktop browser, reload the launch address after a web-process crash, deny permission
 * requests, and turn a close into a hide or a minimise. The destructor disconnects those handlers
 * before destroying the widgets, so no handler runs on a freed MainWindow.
 */
#include <fmt/format.h>

#include "applog/applog.h"
#include "platform/open_url.h"
#include "shell/desktop_icons.h"
#include "shell/desktop_parts.h"
#include "shell/navigation.h"

namespace tarvel::shell::desktop {

// Decodes each embedded PNG with its own loader and returns one referenced pixbuf per icon that
// decoded. Icons that fail to decode are skipped. A loader that cannot be created stops the loop
// and returns the icons gathered so far. The result is nullptr when the list is empty, and the
// caller frees it with g_list_free_full and g_object_unref.
GList* IconPixbufs() {
  GList* list = nullptr;
  for (const EmbeddedIcon& icon : EmbeddedIcons()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) break;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()),
                                icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The extra reference keeps the pixbuf alive after the loader, which owns the original
        // reference, is released below.
        list = g_list_append(list, g_object_ref(pixbuf));
      }
    } else {
      // Closed on the failure path too, so every loader is finished before it is unreferenced.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return list;
}

base::Result<std::unique_ptr<MainWindow>> MainWindow::Create(
    const WindowOptions& options, std::function<bool()> tray_can_reopen) {
  // The constructor is private, so a MainWindow only comes from here. The handlers below get
  // self.get(), which is valid for as long as the returned object lives.
  std::unique_ptr<MainWindow> self(new MainWindow(options, std::move(tray_can_reopen)));
  // Option channels run from 0 to 255 and GdkRGBA wants 0 to 1. For example, red 51 becomes 0.2
  // and alpha 255 becomes 1.0.
  const GdkRGBA background{options.red / 255.0, options.green / 255.0, options.blue / 255.0,
                           options.alpha / 255.0};

  // Nothing of the session (its cookie) is written to disk.
  self->context_ = webkit_web_context_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Scripts cannot open windows unprompted. New-window requests that do arrive go through
  // OnDecidePolicy and never open a second window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  self->view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_,
                                        "settings", settings, nullptr));
  // The view was given the settings at construction, so this local reference can be dropped.
  g_object_unref(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(self->view_);
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), self.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), self.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), self.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), self.get());
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), self.get());

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window_);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry minimum{};
  minimum.min_width = options.min_width;
  minimum.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorated);
  if (GList* icons = IconPixbufs()) {
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  // CSS rgba takes 0 to 255 colour channels but a 0 to 1 alpha, so only alpha is scaled; for
  // example, alpha 128 gives about 0.502. The doubled braces are literal braces in fmt.
  const std::string rule =
      fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", options.red,
                  options.green, options.blue, options.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(self->window_),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // OnDelete returns TRUE on every path, so GTK never destroys this window on a close.
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), self.get());

  gtk_container_add(GTK_CONTAINER(window), self->view_);
  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_widget_show_all(self->window_);
  applog::Info("window: shown", {{"origin", options.origin}});
  return self;
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    // Disconnecting by `this` before destroying the window makes sure no signal emitted during
    // teardown reaches a MainWindow whose destructor is running.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  // The context goes last, after the view that used it has been destroyed with the window.
  if (context_ != nullptr) g_object_unref(context_);
}

void MainWindow::Present(const std::string& startup_id) {
  // The startup id is set before showing and presenting, so the window manager ties this raise to
  // the launch that asked for it.
  if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
  gtk_widget_show(window_);
  // A minimised window is still "visible" to GTK; present alone leaves it
  // minimised where the window manager does not restore on activation.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  applog::Info("window: shown", {{"origin", options_.origin}});
}

GtkWindow* MainWindow::VisibleWindow() const {
  // A window hidden through the tray gives nullptr, so no dialog is parented to an invisible
  // window. A minimised window still counts as visible.
  return gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
}

// A close ends in one of three outcomes. When close_hides is off it is refused outright. When the
// tray can reopen the window it is hidden. Otherwise it is minimised. tray_can_reopen_ is asked at
// each close rather than once, and may be empty.
gboolean MainWindow::OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!self->options_.close_hides) {
    applog::Info("window: close refused");
    return TRUE;
  }
  // The agent lives on in the tray; only "Quit" ends it.
  if (self->tray_can_reopen_ && self->tray_can_reopen_()) {
    gtk_widget_hide(widget);
    applog::Info("window: hidden");
    return TRUE;
  }
  // A hidden window could never be found again without a tray; minimised,
  // it stays in the desktop's window list.
  gtk_window_iconify(GTK_WINDOW(widget));
  applog::Info("window: minimised, no tray to reopen it from");
  return TRUE;
}

gboolean MainWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // Response decisions and other non-navigation types return FALSE, so WebKit applies its default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  const std::string uri = raw != nullptr ? raw : "";
  // Only addresses of the app's own origin, as IsAppAddress judges them against options_.origin,
  // stay in the view.
  if (IsAppAddress(uri, self->options_.origin)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
    } else {
      // One window only: a page of the app asked for in a new one opens here.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), uri.c_str());
    }
    return TRUE;
  }
  // Any other address is kept out of the view. OpensInBrowser then decides whether it goes to the
  // desktop browser or is only refused. Neither branch logs the address itself.
  webkit_policy_decision_ignore(decision);
  if (!OpensInBrowser(uri)) {
    applog::Warn("window: refused an address outside the app");
    return TRUE;
  }
  if (base::Status opened = platform::OpenURL(uri); !opened) {
    applog::Warn("window: open in the browser", {{"error", opened.error()}});
  } else {
    applog::Info("window: opened an address in the browser");
  }
  return TRUE;
}

void MainWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Every finished load calls `loaded`, including the reload that OnWebProcessGone starts.
  if (event != WEBKIT_LOAD_FINISHED) return;
  applog::Info("window: page loaded");
  auto* self = static_cast<MainWindow*>(data);
  if (self->options_.loaded) self->options_.loaded();
}

gboolean MainWindow::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                  gpointer) {
  // The address is left out: the first one carries the launch token.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    applog::Warn("window: page failed to load", {{"error", error->message}});
  }
  return FALSE;
}

void MainWindow::OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                  gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // A termination requested through the API is deliberate and is left alone. Any other reason,
  // such as a crash, reloads the launch address.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  applog::Warn("window: web process ended, reloading", {{"reason", int64_t{reason}}});
  // The launch address again: the token stays valid while the agent runs.
  webkit_web_view_load_uri(view, self->options_.url.c_str());
}

gboolean MainWindow::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
  return TRUE;  // no "Reload" or "Inspect" in a release build
#else
  return FALSE;
#endif
}

gboolean MainWindow::OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                         gpointer) {
  // The app needs no camera, location, notification or similar permission.
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace tarvel::shell::desktop
