#ifndef TARVEL_REMOTEAPI_TOKEN_SOURCE_H_
#define TARVEL_REMOTEAPI_TOKEN_SOURCE_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::remoteapi {

// Where the API client gets its bearer tokens (the auth Session in practice).
// Implementations are called from many threads at once and serialise their
// own refreshes.
class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // The current valid access token, refreshed first if needed.
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
  // A new access token after the server rejected `rejected`. When another
  // caller already replaced `rejected`, its newer token is handed out
  // without refreshing again.
  virtual base::Result<std::string> ForceRefresh(const base::Context& ctx,
                                                 std::string_view rejected) = 0;
};

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_TOKEN_SOURCE_H_
