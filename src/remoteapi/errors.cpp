/*
 * Turns a non-2xx answer of the sync API into an APIError and tells a rejected bearer token apart
 * from other failures. decodeAPIError builds the record from the body's first JSON value. ToError
 * attaches it as a base::Error payload, which IsTokenRejected recovers with base::As, also through
 * wraps.
 */
#include "remoteapi/errors.h"

#include <fmt/format.h>

#include "remoteapi/json_decode.h"

namespace tarvel::remoteapi {

std::string APIError::Text() const {
  return fmt::format("remoteapi: {} {}: {}", Status, Code, Message);
}

base::Error APIError::ToError() const { return base::Error::WithPayload(*this, Text()); }

namespace {

// Reads an optional string member; null counts as absent.
bool StringMember(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

APIError decodeAPIError(const base::HttpResponse& response) {
  APIError api{.Status = response.status};
  auto body = DecodeFirstValue(response.body);
  std::string code, message;
  // A body that is just null is accepted and yields an empty code and message, unlike an array, a
  // number or unparsable text.
  bool ok = body.has_value() && (body->is_null() || body->is_object());
  if (ok && body->is_object()) {
    ok = StringMember(*body, "code", code) && StringMember(*body, "message", message);
  }
  if (!ok) {
    api.Code = std::string(kCodeUnknown);
    return api;
  }
  api.Code = std::move(code);
  api.Message = std::move(message);
  return api;
}

bool IsTokenRejected(const base::Error& err) {
  const APIError* api = base::As<APIError>(err);
  return api != nullptr && api->Status == 401 && api->Code == kCodeUnauthorized;
}

}  // namespace tarvel::remoteapi
