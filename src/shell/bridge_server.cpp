#include "shell/bridge_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>

#include "applog/applog.h"
#include "base/http_client.h"
#include "shell/event_hub.h"
#include "shell/launch_file.h"
#include "shell/request_checks.h"
#include "shell/sessions.h"

namespace tarvel::shell {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 1 << 20;
constexpr auto kCallTimeout = 30s;
constexpr auto kKeepAliveComment = 15s;
constexpr size_t kStreamBuffer = 256;
// Each event stream holds a request thread for as long as its page is open,
// so the pool has room for the streams and for calls besides.
constexpr size_t kMaxStreams = 16;
constexpr size_t kThreads = kMaxStreams + 16;
constexpr char kCookieName[] = "tarvel_session";
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

const std::regex& CallPath() {
  static const std::regex re(R"(/api/call/([^/]+)/([^/]+))");
  return re;
}

bool IsApi(const httplib::Request& req) { return req.path.starts_with("/api/"); }

// The methods httplib reads a body for; their handlers get the request before
// the body is read, so that they can refuse it unread.
bool ExpectsBody(const httplib::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         req.method == "DELETE";
}

bool IsLaunch(const httplib::Request& req) {
  return req.method == "GET" && req.path == "/" && req.has_param("token");
}

void WriteError(const httplib::Request& req, httplib::Response& res, int status,
                std::string_view message) {
  res.status = status;
  if (IsApi(req)) {
    res.set_content(JsonText(Json{{"error", message}}), "application/json");
  } else {
    res.set_content(fmt::format("{}\n", message), "text/plain; charset=utf-8");
  }
}

// Reads and discards a refused request's body (up to the size limit), so the
// connection closes cleanly instead of being reset under an unread body.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  size_t seen = 0;
  auto discard = [&](const char*, size_t n) {
    seen += n;
    return seen <= kMaxBody;
  };
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, discard);
  } else {
    reader(discard);
  }
}

}  // namespace

struct BridgeServer::Impl {
  Impl(ServerOptions options, std::unique_ptr<Sessions> sessions_in, base::Clock& clock)
      : calls(std::move(options.calls)),
        assets(options.assets != nullptr ? std::move(options.assets)
                                         : std::make_shared<PlaceholderAssets>(calls)),
        launch_file(std::move(options.launch_file)),
        sessions(std::move(sessions_in)),
        hub(kStreamBuffer, kMaxStreams, clock),
        life(base::WithCancel(base::Context::Background())) {}

  void Configure();
  bool Admit(const httplib::Request& req, httplib::Response& res);
  void Refuse(const httplib::Request& req, httplib::Response& res, int status,
              std::string_view reason);
  void HandleRoot(const httplib::Request& req, httplib::Response& res);
  void HandleAsset(const httplib::Request& req, httplib::Response& res);
  void HandleEvents(const httplib::Request& req, httplib::Response& res);
  void HandleWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);

  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  const CallRegistry calls;
  const std::shared_ptr<const AssetHandler> assets;
  const std::string launch_file;
  const std::unique_ptr<Sessions> sessions;
  EventHub hub;
  base::CancelableContext life;  // parent of every call's context
  httplib::Server http;
  int port = 0;
  std::thread listener;
  std::atomic<bool> listen_returned{false};

  std::mutex stop_mu;  // serialises Stop
  bool stopped = false;
};

void BridgeServer::Impl::Configure() {
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // One request per connection: a stop never waits for idle keep-alive
  // connections, and a refused request leaves nothing behind on its
  // connection.
  http.set_keep_alive_max_count(1);
  http.set_tcp_nodelay(true);
  // Bodies beyond the limit are skipped by httplib (413) even for handlers.
  http.set_payload_max_length(kMaxBody);

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (ExpectsBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  http.Get("/api/events",
           [this](const httplib::Request& req, httplib::Response& res) { HandleEvents(req, res); });
  http.Get("/",
           [this](const httplib::Request& req, httplib::Response& res) { HandleRoot(req, res); });
  http.Get(".*",
           [this](const httplib::Request& req, httplib::Response& res) { HandleAsset(req, res); });
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    HandleWithBody(req, res, reader);
  };
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);

  // Answers httplib makes itself (a malformed request, no route) get a text.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        WriteError(req, res, res.status, base::ReasonPhrase(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Without a handler httplib would put the exception's text in a header.
  http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        applog::Error("shell: request handler raised an exception", {{"path", req.path}});
        WriteError(req, res, 500, "internal error");
      });
  // Runs for every answer, httplib's own included. Only front-end files may
  // be cached, and they say so themselves.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });
}

bool BridgeServer::Impl::Admit(const httplib::Request& req, httplib::Response& res) {
  if (!IsOwnHost(req.get_header_value("Host"), port)) {
    Refuse(req, res, 403, "host not allowed");
    return false;
  }
  if (req.has_header("Origin") && !IsOwnOrigin(req.get_header_value("Origin"), port)) {
    Refuse(req, res, 403, "origin not allowed");
    return false;
  }
  // The launch carries the token instead of a cookie; its route checks it.
  if (IsLaunch(req)) return true;
  bool admitted = false;
  const std::string cookies = req.get_header_value("Cookie");
  for (std::string_view value : CookieValues(cookies, kCookieName)) {
    admitted |= sessions->IsOpen(value);
  }
  if (!admitted) {
    Refuse(req, res, 401, "no session: open the agent's launch address");
    return false;
  }
  return true;
}

void BridgeServer::Impl::Refuse(const httplib::Request& req, httplib::Response& res, int status,
                                std::string_view reason) {
  // The path only: the query may hold the launch token.
  applog::Warn(
      "shell: request refused",
      {{"status", status}, {"reason", reason}, {"method", req.method}, {"path", req.path}});
  WriteError(req, res, status, reason);
}

