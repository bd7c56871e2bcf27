/*
 * Parses strict MAJOR.MINOR.PATCH text into three int64 parts and orders two versions part by
 * part; CompareVersions runs both sides through parseVersion before it compares anything.
 */
#include "updater/version.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "base/quote.h"

namespace tarvel::updater {
namespace {

// A base-10 int64 with an optional sign, digits only.
bool ParseInt(std::string_view part, int64_t& out) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  // from_chars skips no whitespace, accepts a '-' and fails on overflow, so " 1" and
  // 9223372036854775808 are refused here.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

base::Result<Version> parseVersion(std::string_view text) {
  Version parts{};
  std::string_view rest = text;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = rest.find('.');
    const bool last = i + 1 == parts.size();
    // Exactly three parts: a dot after each of the first two, none after.
    if (last != (dot == std::string_view::npos) || !ParseInt(rest.substr(0, dot), parts[i]) ||
        parts[i] < 0) {
      return base::Fail(fmt::format("{} is not MAJOR.MINOR.PATCH", base::Quote(text)));
    }
    if (!last) rest.remove_prefix(dot + 1);
  }
  return parts;
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  TARVEL_ASSIGN_OR_RETURN(Version left, parseVersion(a));
  TARVEL_ASSIGN_OR_RETURN(Version right, parseVersion(b));
  for (size_t i = 0; i < left.size(); ++i) {
    // The first differing part decides: 2.0.0 against 1.99.99 stops at 2 > 1.
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace tarvel::updater
