#ifndef TARVEL_TESTUTIL_LOOPBACK_SERVER_H_
#define TARVEL_TESTUTIL_LOOPBACK_SERVER_H_

// Test-only HTTP servers on the loopback interface.

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

namespace tarvel::testutil {

// An in-process cpp-httplib server on 127.0.0.1 and a free port, served from
// a thread of its own between Start and Stop (or destruction).
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register the handlers here before Start.
  httplib::Server& server() { return server_; }

  // Binds and returns once the server takes requests.
  void Start();
  void Stop();

  std::string Url(std::string_view path = "") const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and requests are never answered.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string Url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An http URL on 127.0.0.1 where nothing listens: the port was bound and let
// go again, so a connection is refused.
std::string RefusingUrl(std::string_view path = "");

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_LOOPBACK_SERVER_H_
