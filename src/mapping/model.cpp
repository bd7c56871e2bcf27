/*
 * Returns the fixed default exclude pattern list, built anew on each call.
 */
#include "mapping/model.h"

namespace tarvel::mapping {

std::vector<std::string> DefaultExcludes() {
  return {"*.tmp", "*.part", "~$*", ".DS_Store", "Thumbs.db"};
}

}  // namespace tarvel::mapping
