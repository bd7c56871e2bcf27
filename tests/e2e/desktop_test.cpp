// The agent on a desktop, across processes: the agent binary with a display
// (a private Xvfb server) against the development server binary, a tray host
// of the test's own, and this test in the roles of the user (window manager
// requests, tray menu clicks) and of the front end (the UI bridge's HTTP
// API). Runs inside a private D-Bus session with its own gnome-keyring
// (keyring_test.sh); starts Xvfb itself.
//
// The tray host: Ayatana AppIndicator publishes the icon as a
// StatusNotifierItem and its menu over com.canonical.dbusmenu once an
// org.kde.StatusNotifierWatcher takes its registration (without one there is
// no icon, and closing the window minimises it instead). The test owns
// that watcher name, as a panel's tray would, reads the item's properties and
// clicks menu items with dbusmenu "clicked" events, which is what a panel
// sends when the user picks an item.
//
// Closing the window: there is no window manager under bare Xvfb, so the
// test sends what a window manager sends for the title bar's close button,
// a WM_PROTOCOLS client message with WM_DELETE_WINDOW.
//
// Notifications: a stand-in service (shell_fake_notification_daemon) owns
// org.freedesktop.Notifications on the test's bus and records what the
// agent sends through libnotify.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"
#include "shell/raw_http.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/release_host.h"
#include "tests/e2e/wm_close.h"
#include "tests/e2e/wm_iconify.h"
#include "testutil/child_process.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "uploader/checksum.h"

namespace tarvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPatience = 60s;
// The window's background (the page's own is the same colour) and the bare
// screen's.
constexpr char kBackground[] = "#F8FAFC";
constexpr char kRoot[] = "#000000";
// The dashboard's paused-all banner, a mapping card, a "Paused" badge and a
// button's border.
constexpr char kBanner[] = "#F1F5F9";
constexpr char kCard[] = "#FFFFFF";
constexpr char kPausedBadge[] = "#FEF3C7";
constexpr char kBorder[] = "#CBD5E1";

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// What the stand-in notification service recorded: one JSON object per
// Notify call, written before the call is answered.
std::vector<json> Notified(const std::string& record) {
  std::vector<json> out;
  std::istringstream lines(ReadAll(record));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

// The program's path from PATH (the children are started without a shell).
std::string Which(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return program;
}

// Runs a command to its end; its output (standard output and error).
std::string Output(std::vector<std::string> argv, const std::string& scratch,
                   std::map<std::string, std::string> env = {}) {
  fs::remove(scratch);
  argv[0] = Which(argv[0]);
  const std::string command = fmt::format("`{}`", fmt::join(argv, " "));
  testutil::ChildProcess child({.argv = std::move(argv), .env = std::move(env), .output = scratch});
  ExitStatusWithin(child, command, kPatience);
  return ReadAll(scratch);
}

// A private X server on a display number it picks itself.
class XServer {
 public:
  explicit XServer(const std::string& dir)
      : out_(dir + "/xvfb.out"),
        process_({.argv = {Which("Xvfb"), "-displayfd", "1", "-screen", "0", "1280x800x24", "-br",
                           "-nolisten", "tcp", "-noreset"},
                  .output = out_}) {
    // -displayfd: it takes the first free display and prints its number.
    const std::string number = WaitForLine(out_, "(?:^|\n)([0-9]+)\n");
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb printed no display number within 60 s:\n" << ReadAll(out_);
    } else {
      display_ = ":" + number;
    }
  }
  const std::string& display() const { return display_; }

  // Asks `window` to close, as a window manager does for its close button.
  bool RequestClose(unsigned long window) { return e2e::RequestClose(display_, window); }

 private:
  std::string out_;
  testutil::ChildProcess process_;
  std::string display_;
};

// The org.kde.StatusNotifierWatcher of a panel's tray: takes the items'
// registrations on its own thread and main context.
class TrayHost {
 public:
  struct Item {
    std::string bus_name;
    std::string path;
  };

  TrayHost() { started_ = Serve(); }
  ~TrayHost() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }

  bool started() const { return started_; }
  GDBusConnection* bus() const { return bus_; }

  std::optional<Item> WaitForItem() {
    std::optional<Item> found;
    EXPECT_TRUE(WaitUntil("a StatusNotifierItem to register with the tray host", [&] {
      std::lock_guard lock(mu_);
      if (!items_.empty()) found = items_.back();
      return found.has_value();
    }));
    return found;
  }

 private:
  static constexpr char kInterface[] =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  // Connects, publishes the watcher and starts the loop thread; whether the
  // name is ours.
  bool Serve() {
    std::promise<bool> owned;
    std::future<bool> owned_future = owned.get_future();
    thread_ = std::thread([this, &owned] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus_ == nullptr) {
        ADD_FAILURE() << "session bus: " << error->message;
        g_error_free(error);
        owned.set_value(false);
        return;
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {&TrayHost::OnCall, &TrayHost::OnGet, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      struct Owning {
        std::promise<bool>* promise;
      } owning{&owned};
      const guint name = g_bus_own_name_on_connection(
          bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* o = static_cast<Owning*>(data);
            if (o->promise != nullptr) o->promise->set_value(true);
            o->promise = nullptr;
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* o = static_cast<Owning*>(data);
            if (o->promise != nullptr) o->promise->set_value(false);
            o->promise = nullptr;
          },
          &owning, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(name);
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    if (owned_future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the tray host did not learn within " << kPatience.count()
                    << " s whether org.kde.StatusNotifierWatcher is its name";
      return false;
    }
    return owned_future.get();
  }

  static void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (on the caller's connection)
      // or a bus name (with the standard path).
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mu_);
        self->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.bus_name + item.path).c_str()),
                                    nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const Item& item : self->items_) {
      g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
    }
    return g_variant_builder_end(&names);
  }

  std::thread thread_;
  bool started_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::vector<Item> items_;  // guarded by mu_
};

