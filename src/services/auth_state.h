#ifndef TARVEL_SERVICES_AUTH_STATE_H_
#define TARVEL_SERVICES_AUTH_STATE_H_

#include <nlohmann/json.hpp>
#include <string>

namespace tarvel::services {

// The event that carries an AuthState to the front end.
inline constexpr char kEventAuthChanged[] = "auth:changed";

// Reported on top of the application's stored states while a browser
// sign-in runs.
inline constexpr char kStateLoggingIn[] = "logging_in";

// The sign-in state as the front end sees it.
struct AuthState {
  // "logging_in" while a sign-in runs, else "logged_out", "logged_in" or
  // "auth_required".
  std::string State;
  // The current server address; during a sign-in the one being signed in to.
  std::string ServerURL;
  // Why the state is what it is; always empty while "logging_in".
  std::string Detail;
  // While "logging_in": the address the browser was sent to, for a user
  // whose browser did not come up; empty otherwise.
  std::string SignInURL;

  bool operator==(const AuthState&) const = default;
};

// {"state", "serverUrl", "detail"}, in this order, then "signInUrl" when it
// is not empty.
nlohmann::ordered_json ToJson(const AuthState& state);

}  // namespace tarvel::services

#endif  // TARVEL_SERVICES_AUTH_STATE_H_
