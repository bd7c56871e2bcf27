#ifndef TARVEL_BASE_LOOPBACK_SERVER_H_
#define TARVEL_BASE_LOOPBACK_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/url.h"

namespace tarvel::base {

// One request as the loopback server read it.
struct ServerRequest {
  std::string method;               // as sent: "GET"
  std::string target;               // as sent: "/oauth/callback?state=x"
  std::string path;                 // the target before '?', percent-escapes kept
  FormValues query;                 // the target's query, unescaped (ParseQuery)
  std::vector<HttpHeader> headers;  // in the order sent
  std::string body;                 // empty while the admission check runs

  // The first header called `name` (case aside).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first value of the query parameter `name`; empty when there is none.
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return query.contains(std::string(name)); }
};

// The answer to one request. The server writes Content-Length (or the
// chunked framing of a stream) and "Connection: close" itself; a handler's
// own headers of those names are left out.
struct ServerResponse {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, the body is a stream (Server-Sent Events): the server calls it
  // on the handler's thread for each next piece and sends it at once, until
  // it returns nullopt, a write fails or the server stops. `ctx` ends when
  // the server stops, so a piece that waits for something must wait on it.
  std::function<std::optional<std::string>(const Context& ctx)> stream;

  // Replaces every header called `name` (case aside).
  void SetHeader(std::string_view name, std::string value);
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct LoopbackServerLimits {
  // From the connection's start, for the whole request head and body. A
  // peer that is slower, or silent, is dropped when it runs out.
  Duration request_deadline = std::chrono::seconds(10);
  // For each write of an answer (a stream writes once per piece): a peer
  // that stops reading is dropped.
  Duration write_deadline = std::chrono::seconds(10);
  size_t max_connections = 128;
  size_t max_connections_per_peer = 96;
  // Requests whose handler runs at the same time; beyond it: 503.
  size_t max_handlers = 48;
  size_t max_head_bytes = 64 * 1024;  // beyond it: 431
  size_t max_body_bytes = 1 << 20;    // beyond it: 413
  // How long Stop waits for handlers that are still running.
  Duration shutdown_grace = std::chrono::seconds(3);
};

struct LoopbackServerOptions {
  using Handler = std::function<ServerResponse(const ServerRequest& request, const Context& ctx)>;
  // nullopt admits the request; an answer refuses it with that answer.
  using Admission = std::function<std::optional<ServerResponse>(const ServerRequest& request)>;
  // The server's own answers (malformed request 400, head too large 431,
  // body too large 413, too many handlers 503, handler raised 500). The
  // request holds what was read of it; everything is empty when nothing
  // parsed.
  using ErrorAnswer = std::function<ServerResponse(const ServerRequest& request, int status)>;

  // Runs on a thread of its own per request and may block (a call that takes
  // its time, a stream that waits for events). It may still be running after
  // Stop returned (see Stop), so it must own whatever it touches.
  Handler handler;
  // Runs on the server's own thread once the head has arrived and before the
  // body is read, so a refused request never holds a thread and its body is
  // never kept. Must be quick and never block. Empty: every request is
  // admitted.
  Admission admit;
  // Empty: a plain-text reason phrase.
  ErrorAnswer error_answer;
  // Added to every answer, the server's own included, that does not carry a
  // header of that name itself.
  std::vector<HttpHeader> default_headers;
  LoopbackServerLimits limits;
};

// An HTTP/1.1 server on 127.0.0.1 (IPv4 only) and a port the system picks,
// for the agent's own local pages: one request per connection, answered
// with "Connection: close".
//
// A slow or silent peer cannot starve the others: each request must arrive
// whole within its deadline, and each write of the answer within its own;
// connections are limited in all and per peer address, and when a limit is
// reached the oldest connection that has not delivered a complete request
// yet is dropped to make room for the new one, else the oldest whose answer
// is still being written (a real client sends its request and reads its
// answer at once, so it is served). Only when every connection's request is
// with its handler is the new one closed. The descriptors held stay within
// the limits.
//
//   TARVEL_ASSIGN_OR_RETURN(auto server, LoopbackServer::Start({.handler = Answer}));
//   fmt::print("http://127.0.0.1:{}/\n", server->port());
//
// Every method is safe from any thread.
class LoopbackServer {
 public:
  // Binds and returns once connections are taken. Fails with "cannot listen
  // on 127.0.0.1: <reason>".
  static Result<std::unique_ptr<LoopbackServer>> Start(LoopbackServerOptions options);
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Closes the port and every connection whose request has not arrived
  // whole at once, and ends the streams and the handlers' contexts; then
  // gives the running handlers and the answers under way up to the grace
  // period before closing the rest. A handler that runs longer finishes on
  // its own thread, which keeps the handler (and what it holds) alive; its
  // answer goes nowhere. Idempotent.
  void Stop();

  int port() const { return port_; }

  struct Core;

 private:
  LoopbackServer(std::shared_ptr<Core> core, int port);

  std::shared_ptr<Core> core_;
  const int port_;
};

}  // namespace tarvel::base

#endif  // TARVEL_BASE_LOOPBACK_SERVER_H_
