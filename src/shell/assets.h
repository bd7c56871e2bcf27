#ifndef TARVEL_SHELL_ASSETS_H_
#define TARVEL_SHELL_ASSETS_H_

#include <optional>
#include <string>
#include <string_view>

#include "shell/calls.h"

namespace tarvel::shell {

// One file of the front end.
struct Asset {
  std::string content_type;  // "text/html; charset=utf-8"
  std::string body;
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

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_ASSETS_H_
