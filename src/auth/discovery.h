#ifndef TARVEL_AUTH_DISCOVERY_H_
#define TARVEL_AUTH_DISCOVERY_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::auth {

// The OAuth endpoint set of one server; a plain value.
struct Endpoints {
  std::string Issuer;
  std::string AuthorizeURL;
  std::string TokenURL;
  std::string RevokeURL;  // may be empty

  bool operator==(const Endpoints&) const = default;
};

// Fetches "<server>/.well-known/oauth-authorization-server" with one GET
// bounded only by `ctx`, decodes its four fields and validates them against
// `server_url`. Transport and JSON decoding errors pass through unchanged.
base::Result<Endpoints> Discover(const base::Context& ctx, base::HttpClient& hc,
                                 std::string_view server_url);

// Checks that the issuer lives on the server's origin and that every endpoint
// lives on the issuer's origin; the revocation endpoint may be empty.
base::Status ValidateEndpoints(std::string_view server_url, std::string_view issuer,
                               std::string_view authorize_url, std::string_view token_url,
                               std::string_view revoke_url);

// True when `host` (a URL's host part, possibly with a port and IPv6
// brackets) names this machine: localhost, *.localhost, 127.0.0.0/8, ::1 and
// the IPv4-mapped forms of 127.0.0.0/8. The only hosts plain http may reach.
bool IsLoopbackHost(std::string_view host);

// "scheme://host[:port]" of an http or https URL, host part lower-cased and
// the port kept exactly as written.
base::Result<std::string> originOf(std::string_view url);

}  // namespace tarvel::auth

#endif  // TARVEL_AUTH_DISCOVERY_H_
