/*
 * Starts and stops the development server. Start checks the host and base path, prepares data_dir
 * with its files and tmp subdirectories, loads or seeds the state, configures httplib and
 * registers the four route groups. It then runs the accept loop on a listener thread, and a
 * flusher thread that writes state.json about once a second while the state is dirty. Stop wakes
 * delayed handlers, ends the accept loop and its connections, joins both threads and flushes a
 * last time. The remaining Server methods forward to the Service's State or FaultInjector.
 */
#include "devserver/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "devserver/http_util.h"
#include "devserver/routes.h"
#include "devserver/service.h"

namespace tarvel::devserver {

namespace {

constexpr auto kFlushInterval = std::chrono::seconds(1);

// create_directories reports no error for a directory that already exists, so reuse of a data_dir
// succeeds; the chmod result is not checked.
base::Status MakeDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Empty means no route prefix; otherwise it must start with '/' and not end with '/', e.g.
// "/v1/api" passes and "/api/" fails. Only letters, digits and "/-_." are allowed because
// Service::RoutePattern escapes only '.' and '-' when it turns the prefix into a regex.
bool ValidBasePath(const std::string& p) {
  if (p.empty()) return true;
  if (p.front() != '/' || p.back() == '/') return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' ||
           c == '.';
  });
}

// Shuts down every accepted connection of the listener on `port`, so that
// worker threads parked on idle keep-alive connections return at once.
void ShutdownConnections(int port) {
  std::error_code ec;
  // Walks every open descriptor of the process: non-sockets fail getsockname and the listening
  // socket has no peer, so only connected sockets on this port are shut down.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    int local_port = local.ss_family == AF_INET
                         ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                         : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    if (local_port != port) continue;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

struct Server::Impl {
  Impl(const Config& config, base::Clock& clock) : service(config, clock) {}

  // Waits up to kFlushInterval or until Stop sets flush_stop, and releases flush_mu around Flush
  // so that Stop never waits on a disk write to set the flag.
  void FlushLoop() {
    std::unique_lock lock(flush_mu);
    while (!flush_stop) {
      flush_cv.wait_for(lock, kFlushInterval, [&] { return flush_stop; });
      lock.unlock();
      Flush();
      lock.lock();
    }
  }

  // Writes to state.json.tmp and renames it over state.json, so the file on disk is always either
  // the old or the new complete state, never half written.
  void Flush() {
    if (!service.config().persist) return;
    auto [json, dirty] = service.state().SerializeIfDirty();
    if (!dirty) return;
    std::filesystem::path file = service.config().data_dir / "state.json";
    std::filesystem::path tmp = service.config().data_dir / "state.json.tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << json.dump(1);
      if (!out) return;  // tried again after the next change
    }
    ::chmod(tmp.c_str(), 0600);
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
  }

  Service service;
  httplib::Server http;
  int port = 0;
  std::string base_url;
  std::thread listener;
  // Set by the listener thread once listen_after_bind returns; Start polls it to notice an accept
  // loop that ended before it ran.
  std::atomic<bool> listen_returned{false};
  std::thread flusher;
  std::mutex flush_mu;  // guards flush_stop
  std::condition_variable flush_cv;
  bool flush_stop = false;
  std::mutex stop_mu;  // serialises Stop
  bool stopped = false;
};

