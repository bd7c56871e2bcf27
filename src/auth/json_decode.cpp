#include "auth/json_decode.h"

#include <fmt/format.h>

#include <limits>

#include "base/json_nesting.h"

namespace tarvel::auth {
namespace {

base::Status WrongType(const char* key, const nlohmann::json& value, std::string_view want) {
  return base::Fail(
      fmt::format("json: member \"{}\" is {}, expected {}", key, value.type_name(), want));
}

// The parser's message without its "[json.exception.parse_error.101] " tag
// and without the "; last read: '...'" excerpt: the excerpt can hold part of
// a token from a truncated answer, and these errors end up in the log.
std::string ParseErrorText(std::string_view what) {
  if (size_t tag_end = what.find("] "); what.starts_with("[") && tag_end != what.npos) {
    what.remove_prefix(tag_end + 2);
  }
  std::string text(what);
  constexpr std::string_view kExcerpt = "; last read: '";
  if (size_t start = text.find(kExcerpt); start != std::string::npos) {
    size_t end = text.rfind("'; expected ");
    if (end == std::string::npos || end < start + kExcerpt.size()) end = text.rfind('\'');
    text.erase(start, end + 1 - start);
  }
  return text;
}

}  // namespace

base::Result<nlohmann::json> DecodeObject(std::string_view body) {
  // Parsing and walking the value recurse per level: a deep answer must not
  // reach them.
  TARVEL_RETURN_IF_ERROR(base::CheckJsonNesting(body));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("json: " + ParseErrorText(e.what()));
  }
  if (!doc.is_object()) {
    return base::Fail(fmt::format("json: expected an object, got {}", doc.type_name()));
  }
  return doc;
}

base::Status ReadString(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return WrongType(key, *it, "a string");
  out = it->get<std::string>();
  return {};
}

base::Status ReadInt64(const nlohmann::json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(fmt::format("json: member \"{}\" is out of range", key));
    }
    out = static_cast<int64_t>(value);
    return {};
  }
  if (!it->is_number_integer()) return WrongType(key, *it, "an integer");
  out = it->get<int64_t>();
  return {};
}

}  // namespace tarvel::auth
