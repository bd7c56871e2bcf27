/*
 * Turns an AuthState into ordered JSON for the front end, adding signInUrl only when it is set.
 */
#include "services/auth_state.h"

namespace tarvel::services {

nlohmann::ordered_json ToJson(const AuthState& state) {
  nlohmann::ordered_json json = {
      {"state", state.State}, {"serverUrl", state.ServerURL}, {"detail", state.Detail}};
  if (!state.SignInURL.empty()) json["signInUrl"] = state.SignInURL;
  return json;
}

}  // namespace tarvel::services
