#include "shell/desktop_notifications.h"

#include <libnotify/notify.h>

#include "applog/applog.h"

namespace tarvel::shell {

base::Result<std::unique_ptr<DesktopNotifications>> DesktopNotifications::Create() {
  // libnotify warns on standard error at every failed showing; Show logs the
  // first failure itself, so its messages go to the log's debug level.
  g_log_set_handler(
      "libnotify",
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                  G_LOG_LEVEL_DEBUG),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        applog::Debug("libnotify", {{"message", message != nullptr ? message : ""}});
      },
      nullptr);
  // notify_init only records the name; it does not reach the service yet.
  if (!notify_is_initted() && !notify_init(kNotificationAppName)) {
    return base::Fail("desktop notifications: libnotify could not be initialised");
  }
  return std::unique_ptr<DesktopNotifications>(new DesktopNotifications());
}

DesktopNotifications::~DesktopNotifications() {
  if (notify_is_initted()) notify_uninit();
}

namespace {

// Whether the service reads the body as markup, in which case a mapping name
// or an address with "&" or "<" must be escaped to show as written.
bool BodyIsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

void DesktopNotifications::Show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  gchar* text = BodyIsMarkup() ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), text, kNotificationIcon);
  g_free(text);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return;
  // No notification service in this session (a bare window manager, a
  // remote login): nothing to show them on, which is no fault of the agent.
  if (!reported_unavailable_) {
    reported_unavailable_ = true;
    applog::Info("desktop notifications unavailable",
                 {{"error", error != nullptr ? error->message : "unknown"}});
  }
  if (error != nullptr) g_error_free(error);
}

}  // namespace tarvel::shell
