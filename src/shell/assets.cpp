/*
 * Supplies the front end's files to the bridge by request path. PlaceholderAssets renders one HTML
 * page when it is built, listing the registry's services and methods, and answers only "/" and
 * "/index.html" with it. EmbeddedAssets looks each path up in a compiled-in file table. It takes
 * the content type from ContentTypeFor and the cache lifetime from whether the path lies under
 * "/assets/". Neither handler changes after construction, so concurrent Find calls only read
 * shared data.
 */
#include "shell/assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tarvel::shell {

PlaceholderAssets::PlaceholderAssets(const CallRegistry& calls) {
  // Bound names are identifiers, so they need no HTML escaping.
  std::string list;
  // The nesting follows the order in which Listing yields services and methods; the page adds no
  // sorting of its own.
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
  // Every other path, including "" and "/app.js", has no file here.
  if (path != "/" && path != "/index.html") return std::nullopt;
  // cache_control stays empty, so the page gets the server's default rather than a lifetime of its
  // own.
  return Asset{"text/html; charset=utf-8", page_};
}

std::string ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  }};
  // Only the last path segment is searched for a dot. In "/assets.v2/file" the name is "file",
  // which has no dot, so the result is "application/octet-stream".
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension runs from the last dot: "/archive.tar.gz" gives ".gz", which is not in the
    // table and so falls through.
    const std::string_view extension = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return std::string(type);
    }
  }
  return "application/octet-stream";
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedFile> files) : files_(files) {}

std::optional<Asset> EmbeddedAssets::Find(std::string_view path) const {
  // The rewrite happens before the lookup, so "/" gets the content type and cache lifetime of
  // "/index.html".
  if (path == "/") path = "/index.html";
  // This is a linear search; if two entries share a path, the first one wins.
  auto file = std::ranges::find(files_, path, &EmbeddedFile::path);
  if (file == files_.end()) return std::nullopt;
  // The body is copied with its length, so NUL bytes survive. 31536000 seconds is 365 days.
  return Asset{.content_type = ContentTypeFor(path),
               .body = std::string(file->bytes),
               .cache_control = path.starts_with("/assets/") ? "public, max-age=31536000, immutable"
                                                             : "no-cache"};
}

}  // namespace tarvel::shell
