/*
 * Reads the JSON object body and the numeric path id of a request; on failure each reader writes
 * the 400 answer itself.
 */
#include "devserver/request_input.h"

#include "devserver/http_util.h"

namespace tarvel::devserver {

std::optional<nlohmann::json> JsonObjectBody(Call& call, EmptyBody empty) {
  if (call.req.body.empty() && empty == EmptyBody::kEmptyObject) return nlohmann::json::object();
  // Parsing with exceptions off turns bad JSON into a discarded value instead of a throw; an empty
  // body under kRefused also ends here and is refused.
  nlohmann::json body = nlohmann::json::parse(call.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    WriteError(call.res, 400, kErrInvalidInput, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<int64_t> PathId(Call& call) {
  std::optional<int64_t> id = ParseId(call.req.matches[1].str());
  if (!id) WriteError(call.res, 400, kErrInvalidInput, "malformed id");
  return id;
}

}  // namespace tarvel::devserver
