#ifndef TARVEL_SHELL_CALLS_H_
#define TARVEL_SHELL_CALLS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/json.h"

namespace tarvel::shell {

// One bound method. `args` is the JSON array of the call's arguments; `ctx`
// ends after 30 seconds (unless the method waits for the user) or when the
// bridge stops. An error's message is what the page sees.
using CallHandler = std::function<base::Result<Json>(const Json& args, const base::Context& ctx)>;

// The methods the front end may call, by service and method name. Filled
// before the bridge starts and read-only afterwards.
class CallRegistry {
 public:
  // Makes `handler` callable as "<service>/<method>". Both names are
  // identifiers: a letter, then letters, digits or '_'. Fails for another
  // name or a pair that is bound already.
  // `waits_for_user`: the method shows something to the user and waits for
  // an answer (a dialog), so no time limit applies to it.
  base::Status Bind(std::string_view service, std::string_view method, CallHandler handler,
                    bool waits_for_user = false);

  bool HasService(std::string_view service) const;
  bool WaitsForUser(std::string_view service, std::string_view method) const;
  // nullptr when the pair is not bound.
  const CallHandler* Find(std::string_view service, std::string_view method) const;

  // Every service with its methods, both sorted by name.
  std::map<std::string, std::vector<std::string>> Listing() const;

 private:
  struct Binding {
    CallHandler handler;
    bool waits_for_user = false;
  };
  const Binding* FindBinding(std::string_view service, std::string_view method) const;

  std::map<std::string, std::map<std::string, Binding, std::less<>>, std::less<>> services_;
};

// The HTTP answer to one call.
struct CallAnswer {
  int status = 0;  // 200, 400, 404, 422 or 500
  Json body;       // {"result": ...} or {"error": "..."}
};

// Runs one call: finds the binding (404 for an unknown service or method),
// reads `body` as the argument array (400, also when it nests deeper than
// base::kMaxJsonDepth) and calls the handler (200, or 422 with the handler's
// error). A JSON exception thrown while the handler reads its arguments
// answers 400, any other exception 500. Error texts never quote the body.
CallAnswer Invoke(const CallRegistry& calls, std::string_view service, std::string_view method,
                  std::string_view body, const base::Context& ctx);

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_CALLS_H_
