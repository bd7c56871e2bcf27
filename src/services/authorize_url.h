#ifndef TARVEL_SERVICES_AUTHORIZE_URL_H_
#define TARVEL_SERVICES_AUTHORIZE_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::services {

// The address the browser opens to sign in: the server's authorization
// endpoint with its own query parameters kept and the code-flow parameters
// (response type, client id, redirect URI, scope, state, PKCE challenge and
// method) set over any of the same name, keys in sorted order. Fails with
// "authorization endpoint: <cause>" when the endpoint does not parse.
base::Result<std::string> authorizeURL(std::string_view authorize_endpoint,
                                       std::string_view redirect_uri, std::string_view state,
                                       std::string_view code_challenge);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_AUTHORIZE_URL_H_
