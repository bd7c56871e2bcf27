#ifndef TARVEL_PLATFORM_DETACHED_H_
#define TARVEL_PLATFORM_DETACHED_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace tarvel::platform {

// Starts argv[0] (looked up in PATH when it has no '/') with these arguments
// as a process of its own: a new session, standard streams on /dev/null, no
// other inherited descriptor, and no one waiting for it. No shell is
// involved, so arguments reach the program exactly as given. Returns once
// the program has been executed; a program that cannot be started fails
// with "start <argv[0]>: <reason>".
base::Status StartDetached(const std::vector<std::string>& argv);

struct DetachedOptions {
  // The program's working folder; empty: ours. A folder that cannot be
  // entered fails the start.
  std::string working_dir;
  // "NAME=value" entries added to our environment (later ones win).
  std::vector<std::string> extra_env;
};
base::Status StartDetached(const std::vector<std::string>& argv, const DetachedOptions& options);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_DETACHED_H_
