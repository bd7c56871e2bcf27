/*
 * Provides loopback endpoints for tests, each reached through a URL built by LoopbackUrl from a
 * kernel-chosen port. LoopbackServer serves cpp-httplib on its own thread. SilentServer holds a
 * listening socket that never accepts, and RefusingUrl names a port that was just released.
 */
#include "testutil/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tarvel::testutil {
namespace {

std::string LoopbackUrl(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// A socket bound to 127.0.0.1 and a free port, which it reports.
int BindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 so that bind picks a free one, which getsockname then reads back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket";
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

void LoopbackServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  // A thread is joinable only after Start, so Stop before Start or a second Stop does nothing, and
  // the destructor may call it again.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LoopbackServer::Url(std::string_view path) const { return LoopbackUrl(port_, path); }

SilentServer::SilentServer() {
  fd_ = BindLoopback(&port_);
  if (::listen(fd_, 16) != 0) ADD_FAILURE() << "cannot listen on a loopback socket";
}

SilentServer::~SilentServer() { ::close(fd_); }

std::string SilentServer::Url(std::string_view path) const { return LoopbackUrl(port_, path); }

std::string RefusingUrl(std::string_view path) {
  int port = 0;
  ::close(BindLoopback(&port));
  return LoopbackUrl(port, path);
}

}  // namespace tarvel::testutil
