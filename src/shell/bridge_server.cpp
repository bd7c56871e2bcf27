/*
 * Serves the front end and its API on a loopback port. BridgeServer::Start builds a shared Bridge
 * holding the bound calls, the asset handler, the sessions and an event hub, and hands
 * base::LoopbackServer two callbacks over it. For each request the server first runs Admit on the
 * head alone, then Handle, which dispatches to Launch, Events, Call or Asset. The Bridge is held
 * through shared pointers from the server's callbacks, from Impl and from each open event stream.
 * Stop closes the hub before it stops the server and removes the launch file last.
 */
#include "shell/bridge_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <mutex>
#include <regex>

#include "applog/applog.h"
#include "base/html.h"
#include "base/http_client.h"
#include "base/loopback_server.h"
#include "shell/event_hub.h"
#include "shell/launch_file.h"
#include "shell/request_checks.h"
#include "shell/sessions.h"

namespace tarvel::shell {
namespace {

using namespace std::chrono_literals;
using base::ServerRequest;
using base::ServerResponse;

// This is 1048576 bytes, the "1 MiB" named in the 413 answer.
constexpr size_t kMaxBody = 1 << 20;
// This deadline applies only to calls that do not wait for the user.
constexpr auto kCallTimeout = 30s;
constexpr auto kKeepAliveComment = 15s;
constexpr size_t kStreamBuffer = 256;
// Each event stream holds a handler thread for as long as its page is open,
// so the cap has room for the streams and for calls besides.
constexpr size_t kMaxStreams = 16;
// That gives 16 + 32 = 48 handler threads in all.
constexpr size_t kMaxHandlers = kMaxStreams + 32;
constexpr char kSessionHeader[] = "X-Tarvel-Session";
constexpr char kEventsPath[] = "/api/events";
// No 'unsafe-inline' is granted, so inline script and style are blocked. Images may also come from
// data: URLs, and no page may frame this one.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

const std::regex& CallPath() {
  // regex_match must cover the whole path, and each segment needs at least one non-slash
  // character. "/api/call/A/B" matches, while "/api/call/A/" and "/api/call/A/B/C" do not, and
  // Admit answers them with 404.
  static const std::regex re(R"(/api/call/([^/]+)/([^/]+))");
  return re;
}

bool IsApi(const ServerRequest& req) { return req.path.starts_with("/api/"); }

// The token only has to be present here; Admit checks its value.
bool IsLaunch(const ServerRequest& req) {
  return req.method == "GET" && req.path == "/" && req.HasQuery("token");
}

// API paths get {"error": message} as JSON; every other path gets the message as plain text with a
// newline.
ServerResponse ErrorAnswer(const ServerRequest& req, int status, std::string_view message) {
  ServerResponse res{.status = status};
  if (IsApi(req)) {
    res.body = JsonText(Json{{"error", message}});
    res.SetHeader("Content-Type", "application/json");
  } else {
    res.body = fmt::format("{}\n", message);
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  }
  return res;
}

// Refusals are logged as warnings, while plain routing answers such as 404 and 405 go through
// ErrorAnswer unlogged.
ServerResponse Refuse(const ServerRequest& req, int status, std::string_view reason) {
  // The path only: the query may hold the launch token.
  applog::Warn(
      "shell: request refused",
      {{"status", status}, {"reason", reason}, {"method", req.method}, {"path", req.path}});
  return ErrorAnswer(req, status, reason);
}

// The search runs on a lowercased copy, so "<HEAD>" is found, and positions in the copy match the
// original. The character after "<head" must be '>' or whitespace. In "<header><head>" the hit at
// 0 is followed by 'e' and skipped, and the next one at 8 is taken.
size_t FindOpeningHead(std::string_view page) {
  std::string lower(page);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t at = lower.find("<head"); at != std::string::npos; at = lower.find("<head", at + 1)) {
    char next = at + 5 < lower.size() ? lower[at + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') return at;
  }
  return std::string::npos;
}

// The page with the session secret in a meta element right after its
// opening <head> tag (at the start when it has none), where the page's
// script reads it.
std::string WithSessionMeta(std::string page, std::string_view session) {
  // The secret is escaped because it is placed inside an attribute value.
  std::string meta =
      fmt::format("<meta name=\"tarvel-session\" content=\"{}\">", base::HTMLEscape(session));
  size_t head = FindOpeningHead(page);
  // The search for '>' starts at the tag, so it skips attributes such as <head lang="en">. If no
  // '>' follows, the meta goes to the start of the page.
  size_t end = head == std::string::npos ? std::string::npos : page.find('>', head);
  page.insert(end == std::string::npos ? 0 : end + 1, meta);
  return page;
}

// What the requests need. Shared with the handler threads, which may
// outlive a stop that gave up waiting for them.
struct Bridge : std::enable_shared_from_this<Bridge> {
  // The placeholder reads the member `calls`, which has already been moved in because it is
  // declared before `assets`. Reordering the fields would hand it an empty registry.
  Bridge(CallRegistry calls_in, std::shared_ptr<const AssetHandler> assets_in,
         std::unique_ptr<Sessions> sessions_in, base::Clock& clock)
      : calls(std::move(calls_in)),
        assets(assets_in != nullptr ? std::move(assets_in)
                                    : std::make_shared<PlaceholderAssets>(calls)),
        sessions(std::move(sessions_in)),
        hub(kStreamBuffer, kMaxStreams, clock) {}

