#include "shell/request_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarvel::shell {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsOwnHost(std::string_view host, int port) {
  return EqualsIgnoreCase(host, fmt::format("127.0.0.1:{}", port)) ||
         EqualsIgnoreCase(host, fmt::format("localhost:{}", port));
}

bool IsOwnOrigin(std::string_view origin, int port) {
  return EqualsIgnoreCase(origin, fmt::format("http://127.0.0.1:{}", port)) ||
         EqualsIgnoreCase(origin, fmt::format("http://localhost:{}", port));
}

bool IsJsonContentType(std::string_view content_type) {
  return EqualsIgnoreCase(Trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

}  // namespace tarvel::shell
