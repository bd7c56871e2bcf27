#ifndef TARVEL_MAPPING_MODEL_H_
#define TARVEL_MAPPING_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::mapping {

// One local mapping: a source folder paired with a destination folder on the
// server. Its ID is the server's mapping id.
struct Mapping {
  int64_t ID = 0;
  std::string Name;
  std::string SourcePath;  // absolute local folder, as the caller stored it
  int64_t DirectoryID = 0;
  std::string RemoteFolderName;
  bool Enabled = false;  // the server's flag as last known
  bool Paused = false;   // paused by the user on this device
  // An absent list (nullopt) is stored as JSON null, an empty one as []; both
  // read back as an empty list, so a record read from the store always holds
  // a value. IncludePatterns is stored and returned but no scan consults it.
  std::optional<std::vector<std::string>> IncludePatterns;
  std::optional<std::vector<std::string>> ExcludePatterns;
  int ScanIntervalSeconds = 0;
  int StableFileSeconds = 0;

  bool operator==(const Mapping&) const = default;
};

// The exclude patterns a new mapping starts with, in this order.
std::vector<std::string> DefaultExcludes();

}  // namespace tarvel::mapping

#endif  // TARVEL_MAPPING_MODEL_H_