  std::optional<ServerResponse> Admit(const ServerRequest& req) const;
  ServerResponse Handle(const ServerRequest& req, const base::Context& ctx);
  ServerResponse Launch(const ServerRequest& req);
  ServerResponse Asset(const ServerRequest& req) const;
  ServerResponse Events(const ServerRequest& req);
  ServerResponse Call(const ServerRequest& req, const base::Context& ctx) const;

  const CallRegistry calls;
  const std::shared_ptr<const AssetHandler> assets;
  const std::unique_ptr<Sessions> sessions;
  EventHub hub;
  // This is atomic because Admit reads it on the server's thread while Start writes it.
  std::atomic<int> port{0};  // set once the server listens
};

// On the server's own thread, before any body is read: every refusal that
// can be told from the head alone.
std::optional<ServerResponse> Bridge::Admit(const ServerRequest& req) const {
  // The port is read once, so the Host and Origin checks compare against the same value.
  const int own_port = port;
  if (!IsOwnHost(req.Header("Host").value_or(""), own_port)) {
    return Refuse(req, 403, "host not allowed");
  }
  // A request without an Origin passes; only one naming another origin is refused.
  if (auto origin = req.Header("Origin"); origin && !IsOwnOrigin(*origin, own_port)) {
    return Refuse(req, 403, "origin not allowed");
  }
  // A launch request lies outside /api/, so it needs the launch token but no session.
  if (IsLaunch(req)) {
    if (!sessions->IsLaunchToken(req.QueryValue("token"))) {
      return Refuse(req, 403, "launch token not valid");
    }
    return std::nullopt;
  }
  // The front end's files are no secret; only the API needs the session.
  if (!IsApi(req)) {
    // A POST gets 404 and any other method 405, and neither is logged as a refusal.
    if (req.method != "GET") {
      return ErrorAnswer(req, req.method == "POST" ? 404 : 405,
                         req.method == "POST" ? "not found" : "method not allowed");
    }
    return std::nullopt;
  }
  // The session guards every /api/ path, including the event stream.
  if (!sessions->IsOpen(req.Header(kSessionHeader).value_or(""))) {
    return Refuse(req, 401, "no session: open the agent's launch address");
  }
  if (req.path == kEventsPath) {
    if (req.method != "GET") return ErrorAnswer(req, 405, "method not allowed");
    return std::nullopt;
  }
  if (req.method != "POST") return ErrorAnswer(req, 405, "method not allowed");
  // Checking the path first means that an unknown /api/ path gets 404 rather than a header or
  // content-type refusal.
  if (!std::regex_match(req.path, CallPath())) return ErrorAnswer(req, 404, "not found");
  if (req.Header("X-Tarvel-Request") != "1") {
    return Refuse(req, 403, "X-Tarvel-Request header missing");
  }
  // Rejecting here, from the head, keeps the body from ever being read.
  if (!IsJsonContentType(req.Header("Content-Type").value_or(""))) {
    return Refuse(req, 415, "content type must be application/json");
  }
  return std::nullopt;
}

// The order of the checks matters. A launch is also "/" and would otherwise be served as a plain
// asset, and the event path lies under /api/ but does not match CallPath.
ServerResponse Bridge::Handle(const ServerRequest& req, const base::Context& ctx) {
  try {
    if (IsLaunch(req)) return Launch(req);
    if (req.path == kEventsPath) return Events(req);
    if (IsApi(req)) return Call(req, ctx);
    return Asset(req);
  } catch (const std::exception&) {
    applog::Error("shell: request handler raised an exception", {{"path", req.path}});
    return ErrorAnswer(req, 500, "internal error");
  }
}

ServerResponse Bridge::Launch(const ServerRequest& req) {
  // Each launch opens a new session and embeds it in the page found at "/".
  std::optional<shell::Asset> page = assets->Find("/");
  if (!page) return ErrorAnswer(req, 404, "not found");
  base::Result<std::string> session = sessions->Open();
  if (!session) {
    applog::Error("shell: open session", {{"error", session.error()}});
    return ErrorAnswer(req, 500, "cannot open a session");
  }
  ServerResponse res{.body = WithSessionMeta(std::move(page->body), *session)};
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The secret is in the page: it must never come from a cache.
  res.SetHeader("Cache-Control", "no-store");
  return res;
}

ServerResponse Bridge::Asset(const ServerRequest& req) const {
  // A file that names no Cache-Control keeps the server's default no-store.
  std::optional<shell::Asset> asset = assets->Find(req.path);
  if (!asset) return ErrorAnswer(req, 404, "not found");
  ServerResponse res{.body = std::move(asset->body)};
  res.SetHeader("Content-Type", asset->content_type);
  if (!asset->cache_control.empty()) res.SetHeader("Cache-Control", asset->cache_control);
  return res;
}

ServerResponse Bridge::Events(const ServerRequest& req) {
  // Open yields null once kMaxStreams streams are open, which becomes a 503.
  std::shared_ptr<EventHub::Stream> stream = hub.Open();
  if (stream == nullptr) return ErrorAnswer(req, 503, "no more event streams");
  // Forgets the stream once the server is done with the answer.
  struct Lease {
    Lease(std::shared_ptr<Bridge> bridge_in, std::shared_ptr<EventHub::Stream> stream_in)
        : bridge(std::move(bridge_in)), stream(std::move(stream_in)) {}
    ~Lease() { bridge->hub.Remove(stream); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    const std::shared_ptr<Bridge> bridge;
    const std::shared_ptr<EventHub::Stream> stream;
  };
  auto lease = std::make_shared<Lease>(shared_from_this(), std::move(stream));
  ServerResponse res;
  res.SetHeader("Content-Type", "text/event-stream");
  // The server calls this repeatedly. Each call returns the next event, or a keep-alive after 15
  // seconds without one.
  res.stream = [lease](const base::Context& ctx) {
    return lease->bridge->hub.Next(*lease->stream, kKeepAliveComment, ctx);
  };
  return res;
}

ServerResponse Bridge::Call(const ServerRequest& req, const base::Context& ctx) const {
  std::smatch call;
  // The match is not checked because Admit has already refused paths that fail CallPath. Group 1
  // is the service and group 2 the method.
  std::regex_match(req.path, call, CallPath());
  // Calls that wait for the user keep only the request's cancellation; all others also stop after
  // 30 seconds.
  base::CancelableContext call_ctx = calls.WaitsForUser(call[1].str(), call[2].str())
                                         ? base::WithCancel(ctx)
                                         : base::WithTimeout(ctx, kCallTimeout);
  CallAnswer answer = Invoke(calls, call[1].str(), call[2].str(), req.body, call_ctx.ctx);
  // The derived context is ended as soon as the call has answered.
  call_ctx.cancel();
  ServerResponse res{.status = answer.status, .body = JsonText(answer.body)};
  res.SetHeader("Content-Type", "application/json");
  return res;
}

}  // namespace

struct BridgeServer::Impl {
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<base::LoopbackServer> server;
  std::string launch_file;

