#ifndef TARVEL_SERVICES_SERVER_URL_H_
#define TARVEL_SERVICES_SERVER_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::services {

// Turns the server address typed in the sign-in form into the canonical
// address: without a scheme, http for a loopback host and https for any
// other; scheme in lower case, plain http only to a loopback host, trailing slashes, query and
// fragment dropped, host and port kept as typed. The error's message is meant for the user.
base::Result<std::string> NormalizeServerURL(std::string_view raw);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_SERVER_URL_H_
