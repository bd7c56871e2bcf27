/*
 * Keys a path as its exact bytes, with no case or Unicode folding.
 */
#include "platform/path_key.h"

namespace tarvel::platform {

std::string PathKey(std::string_view path) { return std::string(path); }

}  // namespace tarvel::platform
