#include "shell/assets.h"

#include <fmt/format.h>

namespace tarvel::shell {

PlaceholderAssets::PlaceholderAssets(const CallRegistry& calls) {
  // Bound names are identifiers, so they need no HTML escaping.
  std::string list;
  for (const auto& [service, methods] : calls.Listing()) {
    list += fmt::format("<li>{}<ul>\n", service);
    for (const std::string& method : methods) list += fmt::format("<li>{}</li>\n", method);
    list += "</ul></li>\n";
  }
  page_ = fmt::format(
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head><meta charset=\"utf-8\"><title>Tarvel Sync Agent</title></head>\n"
      "<body>\n"
      "<h1>Tarvel Sync Agent</h1>\n"
      "<p>The user interface is not part of this build yet. Bound services:</p>\n"
      "<ul>\n{}</ul>\n"
      "</body>\n"
      "</html>\n",
      list);
}

std::optional<Asset> PlaceholderAssets::Find(std::string_view path) const {
  if (path != "/" && path != "/index.html") return std::nullopt;
  return Asset{"text/html; charset=utf-8", page_};
}

}  // namespace tarvel::shell
