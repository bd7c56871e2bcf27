#ifndef TARVEL_SERVICES_BOUND_METHOD_H_
#define TARVEL_SERVICES_BOUND_METHOD_H_

// The form in which the services are offered to the front end: named
// methods that take the call's JSON argument array and give a JSON result
// (null for methods without one) or an error whose message the front end
// shows. Nothing here knows how calls travel.

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::services {

// `ctx` is the call's scope: server calls made for it end with it.
using MethodHandler = std::function<base::Result<nlohmann::ordered_json>(const nlohmann::json& args,
                                                                         const base::Context& ctx)>;

struct BoundMethod {
  std::string Name;
  MethodHandler Call;
  // The call waits for the user (a dialog), so it runs without the usual
  // time limit: only the page or the agent going away ends it.
  bool WaitsForUser = false;
};

struct BoundService {
  std::string Name;  // "AuthService", ...
  std::vector<BoundMethod> Methods;
};

// The argument array of one call, read with messages that name the method
// and the argument: "CreateMapping: argument 3 (directory id) must be an
// integer". Indexes count from 0; messages count from 1.
class CallArgs {
 public:
  // Fails unless `args` is an array of exactly `count` values. `args` must
  // outlive the CallArgs.
  static base::Result<CallArgs> Expect(std::string_view method, const nlohmann::json& args,
                                       size_t count);

  base::Result<std::string> String(size_t index, std::string_view what) const;
  base::Result<bool> Bool(size_t index, std::string_view what) const;
  base::Result<int64_t> Int(size_t index, std::string_view what) const {
    return IntIn(index, what, std::numeric_limits<int64_t>::min(),
                 std::numeric_limits<int64_t>::max());
  }
  // An integer between `min` and `max`, else "... is out of range".
  base::Result<int64_t> IntIn(size_t index, std::string_view what, int64_t min, int64_t max) const;
  // An integer, or nullopt for null.
  base::Result<std::optional<int64_t>> OptionalInt(size_t index, std::string_view what) const;

 private:
  CallArgs(std::string_view method, const nlohmann::json& args) : method_(method), args_(&args) {}
  base::Error Wrong(size_t index, std::string_view what, std::string_view must) const;

  std::string method_;
  const nlohmann::json* args_;
};

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_BOUND_METHOD_H_
