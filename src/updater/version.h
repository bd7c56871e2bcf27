#ifndef TARVEL_UPDATER_VERSION_H_
#define TARVEL_UPDATER_VERSION_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::updater {

// MAJOR.MINOR.PATCH as three non-negative 64-bit numbers. Each part is a
// base-10 integer with an optional sign and leading zeros ("01.2.3" is
// 1.2.3); a "v" prefix, a pre-release or a build suffix is refused with
// "\"<text>\" is not MAJOR.MINOR.PATCH".
using Version = std::array<int64_t, 3>;
base::Result<Version> parseVersion(std::string_view text);

// 1 when a is newer, -1 when b is newer, 0 when equal; numeric per part, so
// 1.2.10 is newer than 1.2.9. The first parse error comes back unchanged.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_VERSION_H_
