#ifndef TARVEL_MAPPING_VALIDATOR_H_
#define TARVEL_MAPPING_VALIDATOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mapping/model.h"

namespace tarvel::mapping {

// Lexical cleaning of a POSIX path: repeated separators collapse, "."
// elements vanish, ".." removes the element before it (and stays at the root
// of an absolute path), and a trailing separator is dropped except for "/".
// An empty path becomes ".". The file system is not consulted.
std::string CleanPath(std::string_view path);

// The two file-system questions that validation asks. Tests wrap the system
// probe to inject failures the test user cannot cause (root reads any folder).
class DirectoryProbe {
 public:
  virtual ~DirectoryProbe() = default;
  // Whether the entry (links followed) is a directory; the system's error when
  // it cannot be examined.
  virtual base::Result<bool> IsDirectory(const std::string& path) const = 0;
  // Reads the directory's whole listing; the system's error when that fails.
  virtual base::Status ReadListing(const std::string& path) const = 0;
};

// The probe over the real file system.
const DirectoryProbe& SystemDirectoryProbe();

// Checks that `path` may become the source of a new mapping: absolute, an
// existing directory (links followed) whose listing can be read in full, and
// neither equal to, inside nor above the source of any mapping in `existing`
// (compared by their cleaned paths, without case folding, whole path elements only).
// Returns the first problem found; changes nothing.
base::Status ValidateSource(const std::string& path, const std::vector<Mapping>& existing,
                            const DirectoryProbe& probe = SystemDirectoryProbe());

}  // namespace tarvel::mapping

#endif  // TARVEL_MAPPING_VALIDATOR_H_
