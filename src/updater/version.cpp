#include "updater/version.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace tarvel::updater {
namespace {

// A base-10 int64 with an optional sign, digits only.
bool ParseInt(std::string_view part, int64_t& out) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Result<Version> parseVersion(std::string_view text) {
  Version parts{};
  std::string_view rest = text;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = rest.find('.');
    const bool last = i + 1 == parts.size();
    // Exactly three parts: a dot after each of the first two, none after.
    if (last != (dot == std::string_view::npos) || !ParseInt(rest.substr(0, dot), parts[i]) ||
        parts[i] < 0) {
      return base::Fail(fmt::format("{} is not MAJOR.MINOR.PATCH", Quote(text)));
    }
    if (!last) rest.remove_prefix(dot + 1);
  }
  return parts;
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  TARVEL_ASSIGN_OR_RETURN(Version left, parseVersion(a));
  TARVEL_ASSIGN_OR_RETURN(Version right, parseVersion(b));
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace tarvel::updater
