#ifndef TARVEL_SHELL_RAW_HTTP_H_
#define TARVEL_SHELL_RAW_HTTP_H_

// Test-only: HTTP over a plain socket, for requests the libcurl client will
// not send as written (a malformed request line, a missing Host) and for
// reading an event stream's head.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::shell::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of every header called `name` (case aside), in order.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) {
        values.push_back(v);
      }
    }
    return values;
  }
  std::optional<std::string> Header(std::string_view name) const {
    auto values = All(name);
    if (values.empty()) return std::nullopt;
    return values.front();
  }
};

// Splits an answer's head (and whatever follows it) into its parts.
inline RawResponse ParseRaw(const std::string& text) {
  RawResponse r;
  size_t head_end = text.find("\r\n\r\n");
  std::string head = text.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : text.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(line.substr(0, colon),
                           value == std::string::npos ? "" : line.substr(value));
  }
  return r;
}

// One connection to 127.0.0.1:<port>.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A receive timeout, so that a test fails instead of hanging.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `marker` has arrived (or the peer closed); everything read.
  std::string ReadUntil(std::string_view marker) {
    while (received_.find(marker) == std::string::npos && ReadSome()) {
    }
    return received_;
  }
  // Reads until the server closes the connection.
  std::string ReadAll() {
    while (ReadSome()) {
    }
    return received_;
  }

 private:
  bool ReadSome() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
};

// Sends one request and reads the whole answer (the bridge closes every
// connection after one answer).
inline RawResponse RawExchange(int port, std::string_view request) {
  RawConnection conn(port);
  conn.Send(request);
  return ParseRaw(conn.ReadAll());
}

}  // namespace tarvel::shell::testing

#endif  // TARVEL_SHELL_RAW_HTTP_H_
