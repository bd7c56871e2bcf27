#ifndef TARVEL_TESTUTIL_SCOPED_ENV_H_
#define TARVEL_TESTUTIL_SCOPED_ENV_H_

#include <stdlib.h>

#include <optional>
#include <string>

namespace tarvel::testutil {

// Sets (or, for nullopt, unsets) an environment variable for the life of the
// object and restores the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_SCOPED_ENV_H_
