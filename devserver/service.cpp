/*
 * Frames every route of the server. Service owns the copied Config, the State and the
 * FaultInjector. The registration helpers prefix each pattern with the base path and build a Call
 * for each request. Run checks the Host header, then, except for /_dev/ paths, counts the request,
 * matches a fault, applies it before or after the handler and logs the outcome. Helpers for bearer
 * checks, draining, dropping and closing connections serve the handlers, and Sleep with
 * RequestStop lets fault delays end as soon as the server stops.
 */
#include "devserver/service.h"

#include <sys/socket.h>

#include <algorithm>

#include "devserver/http_util.h"

namespace tarvel::devserver {

namespace {

std::string Lower(std::string s) {
  // Casting through unsigned char keeps tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The raw, undecoded text after the first '?', or empty when there is none.
std::string QueryOf(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace

Service::Service(const Config& config, base::Clock& clock)
    : config_(config), clock_(clock), state_(config, clock), faults_(config.seed) {}

std::string Service::Origin(const httplib::Request& req) const {
  std::string host = Lower(req.get_header_value("Host"));
  if (host.empty()) {
    bool v6 = config_.host.find(':') != std::string::npos;
    host = (v6 ? "[" + config_.host + "]" : config_.host) + ":" + std::to_string(port_.load());
  }
  return "http://" + host + config_.base_path;
}

// httplib patterns are regexes, so '.' and '-' in the base path are escaped, e.g. "/dev.v1"
// becomes "/dev\.v1"; ValidBasePath admits no other special character.
std::string Service::RoutePattern(const std::string& pattern) const {
  std::string prefix;
  for (char c : config_.base_path) {
    if (c == '.' || c == '-') prefix += '\\';
    prefix += c;
  }
  return prefix + pattern;
}

void Service::Get(httplib::Server& http, const std::string& pattern, Handler handler) {
  http.Get(RoutePattern(pattern),
           [this, handler](const httplib::Request& req, httplib::Response& res) {
             // A matched path always starts with the base path, so cutting its length leaves the
             // route's own path.
             Call call{req, res, nullptr, req.path.substr(config_.base_path.size()), {}};
             Run(call, handler);
           });
}

void Service::Post(httplib::Server& http, const std::string& pattern, Handler handler) {
  http.Post(RoutePattern(pattern),
            [this, handler](const httplib::Request& req, httplib::Response& res) {
              Call call{req, res, nullptr, req.path.substr(config_.base_path.size()), {}};
              Run(call, handler);
            });
}

// The body is not read before the handler runs; the handler reads it through the reader or drains
// it.
void Service::PostStreaming(httplib::Server& http, const std::string& pattern, Handler handler) {
  http.Post(RoutePattern(pattern),
            [this, handler](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
              Call call{req, res, &reader, req.path.substr(config_.base_path.size()), {}};
              Run(call, handler);
            });
}

void Service::Patch(httplib::Server& http, const std::string& pattern, Handler handler) {
  http.Patch(RoutePattern(pattern),
             [this, handler](const httplib::Request& req, httplib::Response& res) {
               Call call{req, res, nullptr, req.path.substr(config_.base_path.size()), {}};
               Run(call, handler);
             });
}

void Service::Delete(httplib::Server& http, const std::string& pattern, Handler handler) {
  http.Delete(RoutePattern(pattern),
              [this, handler](const httplib::Request& req, httplib::Response& res) {
                Call call{req, res, nullptr, req.path.substr(config_.base_path.size()), {}};
                Run(call, handler);
              });
}

void Service::Run(Call& call, const Handler& handler) {
  const httplib::Request& req = call.req;
  // A browser page on another origin that resolves its name to 127.0.0.1
  // (DNS rebinding) arrives with a foreign Host: refuse it.
  std::string host = req.get_header_value("Host");
  // An empty Host is admitted. A streamed body is drained first so that the answer is not written
  // before the request has been read.
  if (!host.empty() && !IsLoopbackHost(host)) {
    if (call.reader != nullptr) DrainBody(call);
    WriteError(call.res, 421, kErrInvalidInput, "the Host header must name a loopback host");
    return;
  }
  // Admin calls bypass counting, logging and faults, so a test's own /_dev/ requests never show in
  // counters or trip a fault.
  if (call.path.starts_with("/_dev/")) {
    handler(call);
    return;
  }

  call.log.method = req.method;
  call.log.path = call.path;
  call.log.query = QueryOf(req);
  call.log.device_id = req.get_header_value("X-Device-ID");
  call.log.idempotency_key = req.get_header_value("Idempotency-Key");
  state_.CountRequest(req.method, call.path);

  std::optional<FaultEntry> fault = faults_.Match(req.method, call.path);
  if (fault) {
    state_.CountFault();
    call.log.fault_id = fault->id;
  }
  // kDrop shuts the socket. Every other action discards whatever the handler wrote and answers
  // with the rule's status, its raw body, an API error body built from its code, or nothing. The
  // X-Devserver-Fault header makes the error handler keep an empty body.
  auto apply_fault = [&] {
    const FaultRule& rule = fault->rule;
    if (rule.action == FaultRule::Action::kDrop) {
      DropConnection(call);
      return;
    }
    call.res.headers.clear();
    call.res.body.clear();
    call.res.status = rule.status;
    call.res.set_header("X-Devserver-Fault", std::to_string(fault->id));
    if (!rule.body.empty()) {
      call.res.set_content(rule.body, rule.content_type);
    } else if (!rule.code.empty()) {
      WriteError(call.res, rule.status, rule.code, rule.message);
    }
  };

  bool stopped = false;
  // A delay holds any action; if the server stops during it, the connection is dropped instead.
  if (fault && fault->rule.delay.count() > 0 && !Sleep(fault->rule.delay)) {
    DropConnection(call);
    stopped = true;
  }
  if (stopped) {
    // The server is going away; nothing more to do.
  } else if (fault && !fault->rule.after && fault->rule.action != FaultRule::Action::kDelay) {
    // A status answer drains the unread body so the keep-alive connection stays in step; a drop
    // needs no draining.
    if (fault->rule.action == FaultRule::Action::kStatus && call.reader != nullptr) {
      DrainBody(call);
    }
    apply_fault();
  } else {
    handler(call);
    if (fault && fault->rule.after && fault->rule.action != FaultRule::Action::kDelay &&
        !call.drop) {
      apply_fault();
    }
  }

  // A status still at -1 was never set by a handler and is logged as 200; a dropped request is
  // logged with status 0.
  call.log.status = call.drop ? 0 : (call.res.status == -1 ? 200 : call.res.status);
  call.log.dropped = call.drop;
  state_.LogRequest(call.log);
}

std::optional<AuthInfo> Service::Authorize(Call& call) {
  std::optional<std::string> token = BearerToken(call.req);
  std::optional<AuthInfo> auth;
  if (token) auth = state_.Authenticate(*token);
  // A missing token and a rejected token both get 401 and only differ in the message;
  // log.authorized is set only on success.
  if (!auth) {
    call.res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    WriteError(call.res, 401, kErrUnauthorized,
               token ? "access token is invalid or expired" : "a bearer token is required");
    return std::nullopt;
  }
  call.log.authorized = true;
  return auth;
}

void Service::DrainBody(Call& call) {
  if (call.reader == nullptr) return;
  // A multipart body needs the two-callback reader; each callback returns true to keep reading and
  // discards the data.
  if (call.req.is_multipart_form_data()) {
    (*call.reader)([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, size_t) { return true; });
  } else {
    (*call.reader)([](const char*, size_t) { return true; });
  }
}

void Service::DropConnection(Call& call) {
  int fd = FindConnectionSocket(port_, call.req);
  // When the socket cannot be found the request is answered with 500 instead, and drop stays
  // false.
  if (fd < 0) {
    WriteError(call.res, 500, kErrInternal, "devserver: cannot find the connection to drop");
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
  call.drop = true;
}

void Service::CloseAfterAnswer(Call& call) {
  // Connection: close makes httplib and the client end the connection after this answer.
  call.res.set_header("Connection", "close");
  int fd = FindConnectionSocket(port_, call.req);
  // Further reads see the end of the stream, so the unread rest of the body
  // is never taken for a new request.
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

bool Service::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  // False when stopping_ was set before or during the wait.
  return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

void Service::RequestStop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  // Notified after the lock is released; every waiting Sleep wakes up.
  stop_cv_.notify_all();
}

}  // namespace tarvel::devserver
