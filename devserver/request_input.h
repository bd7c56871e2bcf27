#ifndef TARVEL_DEVSERVER_REQUEST_INPUT_H_
#define TARVEL_DEVSERVER_REQUEST_INPUT_H_

// What the JSON routes read from a request. Each reader answers 400
// ERR_INVALID_INPUT itself when the request does not have it, and then
// returns nullopt, so a handler simply returns.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "devserver/service.h"

namespace tarvel::devserver {

// Whether a route without a body gets an empty object (the admin API, whose
// settings are all optional) or the 400 (the sync API).
enum class EmptyBody { kRefused, kEmptyObject };

// The body as a JSON object.
std::optional<nlohmann::json> JsonObjectBody(Call& call, EmptyBody empty);

// The decimal id captured by the route pattern's first group.
std::optional<int64_t> PathId(Call& call);

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_REQUEST_INPUT_H_
