#ifndef TARVEL_TESTUTIL_SLOW_PEERS_H_
#define TARVEL_TESTUTIL_SLOW_PEERS_H_

// Test-only: raw TCP peers of a loopback server that are slow on purpose
// (idle, or sending a request a byte at a time), and the waits and
// descriptor counts that tests about them need.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvel::testutil {

// Polls `done` until it holds or `bound` passes; on the bound, fails the
// test saying what it waited for. Returns whether it held.
inline bool WaitUntil(std::chrono::milliseconds bound, std::string_view what,
                      const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "gave up after " << bound.count() << " ms waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The descriptors this process holds.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Raises the soft descriptor limit to the hard one; the limit afterwards.
inline rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// One TCP connection to 127.0.0.1:<port>, from `source` (any 127.x.y.z
// address; the kernel picks a port). A connection that could not be made
// counts as closed by the server.
class RawPeer {
 public:
  explicit RawPeer(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ADD_FAILURE() << "bind to " << source << ": " << strerror(errno);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what has arrived without waiting; true once the server closed
  // (end of stream or reset).
  bool ClosedByServer() {
    if (!connected_) return true;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  // What the server sent so far (as far as ClosedByServer read it).
  const std::string& Received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// Peers that hold a server's connections for as long as it lets them: `idle`
// connections that never send, and `slow` ones that send a request head one
// byte every `pace`. A peer the server dropped comes back at once, so the
// pressure lasts until Stop. Runs on a thread of its own.
class SlowPeers {
 public:
  SlowPeers(int port, size_t slow, size_t idle, std::chrono::milliseconds pace)
      : port_(port), pace_(pace) {
    slow_.resize(slow);
    idle_.resize(idle);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowPeers() { Stop(); }
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // How many times the server dropped one of them.
  size_t Dropped() const { return dropped_; }
  // Whether every peer has been connected at least once.
  bool AllConnected() const { return all_connected_; }

 private:
  struct Slow {
    std::unique_ptr<RawPeer> peer;
    size_t sent = 0;
  };

  // Replaces a missing or dropped peer.
  void Renew(std::unique_ptr<RawPeer>& peer) {
    if (peer != nullptr && !peer->ClosedByServer()) return;
    if (peer != nullptr && peer->connected()) ++dropped_;
    peer = std::make_unique<RawPeer>(port_);
  }

  void Run() {
    // Never complete: the head's end never comes.
    const std::string head =
        "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(4096, 'p');
    while (!stop_) {
      for (auto& peer : idle_) Renew(peer);
      for (Slow& slow : slow_) {
        if (slow.peer == nullptr || slow.peer->ClosedByServer()) {
          Renew(slow.peer);
          slow.sent = 0;
        }
        if (slow.sent < head.size() && slow.peer->Send(head.substr(slow.sent, 1))) ++slow.sent;
      }
      all_connected_ = true;
      std::this_thread::sleep_for(pace_);
    }
  }

  const int port_;
  const std::chrono::milliseconds pace_;
  std::vector<Slow> slow_;
  std::vector<std::unique_ptr<RawPeer>> idle_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> dropped_{0};
  std::atomic<bool> all_connected_{false};
  std::thread thread_;
};

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_SLOW_PEERS_H_
