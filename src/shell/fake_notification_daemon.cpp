// Test helper: owns org.freedesktop.Notifications on the session bus and
// writes every Notify call, as one JSON object per line, to the file named by
// its first argument; answers like a service whose body is markup.
//   fake_notification_daemon <record file>

#include <gio/gio.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Describes the four methods the daemon answers. Notify's argument order here matches the format
// string HandleCall passes to g_variant_get.
constexpr char kIntrospection[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Set once in main before the loop runs. next_id gives Notify calls the ids 1, 2, 3, and so on, in
// order.
std::string record_path;
guint32 next_id = 1;

// Dispatches on the method name alone; the object path and interface are not checked.
void HandleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    // Advertising body-markup is what makes a client escape &, < and > in bodies.
    const gchar* caps[] = {"body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", const_cast<gchar**>(caps)));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notifications", "tarvel", "1.0", "1.2"));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    // The &s strings point into `params` and are only valid during this call. Passing nullptr for
    // the @as and @a{sv} slots skips actions and hints.
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, &timeout);
    const nlohmann::json line = {
        {"app", app}, {"icon", icon}, {"summary", summary}, {"body", body}};
    // Written and closed before the answer, so the caller finds it once
    // its call returns.
    if (FILE* f = std::fopen(record_path.c_str(), "a")) {
      std::fputs((line.dump() + "\n").c_str(), f);
      std::fclose(f);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else {
    // Any method not listed above gets the standard UnknownMethod error, naming the method.
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void OnBus(GDBusConnection* connection, const gchar*, gpointer) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Registered when the bus connection is acquired, before the name is owned, so the object is
  // there by the time a client can find the name. Only method calls are handled; there are no
  // properties.
  static const GDBusInterfaceVTable vtable = {HandleCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                    node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

// This also runs when the name is never acquired, for example when another process already owns
// it. Quitting the loop makes main exit.
void OnNameLost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fputs("fake_notification_daemon: name lost\n", stderr);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with status 2, apart from the 1 that follows the loop ending.
  if (argc != 2) {
    std::fputs("usage: fake_notification_daemon <record file>\n", stderr);
    return 2;
  }
  record_path = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // With no replacement flags, a second daemon cannot take the name from one already running, and
  // gets OnNameLost instead.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 OnBus, nullptr, OnNameLost, loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  // Reached only after OnNameLost quit the loop, so the daemon never exits with 0.
  return 1;
}
