#ifndef TARVEL_REMOTEAPI_JSON_DECODE_H_
#define TARVEL_REMOTEAPI_JSON_DECODE_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace tarvel::remoteapi {

// Parses the first JSON value of `body`; anything after it is ignored. An
// empty body, malformed JSON or text nested deeper than base::kMaxJsonDepth
// is an error starting with "json: ".
base::Result<nlohmann::json> DecodeFirstValue(std::string_view body);

// Compact JSON text of `value`. Text that is not valid UTF-8 is sent with the
// bad bytes replaced by U+FFFD rather than failing the request.
std::string EncodeJSON(const nlohmann::ordered_json& value);

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_JSON_DECODE_H_