// One entry of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;         // "separator" or "" (standard)
  std::string toggle_type;  // "checkmark" or ""
  int toggle_state = -1;
};

// Reads the item's menu and clicks its entries over com.canonical.dbusmenu.
class TrayMenu {
 public:
  TrayMenu(GDBusConnection* bus, TrayHost::Item item) : bus_(bus), item_(std::move(item)) {}

  // A property of the StatusNotifierItem, as text ("" when unreadable).
  std::string ItemProperty(const std::string& name) {
    GVariant* reply = Call(item_.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (reply == nullptr) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  std::vector<MenuEntry> Entries() {
    std::vector<MenuEntry> entries;
    const std::string menu = ItemProperty("Menu");
    if (menu.empty()) return entries;
    const gchar* no_names[] = {nullptr};
    GVariant* reply =
        Call(menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, no_names));
    if (reply == nullptr) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry entry;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &entry.id);
      props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
      if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggle_type = text;
      gint32 state = -1;
      if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggle_state = state;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      entries.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  std::optional<MenuEntry> Entry(const std::string& label) {
    for (const MenuEntry& e : Entries()) {
      if (e.label == label) return e;
    }
    return std::nullopt;
  }

  // Picks the entry called `label`, as a panel does for a click on it.
  bool Click(const std::string& label) {
    std::optional<MenuEntry> entry = Entry(label);
    if (!entry) return false;
    GVariant* reply =
        Call(ItemProperty("Menu"), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_string(""), guint32(0)));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GVariant* Call(const std::string& path, const char* interface, const char* method,
                 GVariant* params) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, item_.bus_name.c_str(), path.c_str(),
                                                  interface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << " on " << path << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  GDBusConnection* bus_;
  TrayHost::Item item_;
};

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fs::create_directories(SHOTS_DIR); }

  void SetUp() override {
    for (const char* d : {"server", "data", "source"}) fs::create_directories(dir_.path() / d);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    const std::string server_log = dir_.Join("server.log");
    server_ = std::make_unique<testutil::ChildProcess>(testutil::ChildOptions{
        .argv = {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--data", dir_.Join("server")},
        .output = server_log});
    ASSERT_TRUE(server_->Started());
    server_url_ = WaitForLine(server_log, "serving (http://127\\.0\\.0\\.1:[0-9]+)");
    ASSERT_FALSE(server_url_.empty()) << ReadAll(server_log);
  }

  void TearDown() override {
    agent_.reset();
    PrintFilesIfFailed({LogPath(), agent_out_, dir_.Join("server.log")});
    const std::string log = ReadAll(LogPath());
    for (const std::string& secret : secrets_seen_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
  }

  std::string LogPath() const { return dir_.Join("data/Tarvel/SyncAgent/logs/agent.log"); }
  std::string Log() const { return ReadAll(LogPath()); }

  void StartAgent(const std::string& display, const std::string& program = AGENT_PATH) {
    agent_ = AgentProcess(display, program, agent_out_);
    ASSERT_TRUE(agent_->Started());
  }

  // An agent on this test's folders and `display`, its output into `output`.
  std::unique_ptr<testutil::ChildProcess> AgentProcess(
      const std::string& display, const std::string& program, const std::string& output,
      const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", dir_.Join("data")},
                                              {"XDG_RUNTIME_DIR", runtime_dir_},
                                              {"XDG_CONFIG_HOME", dir_.Join("config")},
                                              {"XDG_CACHE_HOME", dir_.Join("cache")},
                                              {"TARVEL_SYNC_HEADLESS", ""},
                                              {"TARVEL_SYNC_RELAUNCH", ""},
                                              {"TARVEL_SYNC_DISABLE_UPDATE", ""},
                                              {"DISPLAY", display},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"BROWSER", BROWSER_PATH},
                                              {"TARVEL_E2E_BROWSER_LOG", dir_.Join("browser.log")},
                                              // Toolkit libraries keep caches to the end of the
                                              // process; the sanitizer is told about those, and
                                              // only those. Full stacks, so that the suppressions
                                              // see through GLib, which has no frame pointers.
                                              {"LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS},
                                              {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    return std::make_unique<testutil::ChildProcess>(
        testutil::ChildOptions{.argv = {program}, .env = std::move(env), .output = output});
  }

  // The session with the bridge, from the launch file as a script finds it.
  void OpenSession() {
    const std::string launch_file = runtime_dir_ + "/tarvel-sync-agent/launch-url";
    const std::string launch =
        WaitForLine(launch_file, "(http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9A-Za-z_-]+)");
    ASSERT_FALSE(launch.empty()) << Log();
    auto session = OpenBridgeSession(*http_, launch);
    ASSERT_TRUE(session) << session.error().Message() << "\n" << Log();
    ui_url_ = session->ui_url;
    port_ = session->port;
    secrets_seen_.push_back(session->token);
    session_ = session->secret;
    secrets_seen_.push_back(session_);
  }

  std::pair<int, json> Call(const std::string& method, const json& args = json::array()) {
    base::HttpRequest req{.method = "POST",
                          .url = ui_url_ + "api/call/" + method,
                          .headers = {{"X-Tarvel-Session", session_},
                                      {"X-Tarvel-Request", "1"},
                                      {"Content-Type", "application/json"}},
                          .body = args.dump()};
    auto scope = base::WithTimeout(base::Context::Background(), kPatience);
    auto res = http_->Do(scope.ctx, req);
    if (!res) return {0, json(res.error().Message())};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // What the bridge answers for the paused-all setting (null when it fails).
  json PausedAll() {
    auto [status, answer] = Call("SyncService/GetPausedAll");
    return status == 200 ? answer["result"] : json(nullptr);
  }

  // The states of the mapping's status as ListMappings shows it.
  std::string MappingState(int64_t id) {
    auto [status, answer] = Call("MappingService/ListMappings");
    if (status != 200) return "";
    for (const json& m : answer["result"]) {
      if (m["id"] == id) return m["status"]["state"];
    }
    return "";
  }

  // The windows called exactly `name` (xdotool's search ignores case).
  std::vector<unsigned long> Windows(const std::string& display, const std::string& name) {
    std::vector<unsigned long> ids;
    std::istringstream out(Output({"xdotool", "search", "--name", "^" + name + "$"},
                                  dir_.Join("xdotool.out"), {{"DISPLAY", display}}));
    for (std::string line; std::getline(out, line);) {
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      const unsigned long id = std::stoul(line);
      if (WindowInfo(display, id).find("\"" + name + "\"") != std::string::npos) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  std::string WindowInfo(const std::string& display, unsigned long window) {
    return Output({"xwininfo", "-id", std::to_string(window)}, dir_.Join("xwininfo.out"),
                  {{"DISPLAY", display}});
  }

  // The ICCCM state a window manager gave the window ("Normal", "Iconic"),
  // or "" when it has none.
  std::string WmState(const std::string& display, unsigned long window) {
    std::smatch m;
    const std::string out = Output({"xprop", "-id", std::to_string(window), "WM_STATE"},
                                   dir_.Join("xprop.out"), {{"DISPLAY", display}});
    return std::regex_search(out, m, std::regex("window state: (\\w+)")) ? m[1].str() : "";
  }

  std::string MapState(const std::string& display, unsigned long window) {
    std::smatch m;
    const std::string info = WindowInfo(display, window);
    return std::regex_search(info, m, std::regex("Map State: (\\w+)")) ? m[1].str() : "";
  }

  // A screenshot of the whole screen into the build folder; its path.
  std::string Screenshot(const std::string& display, const std::string& name) {
    const std::string path = std::string(SHOTS_DIR) + "/" + name + ".png";
    Output({"import", "-window", "root", path}, dir_.Join("import.out"), {{"DISPLAY", display}});
    EXPECT_TRUE(fs::exists(path)) << path;
    return path;
  }

  // "#RRGGBB" of one pixel of a screenshot.
  std::string Pixel(const std::string& png, int x, int y) {
    const std::string out =
        Output({"convert", png, "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "txt:-"},
               dir_.Join("convert.out"));
    std::smatch m;
    return std::regex_search(out, m, std::regex("#[0-9A-F]{6}")) ? m[0].str() : out;
  }

  // How many colours a region of a screenshot holds.
  int Colours(const std::string& png, int x, int y, int width, int height) {
    const std::string out =
        Output({"convert", png, "-crop", fmt::format("{}x{}+{}+{}", width, height, x, y), "-format",
                "%k", "info:"},
               dir_.Join("convert.out"));
    return std::atoi(out.c_str());
  }

  // Signs in through the stand-in browser; whether it ended signed in.
  ::testing::AssertionResult SignIn() {
    auto [status, answer] = Call("AuthService/BeginLogin", json::array({server_url_}));
    EXPECT_EQ(status, 200) << answer.dump();
    return WaitUntil("the sign-in to reach state logged_in", [&] {
      auto [s, state] = Call("AuthService/GetAuthState");
      return s == 200 && state["result"]["state"] == "logged_in";
    });
  }

  // The mapping's status as ListMappings shows it (null when not listed).
  json MappingStatus(int64_t id) {
    auto [status, answer] = Call("MappingService/ListMappings");
    if (status != 200) return nullptr;
    for (const json& m : answer["result"]) {
      if (m["id"] == id) return m["status"];
    }
    return nullptr;
  }

  // One call of the development server's admin API: (status, answer).
  std::pair<int, json> Admin(const std::string& method, const std::string& path,
                             const json& body = nullptr) {
    base::HttpRequest req{.method = method, .url = server_url_ + path};
    if (!body.is_null()) {
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body.dump();
    }
    auto scope = base::WithTimeout(base::Context::Background(), kPatience);
    auto res = http_->Do(scope.ctx, req);
    if (!res) return {0, json(res.error().Message())};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  testutil::TempDir dir_;
  const std::string runtime_dir_ = dir_.Join("runtime");
  const std::string agent_out_ = dir_.Join("agent.out");
  std::unique_ptr<testutil::ChildProcess> server_;
  std::string server_url_;
  std::unique_ptr<testutil::ChildProcess> agent_;
  std::string ui_url_;
  int port_ = 0;
  std::string session_;
  std::shared_ptr<base::HttpClient> http_ = base::HttpClient::Create();
  std::vector<std::string> secrets_seen_;
};

TEST_F(DesktopTest, WindowTrayPauseFolderDialogAndQuit) {
  XServer x(dir_.Join(""));
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TrayHost tray;
  ASSERT_TRUE(tray.started());
  StartAgent(x.display());

  // The window, on the bridge's page.
  ASSERT_FALSE(WaitForLine(LogPath(), "msg=\"(window: page loaded)\"").empty())
      << Log() << ReadAll(agent_out_);
  std::vector<unsigned long> windows = Windows(x.display(), "Tarvel Sync Agent");
  ASSERT_EQ(windows.size(), 1u) << ReadAll(agent_out_);
  const unsigned long window = windows[0];
  const std::string info = WindowInfo(x.display(), window);
  EXPECT_NE(info.find("Width: 760"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 640"), std::string::npos) << info;
  EXPECT_EQ(MapState(x.display(), window), "IsViewable");
  const std::string hints = Output({"xprop", "-id", std::to_string(window), "WM_NORMAL_HINTS"},
                                   dir_.Join("xprop.out"), {{"DISPLAY", x.display()}});
  EXPECT_NE(hints.find("program specified minimum size: 720 by 480"), std::string::npos) << hints;
  // Without a window manager the window sits at the screen's top left: the
  // page's text is drawn on the window's background colour.
  std::string shot;
  ASSERT_TRUE(WaitUntil("the sign-in card drawn in the window", [&] {
    shot = Screenshot(x.display(), "1-window-shown");
    // The sign-in card is drawn in the middle of the window; the same
    // region of the bare screen has one colour.
    return Pixel(shot, 700, 600) == kBackground && Pixel(shot, 1000, 700) == kRoot &&
           Colours(shot, 180, 100, 580, 540) > 2;
  })) << shot;

  // The tray icon: label, icon files readable by the host, menu.
  std::optional<TrayHost::Item> item = tray.WaitForItem();
  ASSERT_TRUE(item) << Log();
  TrayMenu menu(tray.bus(), *item);
  EXPECT_EQ(menu.ItemProperty("XAyatanaLabel"), "tarvel sync agent");
  EXPECT_EQ(menu.ItemProperty("Status"), "Active");
  const std::string icon_name = menu.ItemProperty("IconName");
  const std::string theme_path = menu.ItemProperty("IconThemePath");
  EXPECT_EQ(icon_name, "tarvel-sync-agent");
  const std::string icon_file = theme_path + "/hicolor/48x48/apps/" + icon_name + ".png";
  EXPECT_EQ(ReadAll(icon_file),
            ReadAll(SOURCE_DIR "/share/icons/hicolor/48x48/apps/tarvel-sync-agent.png"))
      << icon_file;
  EXPECT_EQ(theme_path.rfind(runtime_dir_, 0), 0u) << theme_path;
  std::vector<MenuEntry> entries = menu.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Open tarvel Sync");
  EXPECT_EQ(entries[1].label, "Pause All Sync");
  EXPECT_EQ(entries[1].toggle_type, "checkmark");
  EXPECT_EQ(entries[1].toggle_state, 0);
  EXPECT_EQ(entries[2].type, "separator");
  EXPECT_EQ(entries[3].label, "Quit");

  // Closing hides the window; the agent stays. "Open tarvel Sync" shows it.
  ASSERT_TRUE(x.RequestClose(window));
  ASSERT_TRUE(WaitUntil("the closed window to be unmapped",
                        [&] { return MapState(x.display(), window) == "IsUnMapped"; }));
  EXPECT_TRUE(agent_->Running());
  shot = Screenshot(x.display(), "2-window-closed");
  EXPECT_EQ(Pixel(shot, 700, 600), kRoot);
  EXPECT_EQ(Colours(shot, 0, 0, 380, 70), 1) << shot;
  ASSERT_TRUE(menu.Click("Open tarvel Sync"));
  ASSERT_TRUE(WaitUntil("the reopened window to be viewable",
                        [&] { return MapState(x.display(), window) == "IsViewable"; }));
  ASSERT_TRUE(WaitUntil("the reopened window drawn with its sign-in card", [&] {
    shot = Screenshot(x.display(), "3-window-reopened");
    return Pixel(shot, 700, 600) == kBackground && Colours(shot, 180, 100, 580, 540) > 2;
  })) << shot;

  // Signed out, the pause item only changes its check mark.
  OpenSession();
  ASSERT_TRUE(menu.Click("Pause All Sync"));
  ASSERT_TRUE(WaitUntil("the pause item to be checked", [&] {
    return menu.Entry("Pause All Sync").value_or(MenuEntry()).toggle_state == 1;
  }));
  ASSERT_TRUE(menu.Click("Pause All Sync"));
  ASSERT_TRUE(WaitUntil("the pause item to be unchecked", [&] {
    return menu.Entry("Pause All Sync").value_or(MenuEntry()).toggle_state == 0;
  }));
  EXPECT_TRUE(agent_->Running());

  // Signed in with a mapping, it pauses and resumes the engine.
  ASSERT_TRUE(SignIn()) << Log();
  auto [created, id] = Call("MappingService/CreateMapping",
                            json::array({"Invoices", dir_.Join("source"), 3, "Invoices"}));
  ASSERT_EQ(created, 200) << id.dump();
  const int64_t mapping = id["result"];
  ASSERT_TRUE(WaitUntil("the new mapping to be listed, not paused", [&] {
    const std::string state = MappingState(mapping);
    return !state.empty() && state != "paused";
  })) << MappingState(mapping);
  // The window's page reads the mapping list when its dashboard opens, and
  // this mapping was made by another client of the bridge: signing out and
  // in again opens the dashboard anew. Signed out, the sign-in card's blue
  // header covers the middle of the page's upper half.
  auto [signed_out, out_answer] = Call("AuthService/Logout");
  ASSERT_EQ(signed_out, 200) << out_answer.dump();
  ASSERT_TRUE(WaitUntil("the window's page back on the sign-in card", [&] {
    shot = Screenshot(x.display(), "3a-signed-out");
    const std::string colour = Pixel(shot, 200, 210);
    return colour.size() == 7 && std::stoi(colour.substr(5, 2), nullptr, 16) >
                                     std::stoi(colour.substr(1, 2), nullptr, 16) + 80;
  })) << shot;
  ASSERT_TRUE(SignIn()) << Log();
  ASSERT_TRUE(WaitUntil("the window's dashboard with the mapping's card under its header", [&] {
    shot = Screenshot(x.display(), "3a-signed-in");
    return Pixel(shot, 500, 145) == kCard;
  })) << shot;
  ASSERT_TRUE(menu.Click("Pause All Sync"));
  ASSERT_TRUE(WaitUntil("the mapping to be paused by the tray item", [&] {
    return MappingState(mapping) == "paused";
  })) << MappingState(mapping);
  // The window's page follows the tray. The page has no reader here, so
  // the screenshot is read at the places the dashboard draws them: the
  // banner's grey under the header, the card's amber "Paused" badge below
  // it, and the left edge of the card's first button where "Resume" (wider
  // than "Pause") starts.
  EXPECT_EQ(PausedAll(), json(true));
  ASSERT_TRUE(
      WaitUntil("the window's banner \"All sync is paused\" and the card Paused with Resume",
                [&] {
                  shot = Screenshot(x.display(), "3b-paused-from-tray");
                  return Pixel(shot, 500, 145) == kBanner &&
                         Pixel(shot, 690, 222) == kPausedBadge && Pixel(shot, 424, 298) == kBorder;
                }))
      << shot;
  ASSERT_TRUE(menu.Click("Pause All Sync"));
  ASSERT_TRUE(WaitUntil("the mapping to be resumed by the tray item", [&] {
    const std::string state = MappingState(mapping);
    return !state.empty() && state != "paused";
  })) << MappingState(mapping);
  EXPECT_EQ(PausedAll(), json(false));
  // Without the banner the card moves up into its place.
  ASSERT_TRUE(WaitUntil("the window's banner gone, the card in its place", [&] {
    shot = Screenshot(x.display(), "3c-resumed-from-tray");
    return Pixel(shot, 500, 145) == kCard && Pixel(shot, 690, 222) != kPausedBadge;
  })) << shot;
  // Paused and resumed from the window instead: the tray's check mark
  // follows.
  for (const bool paused : {true, false}) {
    auto [set, answer] = Call("SyncService/SetPausedAll", json::array({paused}));
    ASSERT_EQ(set, 200) << answer.dump();
    ASSERT_TRUE(
        WaitUntil(paused ? "the pause item checked by the window's Pause all"
                         : "the pause item cleared by the window's Resume all",
                  [&] {
                    return menu.Entry("Pause All Sync").value_or(MenuEntry()).toggle_state ==
                           (paused ? 1 : 0);
                  }))
        << Log();
    const std::string state = MappingState(mapping);
    EXPECT_EQ(state == "paused", paused) << state;
  }

  // The folder dialog, asked for by the front end; closing it is a cancel.
  auto chosen =
      std::async(std::launch::async, [&] { return Call("MappingService/ChooseSourceDirectory"); });
  std::vector<unsigned long> dialogs;
  ASSERT_TRUE(WaitUntil("the folder dialog's window to be viewable", [&] {
    dialogs = Windows(x.display(), "Choose a folder to sync");
    return !dialogs.empty() && MapState(x.display(), dialogs[0]) == "IsViewable";
  })) << Log();
  // Mapped is not yet drawn: the dialog's middle shows once it is painted.
  std::smatch geometry;
  const std::string dialog_info = WindowInfo(x.display(), dialogs[0]);
  ASSERT_TRUE(std::regex_search(dialog_info, geometry,
                                std::regex("Absolute upper-left X: +(-?[0-9]+)\\s+Absolute "
                                           "upper-left Y: +(-?[0-9]+)[\\s\\S]*Width: "
                                           "([0-9]+)\\s+Height: ([0-9]+)")))
      << dialog_info;
  const int middle_x = std::stoi(geometry[1]) + std::stoi(geometry[3]) / 2;
  const int middle_y = std::stoi(geometry[2]) + std::stoi(geometry[4]) / 2;
  EXPECT_TRUE(WaitUntil("the folder dialog drawn", [&] {
    const std::string colour =
        Pixel(Screenshot(x.display(), "4-folder-dialog"), middle_x, middle_y);
    return colour != kBackground && colour != kRoot;
  })) << dialog_info;
  ASSERT_TRUE(x.RequestClose(dialogs[0]));
  ASSERT_EQ(chosen.wait_for(kPatience), std::future_status::ready)
      << "ChooseSourceDirectory still unanswered " << kPatience.count()
      << " s after its dialog was closed";
  auto [answered, path] = chosen.get();
  EXPECT_EQ(answered, 200) << path.dump();
  EXPECT_EQ(path, json({{"result", ""}}));

  // "Quit" with a dialog still open: the waiting call is let go, the engine
  // and the database close once, and the process ends with 0.
  auto abandoned =
      std::async(std::launch::async, [&] { return Call("MappingService/ChooseSourceDirectory"); });
  ASSERT_TRUE(WaitUntil("the second folder dialog (log line \"folder dialog: shown\")",
                        [&] { return Count(Log(), "folder dialog: shown") == 2; }));
  ASSERT_TRUE(menu.Click("Quit"));
  EXPECT_EQ(ExitStatusWithin(*agent_, "the agent after \"Quit\""), 0);
  ASSERT_EQ(abandoned.wait_for(kPatience), std::future_status::ready)
      << "ChooseSourceDirectory still unanswered " << kPatience.count() << " s after \"Quit\"";
  EXPECT_NE(abandoned.get().first, 200);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "msg=\"tray: quit\""), 1u) << log;
  EXPECT_EQ(Count(log, "msg=\"desktop loop ended\""), 1u) << log;
  EXPECT_EQ(Count(log, "msg=\"shutdown complete\""), 1u) << log;
  EXPECT_EQ(Count(log, "close database"), 0u) << log;
  // SQLite removes the write-ahead log when the last connection closes
  // cleanly.
  EXPECT_TRUE(fs::exists(dir_.Join("data/Tarvel/SyncAgent/agent.db")));
  EXPECT_FALSE(fs::exists(dir_.Join("data/Tarvel/SyncAgent/agent.db-wal")));
  EXPECT_FALSE(fs::exists(runtime_dir_ + "/tarvel-sync-agent/launch-url"));
}

// The agent's notifications reach the session's notification service (the
// stand-in of the shell tests, owning org.freedesktop.Notifications on the
// test's bus): a burst of uploads the server refuses becomes one summary
// with the number of files, and a sign-in the server stops honouring one
// "Sign-in required".
TEST_F(DesktopTest, NotificationsReachTheSessionsNotificationService) {
  const std::string record = dir_.Join("notifications.jsonl");
  const std::string daemon_log = dir_.Join("notification-daemon.log");
  testutil::ChildProcess daemon({.argv = {FAKE_NOTIFICATION_DAEMON, record}, .output = daemon_log});
  ASSERT_TRUE(daemon.Started());
  // Up before the agent, so that its first notification finds it.
  testutil::ChildProcess owned({.argv = {Which("gdbus"), "wait", "--session", "--timeout", "30",
                                         "org.freedesktop.Notifications"},
                                .output = dir_.Join("gdbus-wait.out")});
  ASSERT_EQ(ExitStatusWithin(owned, "gdbus wait for org.freedesktop.Notifications"), 0)
      << ReadAll(daemon_log);

  XServer x(dir_.Join(""));
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TrayHost tray;
  ASSERT_TRUE(tray.started());
  StartAgent(x.display());
  ASSERT_FALSE(WaitForLine(LogPath(), "msg=\"(window: page loaded)\"").empty())
      << Log() << ReadAll(agent_out_);
  OpenSession();
  ASSERT_TRUE(SignIn()) << Log();

  // The server refuses every upload for good (a permanent failure: the
  // files are marked failed, not retried).
  auto [faulted, fault] = Admin("POST", "/_dev/faults",
                                {{"method", "POST"},
                                 {"path_prefix", "/api/v1/sync/uploads"},
                                 {"status", 422},
                                 {"code", "ERR_INVALID_INPUT"},
                                 {"message", "refused by the test"}});
  ASSERT_EQ(faulted, 201) << fault.dump();

  // Files present when the mapping is made are first seen by one scan, so
  // they become stable together (after 30 s) and are queued in one go. The
  // mapping's first status, with nothing failed, is long reported by then:
  // the agent counts failures from there.
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.pdf", "sub/d.txt"};
  for (const std::string& rel : files) {
    const fs::path path = dir_.path() / "source" / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "content of " << rel;
  }
  auto [created, id] = Call("MappingService/CreateMapping",
                            json::array({"Invoices", dir_.Join("source"), 3, "Invoices"}));
  ASSERT_EQ(created, 200) << id.dump();
  const int64_t mapping = id["result"];

  // Scans on request until every file has been tried and refused.
  json status;
  ASSERT_TRUE(WaitUntil(
      "every file tried and refused (failedFiles in the mapping's status)",
      [&] {
        Call("MappingService/ScanNow", json::array({mapping}));
        status = MappingStatus(mapping);
        if (status.is_object() && status["failedFiles"] == files.size()) return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      180s))
      << status.dump() << Log();
  EXPECT_EQ(status["pendingFiles"], 0) << status.dump();

  // One summary for the burst, after the gathering delay.
  const std::string summary = fmt::format("{} files failed to upload in Invoices", files.size());
  const auto summary_sent = [&] {
    for (const json& n : Notified(record)) {
      if (n.value("summary", "") == summary) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil("the notification \"" + summary + "\"", summary_sent))
      << ReadAll(record) << ReadAll(daemon_log) << Log();
  const auto [state_status, dev_state] = Admin("GET", "/_dev/state");
  ASSERT_EQ(state_status, 200);
  ASSERT_EQ(dev_state["faults"].size(), 1u) << dev_state.dump();
  // Each file was refused once, and none was stored.
  EXPECT_EQ(dev_state["faults"][0]["fired"], files.size()) << dev_state.dump();
  EXPECT_TRUE(dev_state["documents"].empty()) << dev_state.dump();

  // The server stops honouring the sign-in: access tokens rejected and the
  // refresh token revoked. The next scan asks the server for the mapping
  // list and finds the sign-in gone.
  ASSERT_EQ(Admin("POST", "/_dev/tokens/revoke-all").first, 204);
  ASSERT_EQ(Admin("POST", "/_dev/tokens/expire-access").first, 204);
  ASSERT_TRUE(WaitUntil(
      "the sign-in state auth_required after the server revoked it",
      [&] {
        Call("MappingService/ScanNow", json::array({mapping}));
        auto [s, state] = Call("AuthService/GetAuthState");
        if (s == 200 && state["result"]["state"] == "auth_required") return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << Log();
  ASSERT_TRUE(WaitUntil("a second notification (\"Sign-in required\")", [&] {
    return Notified(record).size() >= 2;
  })) << ReadAll(record);

  // Once the agent has ended nothing more can arrive: what the service got
  // is exactly these two, the summary not one per file, the sign-in notice
  // once however often the engine met the refusal.
  EXPECT_EQ(StopWithin(*agent_, SIGTERM, "the windowed agent"), 0);
  const std::vector<json> want = {
      {{"app", "Tarvel Sync Agent"},
       {"icon", "tarvel-sync-agent"},
       {"summary", summary},
       {"body", "Open Tarvel Sync Agent for details."}},
      {{"app", "Tarvel Sync Agent"},
       {"icon", "tarvel-sync-agent"},
       {"summary", "Sign-in required"},
       {"body", "The server rejected the saved credentials. Sign in again to resume syncing."}},
  };
  EXPECT_EQ(Notified(record), want) << ReadAll(record);
  EXPECT_EQ(Count(Log(), "desktop notifications unavailable"), 0u) << Log();
}

TEST_F(DesktopTest, UpdateWindowShowsTheDownloadAndRefusesToClose) {
  // A release of an installer that only notes how it was started, signed
  // with the build's key and sent slowly enough to watch the download.
  const fs::path releases = dir_.path() / "releases";
  fs::create_directories(releases);
  const std::string ran = dir_.Join("installer-ran");
  const std::string installer =
      "#!/bin/sh\necho \"$*\" > " + ran + "\nexit 0\n#" + std::string(2'000'000, 'x') + "\n";
  std::ofstream(releases / "setup.run", std::ios::binary) << installer;
  ASSERT_FALSE(Output({"openssl", "dgst", "-sha256", "-sign", DEV_SIGNING_KEY, "-out",
                       (releases / "setup.run.sig").string(), (releases / "setup.run").string()},
                      dir_.Join("sign.out"))
                   .find("rror") != std::string::npos);
  // On a port of this test's own, which its agent learns from the
  // environment it inherits.
  ReleaseHost host(releases, 200ms);
  ASSERT_TRUE(host.bound()) << "the release host found no free port";
  // The download stays under way until the window has been looked at.
  host.HoldEnd(true);
  const auto [manifest_env, manifest_url] = host.ManifestEnv();
  testutil::ScopedEnv point_at_host(manifest_env.c_str(), manifest_url);
  const std::string base = host.Url("0.1.3");
  std::ofstream(releases / "latest.json") << json{
      {"schema", 1},
      {"version", "0.1.3"},
      {"released_at", "2026-12-15T10:00:00Z"},
      {"linux_amd64",
       {{"url", base + "setup.run"},
        {"sig_url", base + "setup.run.sig"},
        {"sha256", uploader::SHA256Hex(installer)},
        {"size_bytes", installer.size()}}}}.dump();
  ASSERT_FALSE(
      Output({"openssl", "dgst", "-sha256", "-sign", DEV_SIGNING_KEY, "-out",
              (releases / "latest.json.sig").string(), (releases / "latest.json").string()},
             dir_.Join("sign.out"))
          .find("rror") != std::string::npos);

  XServer x(dir_.Join(""));
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  StartAgent(x.display(), UPDATE_AGENT_PATH);
  std::vector<unsigned long> windows;
  ASSERT_TRUE(WaitUntil("one window called \"Updating Tarvel Sync Agent\"", [&] {
    windows = Windows(x.display(), "Updating Tarvel Sync Agent");
    return windows.size() == 1;
  }));
  const std::string info = WindowInfo(x.display(), windows[0]);
  EXPECT_NE(info.find("Width: 420"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 220"), std::string::npos) << info;
  // Not resizable: its smallest and largest size are the same. The toolkit
  // may set those hints a moment after the window first shows.
  std::string hints;
  Eventually(
      [&] {
        hints = Output({"xprop", "-id", std::to_string(windows[0]), "WM_NORMAL_HINTS"},
                       dir_.Join("xprop.out"), {{"DISPLAY", x.display()}});
        return hints.find("maximum size") != std::string::npos;
      },
      std::chrono::seconds(10));
  EXPECT_NE(hints.find("program specified minimum size: 420 by 220"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 420 by 220"), std::string::npos) << hints;

  // The updating page, part way through the download (held back at its
  // end until the window has been looked at). Loaded is not yet drawn: the window shows
  // its one background colour until the page paints its heading and bar.
  ASSERT_TRUE(WaitUntil("the update window's page to load (log line \"window: page loaded\")",
                        [&] { return Log().find("window: page loaded") != std::string::npos; }));
  std::string shot;
  EXPECT_TRUE(WaitUntil("the updating page drawn in its window", [&] {
    shot = Screenshot(x.display(), "5-update-window");
    return Colours(shot, 0, 0, 420, 220) > 2;
  })) << shot;

  // Closing is refused: the window stays while the update goes on.
  ASSERT_TRUE(x.RequestClose(windows[0]));
  ASSERT_TRUE(WaitUntil("the close to be refused (log line \"window: close refused\")",
                        [&] { return Log().find("window: close refused") != std::string::npos; }));
  EXPECT_EQ(MapState(x.display(), windows[0]), "IsViewable");
  host.HoldEnd(false);

  // Verified, recorded, started; then the update mode ends by itself.
  EXPECT_EQ(ExitStatusWithin(*agent_, "the agent in update mode", std::chrono::seconds(120)), 0)
      << Log();
  EXPECT_EQ(ReadAll(ran), "--silent\n");
  EXPECT_NE(Log().find("msg=\"launching installer\" version=0.1.3"), std::string::npos) << Log();
}

// SIGTERM a few seconds after the window appears, as a session's end or a
// service manager sends it. By then the toolkit runs threads of its own with
// every signal unblocked, and the kernel may hand the signal to any of them.
// Each start on the same data ends in order: status 0, "quit" with the
// signal, the database closed (SQLite removes its write-ahead log when the
// last connection closes) and the launch file gone.
TEST_F(DesktopTest, TerminationSignalEndsTheWindowedAgent) {
  constexpr size_t kRounds = 3;
  XServer x(dir_.Join(""));
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // A panel's tray, as on most desktops (without one, closing minimises:
  // another scenario).
  TrayHost tray;
  ASSERT_TRUE(tray.started());
  const std::string db = dir_.Join("data/Tarvel/SyncAgent/agent.db");
  for (size_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("start {} of {}", round, kRounds));
    StartAgent(x.display());
    ASSERT_TRUE(WaitUntil(fmt::format("window number {} (log line \"window: shown\")", round),
                          [&] { return Count(Log(), "msg=\"window: shown\"") == round; }));
    ASSERT_TRUE(WaitUntil("the database's write-ahead log (the database open)",
                          [&] { return fs::exists(db + "-wal"); }));
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(StopWithin(*agent_, SIGTERM, "the windowed agent"), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "msg=quit signal=15"), round);
    EXPECT_EQ(Count(log, "msg=\"desktop loop ended\""), round);
    EXPECT_EQ(Count(log, "msg=\"shutdown complete\""), round);
    EXPECT_EQ(Count(log, "close database"), 0u);
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_FALSE(fs::exists(runtime_dir_ + "/tarvel-sync-agent/launch-url"));
  }
  EXPECT_EQ(Count(Log(), "another instance is already running"), 0u);
}

// On a desktop whose panel shows no tray icons (GNOME's default), a hidden
// window could never be found again: closing minimises it instead, and
// starting the agent again brings it forward and ends with status 0. A
// second start without a display says where the running agent's address is.
TEST_F(DesktopTest, WithoutATrayCloseMinimisesAndASecondStartRaises) {
  XServer x(dir_.Join(""));
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  IconifyingWindowManager wm(x.display());
  ASSERT_TRUE(wm.started()) << "the test's window manager could not open " << x.display();
  StartAgent(x.display());
  ASSERT_TRUE(WaitUntil(
      "the window loaded and its bus name owned (log lines \"window: page loaded\" and "
      "\"window: a second start can bring it forward\")",
      [&] {
        const std::string log = Log();
        return log.find("window: page loaded") != std::string::npos &&
               log.find("window: a second start can bring it forward") != std::string::npos;
      }))
      << Log() << ReadAll(agent_out_);
  std::vector<unsigned long> windows = Windows(x.display(), "Tarvel Sync Agent");
  ASSERT_EQ(windows.size(), 1u) << ReadAll(agent_out_);
  const unsigned long window = windows[0];
  EXPECT_EQ(MapState(x.display(), window), "IsViewable");

  ASSERT_TRUE(x.RequestClose(window));
  ASSERT_TRUE(WaitUntil("the closed window minimised (unmapped, WM_STATE Iconic)", [&] {
    return MapState(x.display(), window) == "IsUnMapped" &&
           WmState(x.display(), window) == "Iconic";
  })) << Log();
  EXPECT_EQ(wm.IconifyRequests(window), 1);
  EXPECT_TRUE(agent_->Running());
  EXPECT_EQ(Count(Log(), "msg=\"window: hidden\""), 0u) << Log();

  const std::string second_out = dir_.Join("second.out");
  // As a desktop launcher starts it, with a startup notification id.
  const std::string startup_id = "tarvel-test-launch_TIME4242";
  std::unique_ptr<testutil::ChildProcess> second =
      AgentProcess(x.display(), AGENT_PATH, second_out, {{"DESKTOP_STARTUP_ID", startup_id}});
  EXPECT_EQ(ExitStatusWithin(*second, "the second start"), 0) << ReadAll(second_out);
  ASSERT_TRUE(WaitUntil("the window mapped again and no longer iconic", [&] {
    return MapState(x.display(), window) == "IsViewable" &&
           WmState(x.display(), window) == "Normal";
  })) << Log();
  EXPECT_EQ(Windows(x.display(), "Tarvel Sync Agent"), windows);
  const std::string startup = Output({"xprop", "-id", std::to_string(window), "_NET_STARTUP_ID"},
                                     dir_.Join("xprop.out"), {{"DISPLAY", x.display()}});
  EXPECT_NE(startup.find("\"" + startup_id + "\""), std::string::npos) << startup;
  EXPECT_EQ(ReadAll(second_out).find("already running"), std::string::npos) << ReadAll(second_out);

  const std::string headless_out = dir_.Join("headless.out");
  std::unique_ptr<testutil::ChildProcess> headless =
      AgentProcess("", AGENT_PATH, headless_out, {{"TARVEL_SYNC_HEADLESS", "1"}});
  EXPECT_EQ(ExitStatusWithin(*headless, "the headless second start"), 0) << ReadAll(headless_out);
  EXPECT_EQ(ReadAll(headless_out), "tarvel-sync-agent: already running; its address is in " +
                                       runtime_dir_ + "/tarvel-sync-agent/launch-url\n");

  const std::string log = Log();
  EXPECT_EQ(Count(log, "another instance is already running"), 2u) << log;
  EXPECT_EQ(Count(log, "asked the running instance to show its window"), 1u) << log;
  EXPECT_EQ(StopWithin(*agent_, SIGTERM, "the windowed agent"), 0);
}

TEST_F(DesktopTest, DisplayThatCannotBeOpenedFallsBackToHeadless) {
  StartAgent(":99999");
  const std::string launch =
      WaitForLine(agent_out_, "open (http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9A-Za-z_-]+) in a");
  ASSERT_FALSE(launch.empty()) << ReadAll(agent_out_) << Log();
  secrets_seen_.push_back(launch.substr(launch.find("token=") + 6));
  const std::string log = Log();
  EXPECT_NE(log.find("level=WARN msg=\"no desktop, running headless\""), std::string::npos) << log;
  EXPECT_EQ(log.find("window:"), std::string::npos) << log;
  OpenSession();
  auto [status, info] = Call("SystemService/GetAppInfo");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(info["result"]["headless"], true) << info.dump();
  auto [dialog_status, dialog] = Call("MappingService/ChooseSourceDirectory");
  EXPECT_EQ(dialog_status, 422);
  EXPECT_EQ(StopWithin(*agent_, SIGTERM, "the agent run headless"), 0);
}

}  // namespace
}  // namespace tarvel::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Skipped, not failed, on a machine without the X server.
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "desktop test skipped: Xvfb is not installed\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
