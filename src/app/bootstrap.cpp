/*
 * Creates an App. First it opens and migrates the database and reads or makes the device id,
 * retrying while another program locks the file. Then it constructs the App and, when a server was
 * saved, restores the sign-in. restoreSignIn gets endpoints from discovery, or from the saved copy
 * when discovery fails, then asks a new connection's session to restore. The outcome decides
 * between installing that connection and only setting "auth_required". Discovery and restore share
 * one timeout context under the App's base context, so Shutdown cancels them too.
 */
#include "app/app.h"
#include "applog/applog.h"
#include "base/ulid.h"
#include "storage/locked_retry.h"
#include "storage/migrate.h"

namespace tarvel::app {
namespace {

// This installation's device id: made once, on the first start, and read
// back on every later one.
base::Result<std::string> loadOrCreateDeviceID(storage::AppState& state, base::Clock& clock) {
  // A missing key (kErrNoValue) and an empty saved value both lead to a new id; any other read
  // error fails start-up.
  base::Result<std::string> saved = state.Get(storage::kKeyDeviceID);
  if (saved && !saved->empty()) return *saved;
  if (!saved && !base::Is(saved.error(), storage::kErrNoValue)) {
    return base::Fail(base::Wrap(saved.error(), "read device id"));
  }
  // The id's time part comes from the given clock, so a test clock decides it.
  std::string id = base::UlidGenerator().Next(clock.Now());
  TARVEL_RETURN_IF_ERROR(state.Set(storage::kKeyDeviceID, id), "save device id");
  return id;
}

}  // namespace

base::Result<std::shared_ptr<App>> Bootstrap(const std::string& data_dir,
                                             std::shared_ptr<secrets::Store> store,
                                             std::shared_ptr<syncengine::Notifier> notify,
                                             Options options) {
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::SystemClock();
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<storage::AppState> app_state;
  std::string device_id;
  // Another program may hold the database for a while (a backup, a
  // viewer); the start waits for it rather than give up at once.
  TARVEL_RETURN_IF_ERROR(storage::RetryWhileLocked(
      clock, base::Context::Background(),
      [&]() -> base::Status {
        // An open that succeeded is kept across retries; a later attempt reuses it and only redoes
        // the migration, the AppState and the device id.
        if (db == nullptr) {
          TARVEL_ASSIGN_OR_RETURN(db, storage::Open(DBPath(data_dir)));
        }
        TARVEL_RETURN_IF_ERROR(storage::Migrate(*db));
        app_state = std::make_shared<storage::AppState>(db, clock);
        TARVEL_ASSIGN_OR_RETURN(device_id, loadOrCreateDeviceID(*app_state, clock));
        return {};
      },
      [](const base::Error& err) {
        applog::Warn("bootstrap: local database is locked by another program; retrying",
                     {{"error", err}});
      }));

  // The constructor is private and Bootstrap is its friend, hence the plain new.
  std::shared_ptr<App> app(new App(data_dir, std::move(db), std::move(app_state),
                                   std::move(device_id), std::move(store), std::move(notify),
                                   options));
  base::Result<std::string> server_url = app->appState_->Get(storage::kKeyServerURL);
  if (!server_url) {
    if (base::Is(server_url.error(), storage::kErrNoValue)) return app;  // nobody signed in yet
    // Dropping the App cancels its context and closes the database.
    return base::Fail(base::Wrap(server_url.error(), "read saved server"));
  }
  app->restoreSignIn(*server_url);
  return app;
}

void App::restoreSignIn(const std::string& server_url) {
  // No connection exists yet, so this sets serverURL_; ServerURL shows the saved server whatever
  // the outcome.
  SetPendingServerURL(server_url);
  // One deadline covers discovery and restore together; as a child of baseCtx_, it also ends on
  // Shutdown.
  base::CancelableContext scope = base::WithTimeout(baseCtx_, startupTimeout_);

  std::optional<auth::Endpoints> endpoints;
  if (base::Result<auth::Endpoints> found = auth::Discover(scope.ctx, *hc_, server_url); found) {
    endpoints = *found;
    // A failure to save fresh endpoints only warns; the discovered ones are still used.
    if (base::Status saved = saveEndpoints(*found); !saved) {
      applog::Warn("bootstrap: persist endpoints", {{"error", saved.error()}});
    }
  } else {
    applog::Warn("bootstrap: discovery failed", {{"server", server_url}, {"error", found.error()}});
    // Gives nothing when the saved endpoints are missing or do not validate for this server; that
    // leads to "cannot reach <server>".
    endpoints = loadEndpoints(server_url);
  }
  if (!endpoints) {
    setState(kStateAuthRequired, "cannot reach " + server_url);
    // scope is cancelled on each exit so its timeout context ends with this method.
    scope.cancel();
    return;
  }

  std::shared_ptr<const Connection> conn = newConnection(server_url, *endpoints);
  base::Status restored = conn->Session->Restore(scope.ctx);
  scope.cancel();
  if (restored) {
    install(std::move(conn), kStateLoggedIn, "");
  } else if (base::Is(restored.error(), auth::kErrLoginRequired)) {
    setState(kStateAuthRequired, "the saved session has expired");
    applog::Warn("bootstrap: session rejected", {{"error", restored.error()}});
  } else {
    // The session tries again on its first use.
    install(std::move(conn), kStateLoggedIn, "could not reach the server at startup");
    applog::Warn("bootstrap: session restore deferred", {{"error", restored.error()}});
  }
}

}  // namespace tarvel::app