void BridgeServer::Impl::HandleRoot(const httplib::Request& req, httplib::Response& res) {
  if (!IsLaunch(req)) {
    HandleAsset(req, res);
    return;
  }
  if (!sessions->IsLaunchToken(req.get_param_value("token"))) {
    Refuse(req, res, 403, "launch token not valid");
    return;
  }
  base::Result<std::string> session = sessions->Open();
  if (!session) {
    applog::Error("shell: open session", {{"error", session.error()}});
    WriteError(req, res, 500, "cannot open a session");
    return;
  }
  res.set_header("Set-Cookie",
                 fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, *session));
  // 303 to "/": the token leaves the address bar and the history.
  res.set_redirect("/", 303);
}

void BridgeServer::Impl::HandleAsset(const httplib::Request& req, httplib::Response& res) {
  std::optional<Asset> asset = IsApi(req) ? std::nullopt : assets->Find(req.path);
  if (!asset) {
    WriteError(req, res, 404, "not found");
    return;
  }
  if (!asset->cache_control.empty()) res.set_header("Cache-Control", asset->cache_control);
  res.set_content(std::move(asset->body), asset->content_type);
}

void BridgeServer::Impl::HandleEvents(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<EventHub::Stream> stream = hub.Open();
  if (stream == nullptr) {
    WriteError(req, res, 503, "no more event streams");
    return;
  }
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) {
        std::optional<std::string> text = hub.Next(*stream, kKeepAliveComment);
        // Returning false ends the response and closes the connection.
        return text.has_value() && sink.write(text->data(), text->size());
      },
      [this, stream](bool) { hub.Remove(stream); });
}

void BridgeServer::Impl::HandleWithBody(const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
  auto refuse = [&](int status, std::string_view reason) {
    Drain(req, reader);
    Refuse(req, res, status, reason);
  };
  if (!Admit(req, res)) {
    Drain(req, reader);
    return;
  }
  std::smatch call;
  if (req.method != "POST" || !std::regex_match(req.path, call, CallPath())) {
    Drain(req, reader);
    WriteError(req, res, req.method == "POST" ? 404 : 405,
               req.method == "POST" ? "not found" : "method not allowed");
    return;
  }
  if (req.get_header_value("X-Tarvel-Request") != "1") {
    refuse(403, "X-Tarvel-Request header missing");
    return;
  }
  if (!IsJsonContentType(req.get_header_value("Content-Type"))) {
    refuse(415, "content type must be application/json");
    return;
  }
  std::string body;
  bool too_large = false;
  bool read = reader([&](const char* data, size_t n) {
    too_large = body.size() + n > kMaxBody;
    if (!too_large) body.append(data, n);
    return !too_large;
  });
  if (!read) {
    // httplib sets 413 itself for a declared length beyond the limit.
    bool over = too_large || res.status == 413;
    Refuse(req, res, over ? 413 : 400,
           over ? "request body larger than 1 MiB" : "request body unreadable");
    return;
  }
  base::CancelableContext call_ctx = calls.WaitsForUser(call[1].str(), call[2].str())
                                         ? base::WithCancel(life.ctx)
                                         : base::WithTimeout(life.ctx, kCallTimeout);
  CallAnswer answer = Invoke(calls, call[1].str(), call[2].str(), body, call_ctx.ctx);
  call_ctx.cancel();
  res.status = answer.status;
  res.set_content(JsonText(answer.body), "application/json");
}

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(ServerOptions options) {
  TARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Sessions> sessions, Sessions::Create(), "ui bridge");
  std::signal(SIGPIPE, SIG_IGN);
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  auto impl = std::make_unique<Impl>(std::move(options), std::move(sessions), clock);
  impl->Configure();
  impl->port = impl->http.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return base::Fail("ui bridge: cannot listen on 127.0.0.1");

  Impl* raw = impl.get();
  raw->listener = std::thread([raw] {
    raw->http.listen_after_bind();
    raw->listen_returned = true;
  });
  // httplib's stop() only acts on a running accept loop, and it offers no
  // notice of the start, so wait for it here.
  while (!raw->http.is_running()) {
    if (raw->listen_returned) {
      raw->listener.join();
      return base::Fail("ui bridge: the accept loop ended at once");
    }
    std::this_thread::sleep_for(1ms);
  }
  auto server = std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
  if (!raw->launch_file.empty()) {
    base::Status written = WriteLaunchFile(raw->launch_file, server->LaunchURL());
    if (!written) {
      server->Stop();
      return base::Fail(base::Wrap(written.error(), "ui bridge: launch file"));
    }
  }
  applog::Info("shell: ui bridge listening", {{"address", server->Address()}});
  return server;
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { Stop(); }

void BridgeServer::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->hub.Close();
  impl_->life.cancel();
  impl_->http.stop();
  impl_->listener.join();
  if (!impl_->launch_file.empty()) {
    if (base::Status removed = RemoveLaunchFile(impl_->launch_file); !removed) {
      applog::Warn("shell: remove launch file", {{"error", removed.error()}});
    }
  }
}

int BridgeServer::port() const { return impl_->port; }

std::string BridgeServer::LaunchURL() const {
  return fmt::format("{}/?token={}", impl_->Origin(), impl_->sessions->LaunchToken());
}

std::string BridgeServer::Address() const { return impl_->Origin() + "/"; }

void BridgeServer::Emit(std::string_view name, const Json& payload) {
  impl_->hub.Emit(name, payload);
}

}  // namespace tarvel::shell
