#ifndef TARVEL_SHELL_SESSIONS_H_
#define TARVEL_SHELL_SESSIONS_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::shell {

// `bytes` random bytes from OpenSSL's generator, as lower-case hexadecimal.
base::Result<std::string> RandomHex(size_t bytes);

// The secrets that admit a page. The launch token (256 random bits, valid
// until the process ends) is redeemed for a session value, a fresh one per
// page load, which the page then presents in a request header. Comparisons take the
// same time wherever the first differing byte is. Safe from any thread.
class Sessions {
 public:
  static base::Result<std::unique_ptr<Sessions>> Create();

  const std::string& LaunchToken() const { return launch_token_; }
  bool IsLaunchToken(std::string_view candidate) const;

  // A new session value. Only the 32 newest stay valid: a browser that was
  // displaced opens the launch address again.
  base::Result<std::string> Open();
  bool IsOpen(std::string_view candidate) const;

 private:
  explicit Sessions(std::string launch_token) : launch_token_(std::move(launch_token)) {}

  const std::string launch_token_;
  mutable std::mutex mu_;
  std::deque<std::string> open_;  // guarded by mu_; oldest first
};

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_SESSIONS_H_
