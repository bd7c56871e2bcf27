#ifndef TARVEL_PLATFORM_DATA_DIR_H_
#define TARVEL_PLATFORM_DATA_DIR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::platform {

// The agent's data directory, "Tarvel/SyncAgent" below $XDG_DATA_HOME, or
// below $HOME/.local/share when XDG_DATA_HOME is unset, empty or relative.
// Creates it and every missing parent with mode 0700 and returns its path.
// Fails when HOME is needed but unset or empty, or a directory cannot be
// created ("mkdir /x/Tarvel: Not a directory"). The caller adds the
// context: start-up reports "data directory: <error>".
base::Result<std::string> DataDir();

// The same rule over given variable values (empty means unset).
base::Result<std::string> DataDirFrom(std::string_view xdg_data_home, std::string_view home);

// $XDG_RUNTIME_DIR when it is set to an absolute path, else empty: the
// per-login directory for sockets and locks.
std::string RuntimeDir();

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_DATA_DIR_H_
