/*
 * Reads one call's JSON argument array for the bound handlers and turns each mismatch into an
 * error that names the method and the argument. Expect checks the array and its length once, so
 * the readers may index without bounds checks; each reader checks the JSON type before get, so get
 * never meets the wrong type.
 */
#include "services/bound_method.h"

#include <fmt/format.h>

namespace tarvel::services {

base::Result<CallArgs> CallArgs::Expect(std::string_view method, const nlohmann::json& args,
                                        size_t count) {
  if (!args.is_array())
    return base::Fail(fmt::format("{}: arguments must be a JSON array", method));
  if (args.size() != count) {
    // count 1 gives "expected 1 argument", and count 0 or 2 gives "arguments".
    return base::Fail(fmt::format("{}: expected {} argument{}, got {}", method, count,
                                  count == 1 ? "" : "s", args.size()));
  }
  return CallArgs(method, args);
}

base::Result<std::string> CallArgs::String(size_t index, std::string_view what) const {
  const nlohmann::json& value = (*args_)[index];
  if (!value.is_string()) return base::Fail(Wrong(index, what, "must be a string"));
  return value.get<std::string>();
}

base::Result<bool> CallArgs::Bool(size_t index, std::string_view what) const {
  const nlohmann::json& value = (*args_)[index];
  if (!value.is_boolean()) return base::Fail(Wrong(index, what, "must be a boolean"));
  return value.get<bool>();
}

base::Result<int64_t> CallArgs::IntIn(size_t index, std::string_view what, int64_t min,
                                      int64_t max) const {
  const nlohmann::json& value = (*args_)[index];
  if (!value.is_number_integer()) return base::Fail(Wrong(index, what, "must be an integer"));
  // nlohmann keeps integers above the int64 maximum as unsigned, and get<int64_t> on them would
  // wrap; 18446744073709551615 is therefore reported as out of range rather than read as -1.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Fail(Wrong(index, what, "is out of range"));
  }
  int64_t number = value.get<int64_t>();
  if (number < min || number > max) return base::Fail(Wrong(index, what, "is out of range"));
  return number;
}

base::Result<std::optional<int64_t>> CallArgs::OptionalInt(size_t index,
                                                           std::string_view what) const {
  const nlohmann::json& value = (*args_)[index];
  if (value.is_null()) return std::nullopt;
  // Checked here as well, so that a string or fraction reads "must be an integer or null" instead
  // of Int's "must be an integer".
  if (!value.is_number_integer()) {
    return base::Fail(Wrong(index, what, "must be an integer or null"));
  }
  return Int(index, what);
}

base::Error CallArgs::Wrong(size_t index, std::string_view what, std::string_view must) const {
  // Indexes count from 0 while messages count from 1: index 2 with what "directory id" prints
  // "argument 3 (directory id)".
  return base::Error(fmt::format("{}: argument {} ({}) {}", method_, index + 1, what, must));
}

}  // namespace tarvel::services
