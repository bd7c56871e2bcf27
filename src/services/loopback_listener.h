#ifndef TARVEL_SERVICES_LOOPBACK_LISTENER_H_
#define TARVEL_SERVICES_LOOPBACK_LISTENER_H_

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace tarvel::services {

// A one-purpose HTTP server on 127.0.0.1 (IPv4 only) and a port the system
// picks, answering every request with one handler. Each connection carries
// one request; requests run on the server's own threads. Every answer
// carries "Referrer-Policy: no-referrer": the addresses it serves may hold
// secrets. Destroying it shuts it down.
class LoopbackListener {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Limits {
    // How long a connection may take to deliver the request; cpp-httplib
    // applies it to the wait for the request and to each read of it.
    std::chrono::seconds header_read{10};
    // How long shutting down waits for requests in progress.
    base::Duration shutdown_grace = std::chrono::seconds(3);
  };

  // Binds and returns once requests are taken. Fails with "cannot listen on
  // 127.0.0.1[: <reason>]".
  static base::Result<std::unique_ptr<LoopbackListener>> Start(Handler handler, Limits limits);

  // Closes the port at once, then waits up to the grace period for requests
  // in progress. Connections still open after it finish by themselves
  // (within the read limit) on a thread that no longer holds anything of
  // the caller's besides the handler.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  struct Serving;
  LoopbackListener(std::shared_ptr<Serving> serving, std::thread thread, int port,
                   base::Duration grace);

  std::shared_ptr<Serving> serving_;  // shared with the serving thread
  std::thread thread_;
  int port_;
  base::Duration grace_;
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_LOOPBACK_LISTENER_H_
