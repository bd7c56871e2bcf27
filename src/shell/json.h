#ifndef TARVEL_SHELL_JSON_H_
#define TARVEL_SHELL_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

namespace tarvel::shell {

// Ordered, so that records keep the member order the front end expects.
using Json = nlohmann::ordered_json;

// Compact JSON text. Invalid UTF-8 in strings (a file name from disk, say)
// becomes U+FFFD instead of making the encoder throw.
inline std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_JSON_H_
