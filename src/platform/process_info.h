#ifndef TARVEL_PLATFORM_PROCESS_INFO_H_
#define TARVEL_PLATFORM_PROCESS_INFO_H_

#include <string>

#include "base/error.h"

namespace tarvel::platform {

// The platform text the agent reports for itself (device registration, app
// info).
inline constexpr char kPlatformName[] = "linux";

// The absolute path of the running executable (/proc/self/exe resolved).
base::Result<std::string> ExecutablePath();

// The machine's host name.
base::Result<std::string> HostName();

// $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_PROCESS_INFO_H_
