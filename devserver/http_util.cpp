/*
 * Stateless HTTP helpers for the request handlers. They check hosts and OAuth redirect URIs for
 * loopback, build queries and parse forms with cpp-httplib's encoder and parser, parse ids
 * strictly, and write JSON and error replies. They also extract bearer tokens and map a request
 * back to the descriptor of its connection by scanning /proc/self/fd.
 */
#include "devserver/http_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace tarvel::devserver {

namespace {

// Lower-cases byte by byte through unsigned char, so bytes above 127 never reach tolower as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// host[:port] or [v6][:port] → the host without brackets.
std::string HostPart(std::string_view host_port) {
  // "[::1]:8080" gives "::1"; without a closing bracket the input is returned unchanged and then
  // fails the address checks.
  if (host_port.starts_with('[')) {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::string(host_port);
    return std::string(host_port.substr(1, close - 1));
  }
  size_t colon = host_port.find(':');
  if (colon != std::string_view::npos && host_port.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host_port.substr(0, colon));
  }
  return std::string(host_port);
}

}  // namespace

bool IsLoopbackHost(std::string_view host_port) {
  std::string host = Lower(HostPart(host_port));
  if (host.empty()) return false;
  // Any name ending in ".localhost" counts, such as "app.localhost:3000".
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLoopbackRedirectUri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (uri.size() <= kScheme.size() || Lower(uri.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  if (uri.find('#') != std::string_view::npos) return false;
  std::string_view rest = uri.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // An '@' would mean user information before the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // A port, when present, must be a number.
  size_t port_colon = authority.starts_with('[') ? authority.find("]:") : authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + (authority.starts_with('[') ? 2 : 1));
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(c); })) {
      return false;
    }
  }
  // IsLoopbackHost strips the port itself.
  return IsLoopbackHost(authority);
}

std::string AppendQuery(std::string uri,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    uri += sep;
    uri += httplib::detail::encode_query_param(k);
    uri += '=';
    uri += httplib::detail::encode_query_param(v);
    sep = '&';
  }
  return uri;
}

httplib::Params ParseForm(const std::string& body) {
  httplib::Params params;
  // Repeated names are all kept in the multimap, which SingleParam relies on to detect duplicates.
  httplib::detail::parse_query_text(body, params);
  return params;
}

std::optional<std::string> SingleParam(const httplib::Params& params, const std::string& name,
                                       bool* duplicate) {
  auto [begin, end] = params.equal_range(name);
  if (begin == end) return std::nullopt;
  // This only ever sets *duplicate and never clears it, so the caller must start it at false; the
  // first value is still returned.
  if (std::next(begin) != end && duplicate != nullptr) *duplicate = true;
  return begin->second;
}

std::optional<int64_t> ParseId(std::string_view text) {
  // At most 18 digits keeps the value below 10^18 and thus under the int64 maximum, so from_chars
  // cannot overflow here.
  if (text.empty() || text.size() > 18) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

void WriteJson(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void WriteError(httplib::Response& res, int status, std::string_view code,
                std::string_view message) {
  WriteJson(res, status, {{"code", code}, {"message", message}});
}

std::optional<std::string> BearerToken(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "bearer ";
  // The scheme match ignores case ("Bearer", "BEARER") and requires at least one character after
  // "bearer ".
  if (value.size() <= kPrefix.size() || Lower(value.substr(0, kPrefix.size())) != kPrefix) {
    return std::nullopt;
  }
  std::string token = value.substr(kPrefix.size());
  while (!token.empty() && token.front() == ' ') token.erase(token.begin());
  if (token.empty()) return std::nullopt;
  return token;
}

int FindConnectionSocket(int local_port, const httplib::Request& req) {
  auto port_of = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  auto ip_of = [](const sockaddr_storage& a) -> std::string {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof(buf));
    } else if (a.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof(buf));
    }
    return buf;
  };
  std::error_code ec;
  // An error opening the directory is caught in ec and leads to -1; each entry's name is a
  // descriptor number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof(local);
    // Descriptors that are not sockets fail getsockname and are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (port_of(local) != local_port) continue;
    len = sizeof(peer);
    // The listening socket has no peer, so getpeername fails on it and it is skipped.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Both the port and the textual address must match the client as the server recorded it in
    // req.remote_addr and req.remote_port.
    if (port_of(peer) == req.remote_port && ip_of(peer) == req.remote_addr) return fd;
  }
  return -1;
}

}  // namespace tarvel::devserver