  // The port comes from the server itself, so it is the one actually bound.
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", server->port()); }

  // The destructor and explicit calls may race, and the mutex makes Stop's body run once.
  std::mutex stop_mu;  // serialises Stop
  bool stopped = false;
};

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(ServerOptions options) {
  // Sessions are created first, so a failure here returns before any port is bound.
  TARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Sessions> sessions, Sessions::Create(), "ui bridge");
  std::signal(SIGPIPE, SIG_IGN);
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  auto bridge = std::make_shared<Bridge>(std::move(options.calls), std::move(options.assets),
                                         std::move(sessions), clock);
  // The server holds only what the requests need, never the launch file.
  base::Result<std::unique_ptr<base::LoopbackServer>> server = base::LoopbackServer::Start({
      .handler = [bridge](const ServerRequest& req,
                          const base::Context& ctx) { return bridge->Handle(req, ctx); },
      .admit = [bridge](const ServerRequest& req) { return bridge->Admit(req); },
      .error_answer =
          [](const ServerRequest& req, int status) {
            // Only 413 gets a message of its own, which matches kMaxBody; every other status uses
            // its standard reason phrase.
            return ErrorAnswer(
                req, status,
                status == 413 ? "request body larger than 1 MiB" : base::ReasonPhrase(status));
          },
      .default_headers =
          {
              {"Referrer-Policy", "no-referrer"},
              {"X-Content-Type-Options", "nosniff"},
              {"Content-Security-Policy", kContentSecurityPolicy},
              {"Cross-Origin-Resource-Policy", "same-origin"},
              // Only front-end files may be cached, and they say so themselves.
              {"Cache-Control", "no-store"},
          },
      .limits = {.max_handlers = kMaxHandlers, .max_body_bytes = kMaxBody},
  });
  if (!server) return base::Fail(base::Wrap(server.error(), "ui bridge"));
  // Admit's Host and Origin checks compare against this port.
  bridge->port = (*server)->port();

