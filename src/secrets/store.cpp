/*
 * Holds the size check the stores run before writing; a size equal to a limit passes.
 */
#include "secrets/store.h"

namespace tarvel::secrets {

base::Status CheckSetLimits(std::string_view service, std::string_view value) {
  if (value.size() > kMaxValueBytes || service.size() > kMaxServiceBytes) {
    return base::Fail(kErrTooBig);
  }
  return {};
}

}  // namespace tarvel::secrets
