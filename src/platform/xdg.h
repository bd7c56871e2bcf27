#ifndef TARVEL_PLATFORM_XDG_H_
#define TARVEL_PLATFORM_XDG_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::platform {

// An XDG base directory: `value` (the variable's content) when it is an
// absolute path, else <home>/<home_relative>; trailing slashes dropped, "" for
// the root. A relative value is invalid under the XDG rules and ignored.
// `variable` names the variable in the error when neither can be used.
base::Result<std::string> XdgBaseDir(std::string_view value, std::string_view home,
                                     std::string_view home_relative, std::string_view variable);

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_XDG_H_