  auto impl = std::make_unique<Impl>();
  impl->bridge = std::move(bridge);
  impl->server = std::move(*server);
  impl->launch_file = std::move(options.launch_file);
  // The constructor is private, so make_unique cannot be used.
  auto started = std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
  const std::string& launch_file = started->impl_->launch_file;
  // The file is written only after the server listens, so LaunchURL holds the real port. On
  // failure, Stop shuts the server down, and the destructor's later Stop returns early.
  if (!launch_file.empty()) {
    base::Status written = WriteLaunchFile(launch_file, started->LaunchURL());
    if (!written) {
      started->Stop();
      return base::Fail(base::Wrap(written.error(), "ui bridge: launch file"));
    }
  }
  applog::Info("shell: ui bridge listening", {{"address", started->Address()}});
  return started;
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { Stop(); }

// The hub is closed first so that streams blocked in Next can end before the server waits for its
// handlers. Only after that is the launch file removed, and a failure to remove it is logged, not
// returned.
void BridgeServer::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->bridge->hub.Close();
  impl_->server->Stop();
  if (!impl_->launch_file.empty()) {
    if (base::Status removed = RemoveLaunchFile(impl_->launch_file); !removed) {
      applog::Warn("shell: remove launch file", {{"error", removed.error()}});
    }
  }
}

int BridgeServer::port() const { return impl_->server->port(); }

std::string BridgeServer::LaunchURL() const {
  return fmt::format("{}/?token={}", impl_->Origin(), impl_->bridge->sessions->LaunchToken());
}

std::string BridgeServer::Address() const { return impl_->Origin() + "/"; }

// This forwards to the hub, which serves every stream opened through Events.
void BridgeServer::Emit(std::string_view name, const Json& payload) {
  impl_->bridge->hub.Emit(name, payload);
}

}  // namespace tarvel::shell
