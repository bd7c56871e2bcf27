#ifndef TARVEL_SECRETS_STORE_H_
#define TARVEL_SECRETS_STORE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::secrets {

// Get of a key that holds nothing.
inline constexpr base::Sentinel kErrNotFound{"secrets: not found"};
// Set of a value (or under a service name) larger than the store accepts.
inline constexpr base::Sentinel kErrTooBig{"data passed to Set was too big"};
// Nothing answers for the secret store (no session bus, or no provider on
// it). The refresh token is never kept anywhere else, so the user has to
// start one; the text says so.
inline constexpr base::Sentinel kErrNoSecretService{
    "no secret service is running: start gnome-keyring or another Secret Service provider"};

// The service every secret of the agent is filed under.
inline constexpr std::string_view kServiceName = "tarvel-sync-agent";
// The only key in use: the OAuth refresh token.
inline constexpr std::string_view kRefreshTokenKey = "refresh_token";

// Limits kept by every store, so that a secret accepted here would also fit
// the system credential stores the agent is built for.
inline constexpr size_t kMaxValueBytes = 2560;
inline constexpr size_t kMaxServiceBytes = 511;

// The secret store the rest of the agent sees. Implementations keep no state
// that needs ordering; callers that need it hold their own lock.
class Store {
 public:
  virtual ~Store() = default;
  // The stored value, or kErrNotFound.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  // Creates or replaces the value; kErrTooBig above the limits.
  virtual base::Status Set(std::string_view key, std::string_view value) = 0;
  // Removes the value; a key that holds nothing counts as deleted.
  virtual base::Status Delete(std::string_view key) = 0;
};

// kErrTooBig when `value` or `service` exceeds the limits above.
base::Status CheckSetLimits(std::string_view service, std::string_view value);

}  // namespace tarvel::secrets

#endif  // TARVEL_SECRETS_STORE_H_