base::Result<std::unique_ptr<Server>> Server::Start(Config config) {
  std::string host = config.host == "localhost" ? "127.0.0.1" : config.host;
  in_addr addr4{};
  in6_addr addr6{};
  bool is_ip = inet_pton(AF_INET, host.c_str(), &addr4) == 1 ||
               inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
  if (!is_ip || !IsLoopbackHost(host.find(':') != std::string::npos ? "[" + host + "]" : host)) {
    return base::Fail(
        fmt::format("devserver: refusing to listen on {}: loopback only", config.host));
  }
  config.host = host;
  if (config.data_dir.empty()) return base::Fail("devserver: data_dir is required");
  if (!ValidBasePath(config.base_path)) {
    return base::Fail(fmt::format("devserver: invalid base_path {}", config.base_path));
  }
  TARVEL_RETURN_IF_ERROR(MakeDir(config.data_dir), "devserver");
  TARVEL_RETURN_IF_ERROR(MakeDir(config.data_dir / "files"), "devserver");
  std::error_code ec;
  // Errors are ignored here; MakeDir below fails if tmp cannot be recreated.
  std::filesystem::remove_all(config.data_dir / "tmp", ec);  // partial uploads of a past run
  TARVEL_RETURN_IF_ERROR(MakeDir(config.data_dir / "tmp"), "devserver");

  // Writes to a connection the client closed must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  base::Clock& clock = config.clock != nullptr ? *config.clock : base::SystemClock();
  auto impl = std::make_unique<Impl>(config, clock);
  // With persist off no state file path is passed, and Flush never writes one.
  TARVEL_RETURN_IF_ERROR(
      impl->service.state().LoadOrSeed(config.persist ? config.data_dir / "state.json" : ""),
      "devserver");

  httplib::Server& http = impl->http;
  // A configured thread count below 2 is raised to 2.
  size_t threads = static_cast<size_t>(std::max(2, config.threads));
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_keep_alive_max_count(1000);
  // Small answers must not wait for the client's delayed ACK (Nagle).
  http.set_tcp_nodelay(true);
  http.set_keep_alive_timeout(config.keep_alive_timeout.count());
  http.set_read_timeout(config.read_timeout.count());
  // The write timeout reuses the read timeout.
  http.set_write_timeout(config.read_timeout.count());
  // Bodies httplib itself refuses (and unknown routes) still answer in the
  // API's error format; faults that ask for an empty body keep it.
  http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body written by a handler, or a fault that wants an empty body, is left as it is.
    // Otherwise 404 gets ERR_NOT_FOUND, e.g. 413 gets ERR_INVALID_INPUT and 503 gets ERR_INTERNAL.
    if (!res.body.empty() || res.has_header("X-Devserver-Fault")) return;
    const char* code = res.status == 404  ? kErrNotFound
                       : res.status < 500 ? kErrInvalidInput
                                          : kErrInternal;
    WriteError(res, res.status, code,
               fmt::format("{} {}: status {}", req.method, req.path, res.status));
  });

  Service& svc = impl->service;
  RegisterOAuthRoutes(svc, http);
  RegisterApiRoutes(svc, http);
  RegisterUploadRoute(svc, http);
  RegisterAdminRoutes(svc, http);

  // Port 0 lets the system pick a port, which bind_to_any_port returns (or a negative value on
  // failure); a fixed port's bool result is mapped to that port or -1.
  int port = config.port == 0 ? http.bind_to_any_port(config.host)
                              : (http.bind_to_port(config.host, config.port) ? config.port : -1);
  if (port <= 0) {
    return base::Fail(fmt::format("devserver: cannot listen on {}:{}", config.host, config.port));
  }
  impl->port = port;
  // The service needs the bound port for the Origin fallback and to find connection sockets.
  svc.set_port(port);
  bool v6 = config.host.find(':') != std::string::npos;
  impl->base_url = fmt::format("http://{}:{}{}", v6 ? "[" + config.host + "]" : config.host, port,
                               config.base_path);
  // The threads keep a raw pointer; this is valid because Stop, also run by the destructor, joins
  // both threads before Impl is destroyed, and the failure path below joins the listener before
  // impl goes out of scope.
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] {
    raw->http.listen_after_bind();
    raw->listen_returned = true;
  });
  // stop() only acts on a running accept loop, so Start returns once it runs.
  while (!raw->http.is_running()) {
    if (raw->listen_returned) {
      raw->listener.join();
      return base::Fail("devserver: the accept loop ended at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flusher starts only once serving has begun, so a failed Start leaves no flusher to join.
  impl->flusher = std::thread([raw] { raw->FlushLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

// The order matters: RequestStop ends fault delays, http.stop ends the accept loop,
// ShutdownConnections wakes workers parked on keep-alive connections so the listener join does not
// wait for their timeouts, and the final Flush runs after all threads are joined so it sees the
// last handler's changes.
void Server::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  // A second call, e.g. from the destructor after an explicit Stop, returns here.
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->service.RequestStop();
  impl_->http.stop();
  ShutdownConnections(impl_->port);
  impl_->listener.join();
  {
    std::lock_guard flush_lock(impl_->flush_mu);
    impl_->flush_stop = true;
  }
  impl_->flush_cv.notify_all();
  impl_->flusher.join();
  impl_->Flush();
}

int Server::port() const { return impl_->port; }
std::string Server::BaseURL() const { return impl_->base_url; }
const std::filesystem::path& Server::data_dir() const { return impl_->service.config().data_dir; }

int64_t Server::AddFault(FaultRule rule) { return impl_->service.faults().Add(std::move(rule)); }
bool Server::RemoveFault(int64_t id) { return impl_->service.faults().Remove(id); }
void Server::ClearFaults() { impl_->service.faults().Clear(); }
std::vector<FaultEntry> Server::Faults() const { return impl_->service.faults().List(); }
void Server::ReseedFaults(uint64_t seed) { impl_->service.faults().Reseed(seed); }

Settings Server::GetSettings() const { return impl_->service.state().GetSettings(); }
void Server::SetSettings(const Settings& settings) { impl_->service.state().SetSettings(settings); }
// Copies the current settings, changes one field and writes the whole set back.
void Server::SetAuthorizeMode(AuthorizeMode mode) {
  Settings s = GetSettings();
  s.authorize_mode = mode;
  SetSettings(s);
}
void Server::SetAccessTokenLifetime(std::chrono::seconds lifetime) {
  Settings s = GetSettings();
  s.access_token_lifetime = lifetime;
  SetSettings(s);
}

TokenSet Server::MintTokens(const std::string& device_id, const std::string& scope) {
  return impl_->service.state().MintTokens(device_id, scope);
}
void Server::ExpireAccessTokens() { impl_->service.state().ExpireAccessTokens(); }
void Server::RevokeAllGrants() { impl_->service.state().RevokeAllGrants(); }

bool Server::RevokeDevice(const std::string& device_id) {
  return impl_->service.state().RevokeDevice(device_id);
}
bool Server::SetMappingEnabled(int64_t mapping_id, bool enabled) {
  // The State call returns an optional; only whether it holds a value is reported.
  return impl_->service.state().SetMappingEnabled(std::nullopt, mapping_id, enabled).has_value();
}
bool Server::DeleteMapping(int64_t mapping_id) {
  return impl_->service.state().DeleteMapping(std::nullopt, mapping_id).has_value();
}
std::optional<Folder> Server::AddFolder(Folder folder) {
  auto result = impl_->service.state().AddFolder(std::move(folder));
  if (!result) return std::nullopt;
  return *result;
}
bool Server::DeleteFolder(int64_t folder_id) {
  return impl_->service.state().DeleteFolder(folder_id);
}

Snapshot Server::State() const { return impl_->service.state().Snap(); }
// done is checked once before the deadline, so a zero timeout still evaluates it once; each try
// takes a fresh snapshot, 5 ms apart.
bool Server::WaitFor(const std::function<bool(const Snapshot&)>& done,
                     std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done(State())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<RequestLogEntry> Server::Requests() const {
  return impl_->service.state().RecentRequests();
}
void Server::ResetCounters() { impl_->service.state().ResetCounters(); }
// The path is built from the id alone; whether the file exists is not checked.
std::filesystem::path Server::FilePath(int64_t file_id) const {
  return impl_->service.config().data_dir / "files" / std::to_string(file_id);
}

}  // namespace tarvel::devserver
