#include "services/auth_state.h"

namespace tarvel::services {

nlohmann::ordered_json ToJson(const AuthState& state) {
  return {{"state", state.State}, {"serverUrl", state.ServerURL}, {"detail", state.Detail}};
}

}  // namespace tarvel::services
