#ifndef TARVEL_SHELL_ASSETS_H_
#define TARVEL_SHELL_ASSETS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/calls.h"

namespace tarvel::shell {

// One file of the front end.
struct Asset {
  std::string content_type;  // "text/html; charset=utf-8"
  std::string body;
  // Empty: the server's default, "no-store".
  std::string cache_control;
};

// The front end's files by request path ("/" is the page itself). The
// embedded front-end build plugs in here. Called from several threads at once.
class AssetHandler {
 public:
  virtual ~AssetHandler() = default;
  // nullopt when there is no such file.
  virtual std::optional<Asset> Find(std::string_view path) const = 0;
};

// Until the front end is embedded: "/" and "/index.html" are a plain page
// that lists the bound services and their methods.
class PlaceholderAssets : public AssetHandler {
 public:
  explicit PlaceholderAssets(const CallRegistry& calls);
  std::optional<Asset> Find(std::string_view path) const override;

 private:
  std::string page_;
};

// One file of a front-end build compiled into the program: its path from the
// build's root ("/index.html", "/assets/index-3f2a9c.js") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The content type a browser needs for a front-end file, by its extension;
// "application/octet-stream" for an unknown one.
std::string ContentTypeFor(std::string_view path);

// Serves a front-end build: "/" is "/index.html". The page is always checked
// again ("no-cache"), so a new build shows at once; files under "/assets/"
// carry a content hash in their names and are cached for a year.
class EmbeddedAssets : public AssetHandler {
 public:
  // `files` must outlive the handler (compiled-in data does).
  explicit EmbeddedAssets(std::span<const EmbeddedFile> files);
  std::optional<Asset> Find(std::string_view path) const override;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_ASSETS_H_
