// The desktop's use of the user's session bus: whether a panel shows tray
// icons, and the window's answer to a second start. The session bus only
// takes connections from the user who runs it, so no other local user can
// reach the window this way.
#include <fmt/format.h>
#include <gio/gio.h>

#include "applog/applog.h"
#include "shell/desktop_parts.h"

namespace tarvel::shell {
namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWindowPath[] = "/org/tarvel/SyncAgent/Window";
constexpr char kWindowInterface[] = "org.tarvel.SyncAgent.Window";
constexpr char kWindowXml[] =
    "<node><interface name='org.tarvel.SyncAgent.Window'>"
    "<method name='Show'><arg name='startup_id' type='s' direction='in'/></method>"
    "</interface></node>";
// A tray host answers property reads at once; a close waits this long at
// most for one that hangs.
constexpr int kTrayQueryMs = 1000;
// The running agent answers on its loop, which may be busy for a moment.
constexpr int kShowRequestMs = 10000;

std::string Message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

namespace desktop {

bool TrayHostPresent() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    applog::Info("tray host: no session bus", {{"error", Message(error)}});
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTrayQueryMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    applog::Info("tray host: none", {{"error", Message(error)}});
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

ShowRequests::ShowRequests(const std::string& name, std::function<void(const std::string&)> show)
    : show_(std::move(show)) {
  // Callbacks come on the main context of this thread, the loop's.
  owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                          &ShowRequests::OnBus, &ShowRequests::OnName, &ShowRequests::OnNameLost,
                          this, nullptr);
}

ShowRequests::~ShowRequests() {
  g_bus_unown_name(owner_);
  if (bus_ != nullptr) {
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
  }
}

void ShowRequests::OnBus(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* self = static_cast<ShowRequests*>(data);
  static const GDBusInterfaceVTable vtable = {&ShowRequests::OnCall, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWindowXml, nullptr);
  GError* error = nullptr;
  self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  self->object_ = g_dbus_connection_register_object(bus, kWindowPath, node->interfaces[0], &vtable,
                                                    self, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (self->object_ == 0) {
    applog::Warn("window: no answer to a second start", {{"error", Message(error)}});
  }
}

void ShowRequests::OnName(GDBusConnection*, const gchar* name, gpointer) {
  applog::Info("window: a second start can bring it forward", {{"bus_name", name}});
}

void ShowRequests::OnNameLost(GDBusConnection*, const gchar* name, gpointer) {
  // Another process holds the name, or there is no session bus.
  applog::Warn("window: a second start cannot bring it forward", {{"bus_name", name}});
}

void ShowRequests::OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
  if (g_strcmp0(method, "Show") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
    return;
  }
  const gchar* startup_id = nullptr;
  g_variant_get(params, "(&s)", &startup_id);
  applog::Info("window: a second start asks for it");
  static_cast<ShowRequests*>(data)->show_(startup_id);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace desktop

base::Status AskWindowToShow(const std::string& bus_name, const std::string& startup_id) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return base::Fail("session bus: " + Message(error));
  GVariant* reply =
      g_dbus_connection_call_sync(bus, bus_name.c_str(), kWindowPath, kWindowInterface, "Show",
                                  g_variant_new("(s)", startup_id.c_str()), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kShowRequestMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    return base::Fail(fmt::format("ask {} to show its window: {}", bus_name, Message(error)));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace tarvel::shell
