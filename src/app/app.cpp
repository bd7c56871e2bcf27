/*
 * Keeps the App's sign-in state and current connection, all guarded by mu_. Readers copy conn_
 * under the lock and then work on the copy. install and detach swap conn_ under the lock and stop
 * the replaced engine only after releasing it. Shutdown sets stopped_ once, then stops the engine,
 * cancels the base context and closes the database; after that, StartEngine succeeds without
 * starting anything.
 */
#include "app/app.h"

#include <filesystem>

#include "applog/applog.h"

namespace tarvel::app {

// std::filesystem::path joins with the platform separator; on POSIX a data_dir of "/srv/tarvel"
// gives "/srv/tarvel/agent.db".
std::string DBPath(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "agent.db").string();
}

// The repositories dereference clock_ and share db_. Members are initialized in their declaration
// order in app.h, not in the order of this list, so clock_ and db_ must stay declared before them.
App::App(std::string data_dir, std::shared_ptr<storage::Database> db,
         std::shared_ptr<storage::AppState> app_state, std::string device_id,
         std::shared_ptr<secrets::Store> store, std::shared_ptr<syncengine::Notifier> notify,
         const Options& options)
    : dataDir_(std::move(data_dir)),
      clock_(options.Clock != nullptr ? options.Clock : &base::SystemClock()),
      startupTimeout_(options.StartupTimeout),
      db_(std::move(db)),
      appState_(std::move(app_state)),
      mappings_(std::make_shared<mapping::Repository>(db_, *clock_)),
      manifest_(std::make_shared<manifest::Repository>(db_, *clock_)),
      jobs_(std::make_shared<queue::Repository>(db_, *clock_)),
      deviceID_(std::move(device_id)),
      hc_(options.HC ? options.HC : base::HttpClient::Create()),
      secrets_(std::move(store)),
      notify_(std::move(notify)) {
  // Replaces the Background placeholder with a cancellable child context; cancelBase_ is what
  // Shutdown calls to end it.
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  baseCtx_ = scope.ctx;
  cancelBase_ = scope.cancel;
}

// stopped_ makes this a no-op after an explicit Shutdown. It still closes the database of an App
// that Bootstrap drops on an error.
App::~App() { Shutdown(); }

base::Status App::StartEngine() {
  std::shared_ptr<const Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    conn = conn_;
  }
  if (!conn) return {};
  // Start runs outside mu_ on a held copy, so the Supervisor stays alive even if conn_ is swapped
  // in the meantime.
  return conn->Supervisor->Start(baseCtx_);
}

void App::Shutdown() {
  std::shared_ptr<const Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    conn = conn_;  // stays installed: the state does not change at shutdown
  }
  // The engine stops before the context is cancelled and the database closed, so its tasks are not
  // left working on a closed database.
  if (conn) conn->Supervisor->Stop();
  cancelBase_();
  // A failed close is only logged; Shutdown has no way to report it.
  if (base::Status closed = db_->Close(); !closed) {
    applog::Warn("shutdown: close database", {{"error", closed.error()}});
  }
}

// The override never touches detail_. Once the engine clears its flag, the stored pair, such as
// ("logged_in", ""), shows again.
std::pair<std::string, std::string> App::AuthStatus() const {
  std::lock_guard lock(mu_);
  // The engine's flag is an atomic read, no engine lock.
  if (state_ == kStateLoggedIn && conn_ && conn_->Supervisor->AuthRequired()) {
    return {kStateAuthRequired, "the server rejected the saved credentials"};
  }
  return {state_, detail_};
}

std::string App::ServerURL() const {
  std::lock_guard lock(mu_);
  return serverURL_;
}

std::shared_ptr<remoteapi::Client> App::API() const {
  std::shared_ptr<const Connection> conn = connection();
  return conn ? conn->API : nullptr;
}

std::shared_ptr<syncengine::Supervisor> App::Supervisor() const {
  std::shared_ptr<const Connection> conn = connection();
  return conn ? conn->Supervisor : nullptr;
}

std::shared_ptr<auth::Session> App::Session() const {
  std::shared_ptr<const Connection> conn = connection();
  return conn ? conn->Session : nullptr;
}

void App::SetAuthDetail(std::string detail) {
  std::lock_guard lock(mu_);
  detail_ = std::move(detail);
}

void App::SetPendingServerURL(std::string server_url) {
  std::lock_guard lock(mu_);
  // While connected, serverURL_ mirrors the connection that install set, so a pending URL is
  // dropped.
  if (!conn_) serverURL_ = std::move(server_url);
}

void App::install(std::shared_ptr<const Connection> conn, std::string state, std::string detail) {
  std::shared_ptr<const Connection> replaced;
  {
    std::lock_guard lock(mu_);
    // conn must not be null; its URL is read before conn is moved into conn_.
    serverURL_ = conn->ServerURL;
    replaced = std::exchange(conn_, std::move(conn));
    state_ = std::move(state);
    detail_ = std::move(detail);
  }
  // Only a sign-in running at the same time as this one leaves a connection
  // here; its engine must not outlive it.
  if (replaced) replaced->Supervisor->Stop();
}

std::shared_ptr<const Connection> App::detach() {
  std::shared_ptr<const Connection> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(conn_, nullptr);
    // serverURL_ is left as it is, which keeps the last server in ServerURL after a sign-out.
    state_ = kStateLoggedOut;
    detail_.clear();
  }
  if (taken) taken->Supervisor->Stop();
  return taken;
}

void App::setState(std::string state, std::string detail) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  detail_ = std::move(detail);
}

std::shared_ptr<const Connection> App::connection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

}  // namespace tarvel::app
