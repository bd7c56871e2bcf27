#include "remoteapi/json_decode.h"

#include <sstream>
#include <string>

#include "base/json_nesting.h"

namespace tarvel::remoteapi {

base::Result<nlohmann::json> DecodeFirstValue(std::string_view body) {
  // Parsing and walking the value recurse per level: a deep answer must not
  // reach them.
  TARVEL_RETURN_IF_ERROR(base::CheckJsonNesting(body));
  // The stream form of the parser stops after the first complete value.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Fail("json: " + std::string(what));
  }
  return value;
}

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvel::remoteapi
