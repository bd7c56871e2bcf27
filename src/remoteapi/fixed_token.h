#ifndef TARVEL_REMOTEAPI_FIXED_TOKEN_H_
#define TARVEL_REMOTEAPI_FIXED_TOKEN_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "remoteapi/token_source.h"

namespace tarvel::remoteapi {

// One access token handed over from elsewhere (a benchmark's setup, the
// parent of a process under test), which cannot be refreshed: once the
// server rejects it, every refresh fails with `on_rejected`.
class FixedToken : public TokenSource {
 public:
  FixedToken(std::string token, base::Error on_rejected)
      : token_(std::move(token)), on_rejected_(std::move(on_rejected)) {}

  base::Result<std::string> Token(const base::Context&) override { return token_; }
  base::Result<std::string> ForceRefresh(const base::Context&, std::string_view) override {
    return base::Fail(on_rejected_);
  }

 private:
  const std::string token_;
  const base::Error on_rejected_;
};

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_FIXED_TOKEN_H_
