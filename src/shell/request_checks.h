#ifndef TARVEL_SHELL_REQUEST_CHECKS_H_
#define TARVEL_SHELL_REQUEST_CHECKS_H_

#include <string_view>

// Header checks of the bridge's requests, apart from the secrets.
namespace tarvel::shell {

// "127.0.0.1:<port>" or "localhost:<port>" (case aside): a page reached
// through any other name may be a DNS-rebinding attack.
bool IsOwnHost(std::string_view host, int port);

// "http://127.0.0.1:<port>" or "http://localhost:<port>" (case aside).
bool IsOwnOrigin(std::string_view origin, int port);

// The media type is application/json, with or without parameters.
bool IsJsonContentType(std::string_view content_type);

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_REQUEST_CHECKS_H_
