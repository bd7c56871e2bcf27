#ifndef TARVEL_PLATFORM_OPEN_URL_H_
#define TARVEL_PLATFORM_OPEN_URL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvel::platform {

// The command that opens `url` in the user's browser. `browser` is the value
// of $BROWSER: a command split at white space, in which every "%s" is
// replaced by the URL, or which gets the URL as its last argument when it
// has no "%s". An empty or blank value means "xdg-open <url>".
std::vector<std::string> BrowserCommand(std::string_view url, std::string_view browser);

// Opens `url` in the user's browser ($BROWSER, else xdg-open) as a detached
// process. The URL is passed as an argument, never through a shell.
base::Status OpenURL(std::string_view url);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_OPEN_URL_H_
