#ifndef TARVEL_SHELL_DESKTOP_NOTIFICATIONS_H_
#define TARVEL_SHELL_DESKTOP_NOTIFICATIONS_H_

// The notification sink of the desktop session, through libnotify. Kept out
// of the `shell` library (in `shell_notify`) so that the UI bridge builds and
// tests without any desktop library.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "notify/notifications.h"

namespace tarvel::shell {

// The application name the notification service shows.
inline constexpr char kNotificationAppName[] = "Tarvel Sync Agent";
// The icon, by its name in the icon theme.
inline constexpr char kNotificationIcon[] = "tarvel-sync-agent";

// Shows notifications through the session's notification service
// (org.freedesktop.Notifications on the session bus). When none runs, or it
// refuses, the notification is dropped: the first such failure is logged at
// INFO, later ones are not. Safe for concurrent calls. One per process.
class DesktopNotifications : public notify::Sink {
 public:
  // Fails only when libnotify cannot be initialised at all.
  static base::Result<std::unique_ptr<DesktopNotifications>> Create();
  ~DesktopNotifications() override;
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  void Show(const std::string& title, const std::string& body) override;

 private:
  DesktopNotifications() = default;

  std::mutex mu_;
  bool reported_unavailable_ = false;  // guarded by mu_
};

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_DESKTOP_NOTIFICATIONS_H_
