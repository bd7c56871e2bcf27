#ifndef TARVEL_SHELL_EMBEDDED_FRONTEND_H_
#define TARVEL_SHELL_EMBEDDED_FRONTEND_H_

#include <memory>
#include <span>

#include "shell/assets.h"

namespace tarvel::shell {

// The web front end's build, compiled into the program (library
// shell_frontend); empty in a build made without the front end.
std::span<const EmbeddedFile> EmbeddedFrontend();

// A handler serving EmbeddedFrontend(); nullptr (the bridge's plain page)
// in a build made without the front end.
std::shared_ptr<const AssetHandler> FrontEndAssets();

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_EMBEDDED_FRONTEND_H_
