/*
 * Finds and checks the OAuth endpoints of a server. Discover trims trailing slashes from the
 * server URL and appends the well-known path. It sends one GET and requires a 200 answer. It
 * decodes the JSON object with DecodeObject and ReadString, then passes the four fields to
 * ValidateEndpoints. ValidateEndpoints compares strings made by originOf: the issuer must have the
 * server's origin, and each endpoint must have the issuer's origin. IsLoopbackHost is separate: it
 * splits off any port, matches localhost names, and otherwise parses the host as an IPv4 or IPv6
 * address.
 */
#include "auth/discovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "auth/json_decode.h"
#include "base/url.h"

namespace tarvel::auth {
namespace {

constexpr std::string_view kWellKnownPath = "/.well-known/oauth-authorization-server";

// Each char is passed to tolower as unsigned char, because a negative char value would be
// undefined behaviour there.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view TrimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The host of "host:port" or "[address]:port"; nullopt when `text` has no
// well-formed port to split off.
std::optional<std::string_view> SplitOffPort(std::string_view text) {
  // Bracketed form: "[::1]:8443" gives "::1". "[::1]" alone gives nullopt, because nothing follows
  // the closing bracket.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == text.npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return text.substr(1, close - 1);
  }
  // The last colon splits the port, so "localhost:8080" gives "localhost". "localhost:" also gives
  // "localhost", because an empty port is still split off.
  size_t colon = text.rfind(':');
  if (colon == text.npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // For "::1", the part before the last colon is ":", which still holds a colon, so no port is
  // split and the caller keeps the whole text.
  if (host.find(':') != host.npos) return std::nullopt;  // a bare IPv6 address
  return host;
}

bool IsLoopbackAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  // Only the exact ::1 address matches; :: and ::2 fall through to the mapped check and fail it.
  if (std::memcmp(v6.s6_addr, kLoopback.data(), 16) == 0) return true;
  // ::ffff:127.x.y.z
  static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMappedPrefix.data(), 12) == 0 && v6.s6_addr[12] == 127;
}

// Checks one endpoint against the issuer's origin.
base::Status CheckEndpoint(std::string_view name, std::string_view url, bool required,
                           const std::string& issuer_origin) {
  // An empty URL is an error only for a required endpoint; an absent revocation endpoint passes.
  if (url.empty()) {
    if (required) return base::Fail(fmt::format("discovery: {} is missing", name));
    return {};
  }
  auto origin = originOf(url);
  if (!origin) return base::Fail(base::Wrap(origin.error(), fmt::format("discovery: {}", name)));
  if (*origin != issuer_origin) {
    return base::Fail(fmt::format("discovery: {} {} is not on the issuer origin {}", name, *origin,
                                  issuer_origin));
  }
  return {};
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // When no port can be split off, the whole text is used; the bracket trimming then turns "[::1]"
  // into "::1".
  std::string_view name = SplitOffPort(host).value_or(host);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  std::string lowered = Lower(name);
  // A trailing dot is not removed, so "localhost." matches neither name, fails to parse as an
  // address, and is refused.
  if (lowered == "localhost" || lowered.ends_with(".localhost")) return true;
  return IsLoopbackAddress(lowered);
}

base::Result<std::string> originOf(std::string_view url) {
  if (url.empty()) return base::Fail("empty URL");
  // Errors from the URL parser are returned unchanged.
  TARVEL_ASSIGN_OR_RETURN(base::Url parsed, base::ParseUrl(url));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return base::Fail(fmt::format("scheme {:?} is not http or https", parsed.scheme));
  }
  if (parsed.host.empty()) return base::Fail(fmt::format("no host in {:?}", url));
  return parsed.scheme + "://" + Lower(parsed.host);
}

base::Status ValidateEndpoints(std::string_view server_url, std::string_view issuer,
                               std::string_view authorize_url, std::string_view token_url,
                               std::string_view revoke_url) {
  TARVEL_ASSIGN_OR_RETURN(std::string server_origin, originOf(server_url), "discovery: server URL");
  TARVEL_ASSIGN_OR_RETURN(std::string issuer_origin, originOf(issuer), "discovery: issuer");
  if (issuer_origin != server_origin) {
    return base::Fail(
        fmt::format("discovery: issuer {} does not match server {}", issuer_origin, server_origin));
  }
  // Checks run in order (authorization, token, revocation) and the first failure is returned, so
  // when both required endpoints are missing, authorization_endpoint is the one reported.
  TARVEL_RETURN_IF_ERROR(
      CheckEndpoint("authorization_endpoint", authorize_url, /*required=*/true, issuer_origin));
  TARVEL_RETURN_IF_ERROR(
      CheckEndpoint("token_endpoint", token_url, /*required=*/true, issuer_origin));
  TARVEL_RETURN_IF_ERROR(
      CheckEndpoint("revocation_endpoint", revoke_url, /*required=*/false, issuer_origin));
  return {};
}

base::Result<Endpoints> Discover(const base::Context& ctx, base::HttpClient& hc,
                                 std::string_view server_url) {
  base::HttpRequest request;
  request.method = "GET";
  request.url = std::string(TrimTrailingSlashes(server_url)) + std::string(kWellKnownPath);
  TARVEL_ASSIGN_OR_RETURN(base::HttpResponse response, hc.Do(ctx, request));
  // The client does not follow redirects: a 3xx fails here like any other
  // status, so the document only ever comes from the address itself.
  if (response.status != 200) {
    // status_text includes the code and the reason, as in "404 Not Found".
    return base::Fail(fmt::format("discovery: unexpected status {}", response.status_text));
  }

  // Decoding errors, which start with "json: ", are returned without a discovery prefix.
  TARVEL_ASSIGN_OR_RETURN(nlohmann::json doc, DecodeObject(response.body));
  Endpoints ep;
  // A missing or null key leaves its field empty; ValidateEndpoints then rejects an empty issuer
  // or an empty required endpoint.
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "issuer", ep.Issuer));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "authorization_endpoint", ep.AuthorizeURL));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "token_endpoint", ep.TokenURL));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "revocation_endpoint", ep.RevokeURL));

  // Validation uses the caller's server_url as given; trailing slashes do not matter here because
  // originOf drops the path.
  TARVEL_RETURN_IF_ERROR(
      ValidateEndpoints(server_url, ep.Issuer, ep.AuthorizeURL, ep.TokenURL, ep.RevokeURL));
  return ep;
}

}  // namespace tarvel::auth
