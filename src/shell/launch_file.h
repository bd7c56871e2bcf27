#ifndef TARVEL_SHELL_LAUNCH_FILE_H_
#define TARVEL_SHELL_LAUNCH_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

// The file that tells the user (and scripts) where the running agent's
// interface is: one line, the launch address with its token.
namespace tarvel::shell {

// "<runtime_dir>/tarvel-sync-agent/launch-url", or "<data_dir>/launch-url"
// when there is no runtime directory (empty `runtime_dir`).
std::string LaunchFilePath(std::string_view runtime_dir, std::string_view data_dir);

// Writes `url` and a newline to `path` with mode 0600, replacing an older file
// whole; its folder is created, and set, to mode 0700. Errors name the path,
// never the address.
base::Status WriteLaunchFile(const std::string& path, std::string_view url);

// Removes the file; a file that is already gone is no error.
base::Status RemoveLaunchFile(const std::string& path);

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_LAUNCH_FILE_H_
