#ifndef TARVEL_AUTH_JSON_DECODE_H_
#define TARVEL_AUTH_JSON_DECODE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::auth {

// Decoding helpers for the small JSON documents of the OAuth endpoints. Their
// errors start with "json: " and never throw.

// Parses `body` as exactly one JSON object, refusing one nested deeper than
// base::kMaxJsonDepth.
base::Result<nlohmann::json> DecodeObject(std::string_view body);

// Reads the member `key` of `object` when it is present and not null; a
// member of another type is a decoding error.
base::Status ReadString(const nlohmann::json& object, const char* key, std::string& out);
base::Status ReadInt64(const nlohmann::json& object, const char* key, int64_t& out);

}  // namespace tarvel::auth

#endif  // TARVEL_AUTH_JSON_DECODE_H_
