#include "main/agent.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/app.h"
#include "applog/applog.h"
#include "base/version.h"
#include "main/event_bridge.h"
#include "main/update_channel.h"
#include "main/update_run.h"
#include "notify/notifications.h"
#include "platform/data_dir.h"
#include "platform/open_url.h"
#include "platform/private_file.h"
#include "platform/termination.h"
#include "secrets/keyring_store.h"
#include "services/bindings.h"
#include "shell/bridge_server.h"
#include "shell/desktop.h"
#include "shell/desktop_notifications.h"
#include "shell/embedded_frontend.h"
#include "shell/launch_file.h"
#include "singleinstance/lock.h"
#include "updater/startup.h"

namespace tarvel::main {
namespace {

// Events waiting for the front end at most; the oldest go first.
constexpr size_t kEventQueue = 256;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The window's and the tray's settings.
constexpr char kAppName[] = "tarvel-sync-agent";
constexpr char kAppDescription[] = "tarvel sync agent";
constexpr char kWindowTitle[] = "Tarvel Sync Agent";
// Owned on the user's session bus by the agent with a window, for a second
// start to bring that window forward.
constexpr char kWindowBusName[] = "org.tarvel.SyncAgent";

// Lines for the user on standard output (the launch address, a sign-in
// address to open by hand); flushed at once, since it is often a pipe.
void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Opens the sign-in page in the user's browser. Without a desktop the
// browser may well not come up, so the address is also printed for the user
// to open wherever they like; the sign-in waits either way.
base::Status OpenSignInPage(const std::string& url) {
  base::Status opened = platform::OpenURL(url);
  if (!opened) {
    applog::Warn("open browser", {{"error", opened.error()}});
  }
  Say("tarvel-sync-agent: to sign in, open this address in a browser: " + url);
  return {};
}

// Every method of the four services, reachable as
// POST /api/call/<Service>/<Method>.
base::Result<shell::CallRegistry> BindAll(const std::vector<services::BoundService>& bound) {
  shell::CallRegistry calls;
  for (const services::BoundService& service : bound) {
    for (const services::BoundMethod& method : service.Methods) {
      TARVEL_RETURN_IF_ERROR(calls.Bind(
          service.Name, method.Name,
          [call = method.Call](const shell::Json& args, const base::Context& ctx)
              -> base::Result<shell::Json> { return call(nlohmann::json(args), ctx); },
          method.WaitsForUser));
    }
  }
  return calls;
}

// Desktop notifications about the events the front end receives, summaries
// falling due on a timer thread of their own.
class DesktopNotices {
 public:
  // Nothing (logged) when notifications cannot be set up at all.
  static std::unique_ptr<DesktopNotices> Start(std::shared_ptr<app::App> app) {
    base::Result<std::unique_ptr<shell::DesktopNotifications>> sink =
        shell::DesktopNotifications::Create();
    if (!sink) {
      applog::Info("desktop notifications off", {{"error", sink.error()}});
      return nullptr;
    }
    return std::unique_ptr<DesktopNotices>(new DesktopNotices(std::move(*sink), std::move(app)));
  }
  ~DesktopNotices() {
    timer_ctx_.cancel();
    timer_.join();
  }

  void Observe(const std::string& name, const nlohmann::ordered_json& data) {
    rules_.Observe(name, data);
  }

 private:
  DesktopNotices(std::unique_ptr<shell::DesktopNotifications> sink, std::shared_ptr<app::App> app)
      : sink_(std::move(sink)),
        rules_(*sink_, base::SystemClock(),
               [app](int64_t id) -> std::optional<std::string> {
                 base::Result<mapping::Mapping> m = app->Mappings()->Get(id);
                 return m ? std::optional<std::string>(m->Name) : std::nullopt;
               }),
        timer_ctx_(base::WithCancel(base::Context::Background())),
        timer_([this] { rules_.RunTimer(timer_ctx_.ctx); }) {}

