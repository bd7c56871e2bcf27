/*
 * Maps service names to their methods, each binding holding a handler and a flag saying whether
 * the call waits for the user; Bind validates names and refuses duplicates. Invoke resolves the
 * service, then the method, checks nesting depth before parsing, requires the arguments to be a
 * JSON array, runs the handler, and turns every outcome into a CallAnswer whose body is {"result":
 * ...} or {"error": ...}. Listing returns method names grouped by service.
 */
#include "shell/calls.h"

#include <fmt/format.h>

#include <cctype>

#include "applog/applog.h"
#include "base/json_nesting.h"

namespace tarvel::shell {
namespace {

// A letter first, then letters, digits or underscores: "Echo" passes, while "9a", "_x" and
// anything containing a slash fail.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

CallAnswer ErrorAnswer(int status, std::string message) {
  return CallAnswer{status, Json{{"error", std::move(message)}}};
}

}  // namespace

base::Status CallRegistry::Bind(std::string_view service, std::string_view method,
                                CallHandler handler, bool waits_for_user) {
  if (!IsIdentifier(service) || !IsIdentifier(method)) {
    return base::Fail(fmt::format("bind {}/{}: not an identifier", service, method));
  }
  // The first binding for a service creates its empty method map here.
  auto& methods = services_[std::string(service)];
  // emplace never overwrites, so an existing binding stays and the second Bind fails.
  if (!methods.emplace(std::string(method), Binding{std::move(handler), waits_for_user}).second) {
    return base::Fail(fmt::format("bind {}/{}: already bound", service, method));
  }
  return {};
}

bool CallRegistry::HasService(std::string_view service) const {
  return services_.contains(service);
}

// Shared by Find and WaitsForUser; null when either the service or the method is unknown.
const CallRegistry::Binding* CallRegistry::FindBinding(std::string_view service,
                                                       std::string_view method) const {
  auto s = services_.find(service);
  if (s == services_.end()) return nullptr;
  auto m = s->second.find(method);
  return m == s->second.end() ? nullptr : &m->second;
}

const CallHandler* CallRegistry::Find(std::string_view service, std::string_view method) const {
  const Binding* binding = FindBinding(service, method);
  return binding == nullptr ? nullptr : &binding->handler;
}

bool CallRegistry::WaitsForUser(std::string_view service, std::string_view method) const {
  const Binding* binding = FindBinding(service, method);
  // An unknown binding counts as not waiting for the user.
  return binding != nullptr && binding->waits_for_user;
}

std::map<std::string, std::vector<std::string>> CallRegistry::Listing() const {
  std::map<std::string, std::vector<std::string>> listing;
  for (const auto& [service, methods] : services_) {
    auto& names = listing[service];
    // Names come out in the method map's iteration order.
    for (const auto& [method, handler] : methods) names.push_back(method);
  }
  return listing;
}

CallAnswer Invoke(const CallRegistry& calls, std::string_view service, std::string_view method,
                  std::string_view body, const base::Context& ctx) {
  // The service is checked first, so "Nope/Args" gets "unknown service Nope" and never a method
  // error.
  if (!calls.HasService(service)) {
    return ErrorAnswer(404, fmt::format("unknown service {}", service));
  }
  const CallHandler* handler = calls.Find(service, method);
  if (handler == nullptr) {
    return ErrorAnswer(404, fmt::format("unknown method {}/{}", service, method));
  }
  // The parser and the handlers recurse per level: deeper input would
  // exhaust the stack.
  if (!base::CheckJsonNesting(body)) {
    return ErrorAnswer(
        400, fmt::format("JSON arguments nested more than {} levels deep", base::kMaxJsonDepth));
  }
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The parser's own messages quote the text around the fault, so they are
  // not passed on.
  if (args.is_discarded()) return ErrorAnswer(400, "malformed JSON arguments");
  // An empty array passes; the handler decides what it needs.
  if (!args.is_array()) return ErrorAnswer(400, "arguments must be a JSON array");
  try {
    base::Result<Json> result = (*handler)(args, ctx);
    // A handler's own failure becomes 422 carrying its message.
    if (!result) return ErrorAnswer(422, result.error().Message());
    return CallAnswer{200, Json{{"result", std::move(*result)}}};
  } catch (const nlohmann::json::exception&) {
    // A handler reading an argument of the wrong type or a missing one.
    return ErrorAnswer(400, fmt::format("invalid arguments for {}/{}", service, method));
  } catch (const std::exception&) {
    // The exception's text may carry argument values; it stays out of the log.
    applog::Error("shell: call raised an exception", {{"service", service}, {"method", method}});
    return ErrorAnswer(500, fmt::format("internal error in {}/{}", service, method));
  }
}

}  // namespace tarvel::shell
