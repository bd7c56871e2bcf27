#ifndef TARVEL_SERVICES_CALLBACK_H_
#define TARVEL_SERVICES_CALLBACK_H_

// The browser's answer to a sign-in, as received on the loopback listener.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loopback_server.h"

namespace tarvel::services {

// The path of the redirect URI on the loopback listener.
inline constexpr char kCallbackPath[] = "/oauth/callback";

// One answer: the authorization code, or why there is none.
using CallbackResult = base::Result<std::string>;

// Holds at most one CallbackResult between the listener's request threads
// and the sign-in worker. Offering never blocks; while a result waits, later
// ones are dropped, so the first answer wins.
class callbackQueue {
 public:
  // False when the slot was taken and `result` was dropped.
  bool Offer(CallbackResult result);
  // Waits for a result; ctx's error when ctx ends first.
  base::Result<CallbackResult> Receive(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<CallbackResult> slot_;  // guarded by mu_
};

using CallbackHandler = std::function<base::ServerResponse(const base::ServerRequest&)>;

// Answers every request (any method) to kCallbackPath, other paths with 404:
// a response whose state differs from `expected_state` gets a 400 page and
// delivers nothing; otherwise an "error" parameter delivers an
// authorizationError, a "code" parameter the code, and neither the error
// "authorization response carried no code". Each gets its page either way.
CallbackHandler NewCallbackHandler(std::string expected_state,
                                   std::shared_ptr<callbackQueue> queue);

// The error of an authorization answer with error code `code`:
// "consent was denied in the browser (access_denied)" for access_denied,
// "the server refused authorization: <description> (<code>)" otherwise.
base::Error authorizationError(std::string_view code, std::string_view description);

// A small HTML page with `title` as title and heading and `message` below,
// both HTML-escaped.
base::ServerResponse writePage(int status, std::string_view title, std::string_view message);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_CALLBACK_H_
