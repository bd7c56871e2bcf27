#ifndef TARVEL_APP_APP_H_
#define TARVEL_APP_APP_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/connection.h"
#include "auth/discovery.h"
#include "auth/session.h"
#include "auth/tokenclient.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "manifest/repository.h"
#include "mapping/repository.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "secrets/store.h"
#include "storage/appstate.h"
#include "storage/database.h"
#include "syncengine/notifier.h"
#include "syncengine/supervisor.h"

namespace tarvel::app {

// The stored sign-in states. The sign-in service shows a fourth one,
// "logging_in", on top of these while a browser sign-in runs.
inline constexpr char kStateLoggedOut[] = "logged_out";
inline constexpr char kStateLoggedIn[] = "logged_in";
inline constexpr char kStateAuthRequired[] = "auth_required";

// Discovery and session restore at start-up share one deadline this long.
inline constexpr base::Duration kStartupTimeout = std::chrono::seconds(20);

// What tests replace; every default is what the agent runs with.
struct Options {
  std::shared_ptr<base::HttpClient> HC;  // a new client when null
  base::Clock* Clock = nullptr;          // the system clock when null; must outlive the App
  base::Duration StartupTimeout = kStartupTimeout;
};

// "<data_dir>/agent.db".
std::string DBPath(const std::string& data_dir);

class App;

// Opens and migrates the database in `data_dir`, makes the device id on the
// first start, and restores the saved sign-in. Fails only for the database,
// the device id and an unreadable saved server; a server that cannot be
// reached or rejects the saved session becomes a sign-in state instead.
// `notify` may be null (nothing is reported then).
base::Result<std::shared_ptr<App>> Bootstrap(const std::string& data_dir,
                                             std::shared_ptr<secrets::Store> store,
                                             std::shared_ptr<syncengine::Notifier> notify,
                                             Options options = {});

// The agent's state between the desktop shell and the engine: the database
// and its repositories, the device identity, the shared HTTP client, the
// secret store, the sign-in state and the current server connection. A
// connection is present exactly while the stored state is "logged_in".
//
// Safe for concurrent use. mu_ is held only briefly: never while an engine
// stops (its tasks may ask for AuthStatus through the notifier) and never
// across a network or database call.
class App {
 public:
  // Shuts down if that has not happened yet.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the agent to a server after the browser sign-in exchanged its
  // code: stores the refresh token, installs the new connection, registers
  // this device and saves the server. Any current connection is detached
  // first. On an error the agent is signed out with no refresh token
  // stored. The engine is not started here (StartEngine).
  base::Status SignIn(const base::Context& ctx, const std::string& server_url,
                      const auth::Endpoints& endpoints, const auth::TokenSet& tokens,
                      std::string_view device_name, std::string_view platform,
                      std::string_view app_version);
  // Detaches the connection, revokes the stored refresh token where the
  // server can (a failure is only logged) and forgets the session. The saved
  // server stays and so does ServerURL. Only clearing the session can fail.
  base::Status SignOut(const base::Context& ctx);
  // Starts the current connection's engine; does nothing without a
  // connection or after Shutdown.
  base::Status StartEngine();
  // Stops the engine, cancels every start-up request and closes the
  // database. Idempotent; the state stays as it was.
  void Shutdown();

  // (state, detail) as the user sees them: "auth_required" with "the server
  // rejected the saved credentials" while signed in and the engine finds
  // the sign-in refused, the stored pair otherwise.
  std::pair<std::string, std::string> AuthStatus() const;
  // The server shown to the user; the last one stays after a sign-out.
  std::string ServerURL() const;
  // Of the current connection; null without one.
  std::shared_ptr<remoteapi::Client> API() const;
  std::shared_ptr<syncengine::Supervisor> Supervisor() const;
  std::shared_ptr<auth::Session> Session() const;
  // Replaces the detail only (a failed sign-in's message).
  void SetAuthDetail(std::string detail);
  // The server of a sign-in in progress; ignored while a connection exists.
  void SetPendingServerURL(std::string server_url);

  // Set once by Bootstrap.
  const std::shared_ptr<storage::Database>& DB() const { return db_; }
  const std::shared_ptr<storage::AppState>& State() const { return appState_; }
  const std::shared_ptr<mapping::Repository>& Mappings() const { return mappings_; }
  const std::shared_ptr<manifest::Repository>& Manifest() const { return manifest_; }
  const std::shared_ptr<queue::Repository>& Jobs() const { return jobs_; }
  const std::string& DeviceID() const { return deviceID_; }
  // Shared by discovery, the token client, the API client and the sign-in
  // service; it has no overall timeout, every request brings its deadline.
  const std::shared_ptr<base::HttpClient>& HC() const { return hc_; }

 private:
  friend base::Result<std::shared_ptr<App>> Bootstrap(const std::string& data_dir,
                                                      std::shared_ptr<secrets::Store> store,
                                                      std::shared_ptr<syncengine::Notifier> notify,
                                                      Options options);

  App(std::string data_dir, std::shared_ptr<storage::Database> db,
      std::shared_ptr<storage::AppState> app_state, std::string device_id,
      std::shared_ptr<secrets::Store> store, std::shared_ptr<syncengine::Notifier> notify,
      const Options& options);

  // Start-up steps after the saved server was read: discovery (or the saved
  // endpoints), then the session restore, ending in a sign-in state.
  void restoreSignIn(const std::string& server_url);

  // Builds a connection without touching the network or the database.
  std::shared_ptr<const Connection> newConnection(const std::string& server_url,
                                                  const auth::Endpoints& endpoints) const;
  void install(std::shared_ptr<const Connection> conn, std::string state, std::string detail);
  // Takes the connection out ("logged_out") and stops its engine.
  std::shared_ptr<const Connection> detach();
  void rollbackSignIn(const std::shared_ptr<const Connection>& conn);
  void setState(std::string state, std::string detail);
  base::Status saveEndpoints(const auth::Endpoints& endpoints);
  // The saved endpoints when they still pass validation for `server_url`.
  std::optional<auth::Endpoints> loadEndpoints(const std::string& server_url) const;
  std::shared_ptr<const Connection> connection() const;

  const std::string dataDir_;
  base::Clock* const clock_;
  const base::Duration startupTimeout_;
  const std::shared_ptr<storage::Database> db_;
  const std::shared_ptr<storage::AppState> appState_;
  const std::shared_ptr<mapping::Repository> mappings_;
  const std::shared_ptr<manifest::Repository> manifest_;
  const std::shared_ptr<queue::Repository> jobs_;
  const std::string deviceID_;
  const std::shared_ptr<base::HttpClient> hc_;
  const std::shared_ptr<secrets::Store> secrets_;
  const std::shared_ptr<syncengine::Notifier> notify_;
  // Parent of the engine's context and of the start-up requests; set in the
  // constructor, cancelled by Shutdown.
  base::Context baseCtx_ = base::Context::Background();
  base::CancelFunc cancelBase_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::string serverURL_;
  std::string state_ = kStateLoggedOut;
  std::string detail_;
  std::shared_ptr<const Connection> conn_;
  bool stopped_ = false;
};

}  // namespace tarvel::app

#endif  // TARVEL_APP_APP_H_
