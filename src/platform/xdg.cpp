/*
 * Resolves an XDG base directory from the variable's value or from HOME, with trailing slashes
 * removed.
 */
#include "platform/xdg.h"

#include <fmt/format.h>

namespace tarvel::platform {

base::Result<std::string> XdgBaseDir(std::string_view value, std::string_view home,
                                     std::string_view home_relative, std::string_view variable) {
  auto absolute = [](std::string_view path) { return !path.empty() && path.front() == '/'; };
  std::string base;
  if (absolute(value)) {
    base = std::string(value);
  } else if (home.empty()) {
    return base::Fail(fmt::format("neither {} nor HOME is set", variable));
  } else if (!absolute(home)) {
    return base::Fail("HOME is not an absolute path: " + std::string(home));
  } else {
    // e.g. home "/home/u" and home_relative ".config" give "/home/u/.config".
    base = fmt::format("{}/{}", home, home_relative);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Already trimmed: "/" comes back as "" and "/x//" as "/x".
  return base;
}

}  // namespace tarvel::platform
