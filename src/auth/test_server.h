/*
 * Provides two loopback fixtures for HTTP tests. One is a cpp-httplib server run on its own thread
 * on a port the OS picks; the other is a socket that listens but never accepts, for timeout tests.
 * Call Start on TestServer before Url, since the port is 0 until then. Destruction stops the
 * server and joins its thread.
 */
#ifndef TARVEL_AUTH_TEST_SERVER_H_
#define TARVEL_AUTH_TEST_SERVER_H_

// Test-only loopback servers for the auth tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tarvel::auth::testing {

// An in-process cpp-httplib server on 127.0.0.1 and a free port.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer() { Stop(); }

  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind runs on the new thread, and Start polls every millisecond until
    // is_running, so a request sent right after Start finds the server accepting.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    // The thread is joined only when Start ran. stop makes listen_after_bind return so the join
    // ends, and a second Stop, as from the destructor, does nothing.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and requests are never answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // sin_port is left at 0 so bind picks a free port, and getsockname writes the chosen one back
    // into addr. A failure only records a test failure; the object is still built, and its port
    // may be 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot open a silent listener";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvel::auth::testing

#endif  // TARVEL_AUTH_TEST_SERVER_H_
