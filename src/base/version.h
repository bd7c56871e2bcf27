#ifndef TARVEL_BASE_VERSION_H_
#define TARVEL_BASE_VERSION_H_

#include <string_view>

namespace tarvel::base {

// The agent's version: registered with the server for this device, shown in
// the app info and compared by the self-updater. Defined in one object of
// its own (library base_version, made from the project's VERSION), so a test
// build of another version only relinks that object.
extern const std::string_view kAppVersion;

}  // namespace tarvel::base

#endif  // TARVEL_BASE_VERSION_H_
