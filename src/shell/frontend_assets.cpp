#include "shell/embedded_frontend.h"

namespace tarvel::shell {

std::shared_ptr<const AssetHandler> FrontEndAssets() {
  std::span<const EmbeddedFile> files = EmbeddedFrontend();
  if (files.empty()) return nullptr;
  return std::make_shared<EmbeddedAssets>(files);
}

}  // namespace tarvel::shell
