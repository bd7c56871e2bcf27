#ifndef TARVEL_SERVICES_LOOPBACK_LISTENER_H_
#define TARVEL_SERVICES_LOOPBACK_LISTENER_H_

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/loopback_server.h"

namespace tarvel::services {

// A one-purpose HTTP server on 127.0.0.1 (IPv4 only) and a port the system
// picks, answering every request with one handler. Each connection carries
// one request, which must arrive whole within the request deadline (10 s);
// slow and idle peers cannot keep the real one out (base::LoopbackServer).
// Every answer carries "Referrer-Policy: no-referrer": the addresses it
// serves may hold secrets. Destroying it shuts it down.
class LoopbackListener {
 public:
  // Runs on a thread of its own per request.
  using Handler = std::function<base::ServerResponse(const base::ServerRequest&)>;
  using Limits = base::LoopbackServerLimits;

  // Binds and returns once requests are taken. Fails with "cannot listen on
  // 127.0.0.1: <reason>".
  static base::Result<std::unique_ptr<LoopbackListener>> Start(Handler handler, Limits limits);

  // Closes the port and every connection at once, then waits up to the
  // grace period for requests in progress; one still running after it
  // finishes by itself on a thread that holds nothing of the caller's
  // besides the handler.
  ~LoopbackListener() = default;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return server_->port(); }

 private:
  explicit LoopbackListener(std::unique_ptr<base::LoopbackServer> server)
      : server_(std::move(server)) {}

  std::unique_ptr<base::LoopbackServer> server_;
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_LOOPBACK_LISTENER_H_