  std::unique_ptr<shell::DesktopNotifications> sink_;
  notify::Notifications rules_;
  base::CancelableContext timer_ctx_;
  std::thread timer_;
};

// The desktop when there is one to show the window on: a display is named
// and headless mode is not asked for. A display that cannot be opened makes
// the agent run headless.
std::unique_ptr<shell::Desktop> OpenDesktopIfAny() {
  if (Env("TARVEL_SYNC_HEADLESS") == "1") return nullptr;
  if (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty()) return nullptr;
  base::Result<std::unique_ptr<shell::Desktop>> desktop = shell::OpenDesktop();
  if (!desktop) {
    applog::Warn("no desktop, running headless", {{"error", desktop.error()}});
    return nullptr;
  }
  return std::move(*desktop);
}

// Where the launch address and the tray's icons are written: the runtime
// directory when it is the user's own and private, else "" (the data
// directory then), so that nobody else can read or plant them.
std::string PrivateRuntimeDirOrNone() {
  base::Result<std::string> dir = platform::PrivateRuntimeDir();
  if (!dir) {
    applog::Warn("runtime directory not used", {{"error", dir.error()}});
    return "";
  }
  return *dir;
}

// The window on the bridge's launch address and the tray icon with its menu.
base::Status ShowDesktop(shell::Desktop& desktop, const shell::BridgeServer& ui,
                         const std::shared_ptr<app::App>& app, const std::string& data_dir) {
  const std::string runtime = PrivateRuntimeDirOrNone();
  TARVEL_RETURN_IF_ERROR(
      desktop.OpenWindow({.title = kWindowTitle,
                          .width = 760,
                          .height = 640,
                          .min_width = 720,
                          .min_height = 480,
                          .red = 248,
                          .green = 250,
                          .blue = 252,
                          .alpha = 255,
                          .url = ui.LaunchURL(),
                          .origin = fmt::format("http://127.0.0.1:{}", ui.port()),
                          .bus_name = kWindowBusName}));
  return desktop.AddTray(
      {.id = kAppName,
       .label = kAppDescription,
       .open_item = "Open tarvel Sync",
       .pause_item = "Pause All Sync",
       .quit_item = "Quit",
       // Acts on the engine of the moment; without a connection the item
       // only changes its own check mark.
       .pause_toggled =
           [app](bool checked) {
             std::shared_ptr<syncengine::Supervisor> supervisor = app->Supervisor();
             if (supervisor == nullptr) return;
             if (checked) {
               supervisor->PauseAll();
             } else {
               supervisor->ResumeAll();
             }
           },
       .icon_dir = (runtime.empty() ? data_dir : runtime + "/" + kAppName) + "/icons"});
}

// The part of the run that needs the lock: from the event bridge to the
// orderly end. Returns the exit status.
int RunLocked(const std::string& data_dir) {
  std::shared_ptr<eventBridge> bridge = newEventBridge(kEventQueue);
  base::Result<std::shared_ptr<app::App>> booted =
      app::Bootstrap(data_dir, secrets::NewKeyringStore(), bridge);
  if (!booted) {
    applog::Print("bootstrap: " + booted.error().Message());
    return 1;
  }
  std::shared_ptr<app::App> app = *booted;

  // Declared before everything that may call it (the folder dialog of the
  // bridge's request threads), so that it goes last.
  std::unique_ptr<shell::Desktop> desktop = OpenDesktopIfAny();
  const bool headless = desktop == nullptr;
  services::FolderDialog folder_dialog;
  if (desktop != nullptr) {
    folder_dialog = [d = desktop.get()](const base::Context& ctx,
                                        const services::FolderDialogOptions& options) {
      return d->ChooseFolder(
          ctx, {.title = options.Title, .can_create_folders = options.CanCreateDirectories});
    };
  }
  auto system = std::make_shared<services::SystemService>(app, headless);
  auto auth = std::make_shared<services::AuthService>(
      app, services::AuthService::Options{
               .Emit =
                   [bridge](std::string_view name, const nlohmann::ordered_json& payload) {
                     bridge->send(std::string(name), payload);
                   },
               .System = system,
               .openBrowser = &OpenSignInPage});
  auto mappings = std::make_shared<services::MappingService>(app, std::move(folder_dialog));
  auto sync = std::make_shared<services::SyncService>(app);
  bridge->SetAuth([auth] { return services::ToJson(auth->GetAuthState()); });

  base::Result<shell::CallRegistry> calls = BindAll({services::Bind(auth), services::Bind(mappings),
                                                     services::Bind(sync), services::Bind(system)});
  base::Result<std::unique_ptr<shell::BridgeServer>> server =
      calls ? shell::BridgeServer::Start(
                  {.calls = std::move(*calls),
                   .assets = shell::FrontEndAssets(),
                   .launch_file = shell::LaunchFilePath(PrivateRuntimeDirOrNone(), data_dir)})
            : base::Result<std::unique_ptr<shell::BridgeServer>>(base::Fail(calls.error()));
  if (!server) {
    applog::Print("ui bridge: " + server.error().Message());
    app->Shutdown();
    return 1;
  }
  shell::BridgeServer& ui = **server;
  // Only with a window: headless, nobody is at the desktop to see them.
  std::unique_ptr<DesktopNotices> notices = headless ? nullptr : DesktopNotices::Start(app);
  if (base::Status pumping =
          bridge->pump([&ui, notices = notices.get(), desktop = desktop.get()](
                           const std::string& name, const nlohmann::ordered_json& data) {
            ui.Emit(name, data);
            if (notices != nullptr) notices->Observe(name, data);
            // The tray's pause item follows a pause changed in the window.
            if (desktop != nullptr && name == kEventPausedAllChanged) {
              desktop->SetPauseChecked(data.value("pausedAll", false));
            }
          });
      !pumping) {
    applog::Print("event pump: " + pumping.error().Message());
    ui.Stop();
    app->Shutdown();
    return 1;
  }
  applog::Info("ui bridge: serving", {{"address", ui.Address()}});
  if (headless) {
    Say("tarvel-sync-agent: open " + ui.LaunchURL() + " in a browser");
  } else if (base::Status shown = ShowDesktop(*desktop, ui, app, data_dir); !shown) {
    applog::Error("desktop", {{"error", shown.error()}});
  }

  std::thread engine([app] {
    if (base::Status started = app->StartEngine(); !started) {
      applog::Error("start sync engine", {{"error", started.error()}});
    }
  });

  base::Status ran;
  if (headless) {
    const int signal = platform::WaitForTermination();
    applog::Info("quit", {{"signal", int64_t{signal}}});
  } else {
    // A signal quits the loop like the tray's "Quit" does.
    platform::TerminationWatch signals([&desktop](int signal) {
      applog::Info("quit", {{"signal", int64_t{signal}}});
      desktop->Quit();
    });
    ran = desktop->Run();
    applog::Info("desktop loop ended");
  }
  // No more calls from pages, then no sign-in left waiting, then the engine
  // and the database; events still queued are dropped.
  ui.Stop();
  bridge->SetAuth({});
  auth.reset();
  // Stops the engine first, which ends a start still waiting for a locked
  // database.
  app->Shutdown();
  engine.join();
  bridge->Stop();
  notices.reset();  // after the pump, its last user
  if (!ran) {
    applog::Print(ran.error().Message());
    return 1;
  }
  applog::Info("shutdown complete");
  return 0;
}

// A second start: the running agent's window comes forward, since on a
// desktop without a tray nothing else could show it again. Where there is no
// window to bring (this start or the running one headless), the user learns
// where the running agent's address is written.
void BringRunningWindowForward(const std::string& data_dir) {
  const bool headless = Env("TARVEL_SYNC_HEADLESS") == "1" ||
                        (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty());
  if (!headless) {
    // The launcher's startup notification id goes with the request: the
    // window manager then raises the window for the user who asked, and the
    // launch's busy cursor ends when it shows.
    const std::string startup_id = !Env("XDG_ACTIVATION_TOKEN").empty()
                                       ? Env("XDG_ACTIVATION_TOKEN")
                                       : Env("DESKTOP_STARTUP_ID");
    base::Status shown = shell::AskWindowToShow(kWindowBusName, startup_id);
    if (shown) {
      applog::Info("asked the running instance to show its window");
      return;
    }
    applog::Info("the running instance shows no window", {{"error", shown.error()}});
  }
  Say("tarvel-sync-agent: already running; its address is in " +
      shell::LaunchFilePath(PrivateRuntimeDirOrNone(), data_dir));
}

}  // namespace

int RunAgent() {
  // Before any thread exists: the agent's own threads inherit the blocked
  // signals, and whichever thread the kernel hands one to, it quits the
  // agent in order rather than ending the process where it stands.
  if (base::Status held = platform::HoldTerminationSignals(); !held) {
    std::fprintf(stderr, "%s\n", held.error().Message().c_str());
    return 1;
  }

  base::Result<std::string> data_dir = platform::DataDir();
  if (!data_dir) {
    std::fprintf(stderr, "data directory: %s\n", data_dir.error().Message().c_str());
    return 1;
  }
  std::optional<applog::Closer> log;
  if (base::Result<applog::Closer> opened = applog::Setup(*data_dir); opened) {
    log.emplace(std::move(*opened));
  } else {
    std::fprintf(stderr, "file logging unavailable: %s\n", opened.error().Message().c_str());
  }

  singleinstance::Lock lock = Env("TARVEL_SYNC_RELAUNCH").empty()
                                  ? singleinstance::Acquire()
                                  : singleinstance::AcquireWithRetry();
  if (!lock.acquired) {
    applog::Info("another instance is already running");
    BringRunningWindowForward(*data_dir);
    return 0;
  }
  // An update runs before anything else is opened, the database included.
  const updater::Config update_config{.ManifestURL = kManifestURL,
                                      .CurrentVersion = std::string(base::kAppVersion),
                                      .DataDir = *data_dir};
  if (std::optional<updater::Manifest> update =
          updater::CheckAtStartup(base::Context::Background(), update_config)) {
    runUpdate(update_config, *update, OpenDesktopIfAny());
    return 0;
  }
  updater::CleanDownloads(update_config);

  const int status = RunLocked(*data_dir);
  lock.release();
  return status;
}

}  // namespace tarvel::main
