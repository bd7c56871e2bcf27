#ifndef TARVEL_TESTUTIL_DESKTOP_FILE_H_
#define TARVEL_TESTUTIL_DESKTOP_FILE_H_

#include <optional>
#include <string>

namespace tarvel::testutil {

// The full path of `name` found in $PATH; nullopt when it is not there.
std::optional<std::string> FindProgram(const std::string& name);

// What desktop-file-validate says about a file.
struct Validation {
  int status = 0;      // its exit status (0: valid)
  std::string output;  // its complaints, if any
};

// Runs desktop-file-validate on `path`; nullopt when the tool is not
// installed (package desktop-file-utils).
std::optional<Validation> ValidateDesktopFile(const std::string& path);

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_DESKTOP_FILE_H_
