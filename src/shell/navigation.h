#ifndef TARVEL_SHELL_NAVIGATION_H_
#define TARVEL_SHELL_NAVIGATION_H_

#include <string_view>

// Which addresses the window may show itself and which go to the user's
// browser instead. The window only ever shows the UI bridge's pages: anything
// else loaded into it would run next to the session cookie.
namespace tarvel::shell {

// Whether `uri` is on `origin` ("http://127.0.0.1:<port>", no trailing
// slash): the origin followed by the end, "/", "?" or "#". Lookalikes such as
// "http://127.0.0.1:<port>0/", "http://127.0.0.1:<port>.evil/" or
// "http://127.0.0.1:<port>@evil/" are not.
bool IsAppAddress(std::string_view uri, std::string_view origin);

// Whether an address refused by the window may be handed to the user's
// browser: http, https and mailto only (case-insensitive scheme); never
// file:, data:, javascript: or a custom scheme.
bool OpensInBrowser(std::string_view uri);

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_NAVIGATION_H_
