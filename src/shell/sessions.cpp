#include "shell/sessions.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tarvel::shell {
namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kMaxSessions = 32;

bool SecretEquals(std::string_view secret, std::string_view candidate) {
  // The length of a secret is no secret: all of them have kSecretBytes.
  return secret.size() == candidate.size() &&
         CRYPTO_memcmp(secret.data(), candidate.data(), secret.size()) == 0;
}

}  // namespace

base::Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return base::Fail(fmt::format("random bytes: {}", reason.data()));
  }
  std::string hex;
  hex.reserve(2 * bytes);
  for (unsigned char b : buf) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

base::Result<std::unique_ptr<Sessions>> Sessions::Create() {
  TARVEL_ASSIGN_OR_RETURN(std::string token, RandomHex(kSecretBytes), "launch token");
  return std::unique_ptr<Sessions>(new Sessions(std::move(token)));
}

bool Sessions::IsLaunchToken(std::string_view candidate) const {
  return SecretEquals(launch_token_, candidate);
}

base::Result<std::string> Sessions::Open() {
  TARVEL_ASSIGN_OR_RETURN(std::string value, RandomHex(kSecretBytes), "session");
  std::lock_guard lock(mu_);
  if (open_.size() == kMaxSessions) open_.pop_front();
  open_.push_back(value);
  return value;
}

bool Sessions::IsOpen(std::string_view candidate) const {
  std::lock_guard lock(mu_);
  // Every entry is compared, so the time taken tells nothing about which
  // one came close.
  bool found = false;
  for (const std::string& value : open_) found |= SecretEquals(value, candidate);
  return found;
}

}  // namespace tarvel::shell
