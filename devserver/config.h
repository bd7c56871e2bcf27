#ifndef TARVEL_DEVSERVER_CONFIG_H_
#define TARVEL_DEVSERVER_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tarvel::devserver {

// What the authorization page does with a valid request.
enum class AuthorizeMode {
  kManual,   // show the page with Approve and Deny
  kApprove,  // redirect at once with a code (tests)
  kDeny,     // redirect at once with error=access_denied (tests)
};

std::string_view AuthorizeModeName(AuthorizeMode mode);
std::optional<AuthorizeMode> ParseAuthorizeMode(std::string_view name);

// Settings that can also be changed while the server runs (admin API).
struct Settings {
  AuthorizeMode authorize_mode = AuthorizeMode::kManual;
  std::chrono::seconds access_token_lifetime{300};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  std::chrono::seconds code_lifetime{60};
  int folder_page_size = 25;
  // File name endings (compared without regard to case, e.g. ".exe") that
  // uploads refuse with ERR_FILE_TYPE_NOT_SUPPORTED.
  std::vector<std::string> blocked_extensions;
};

struct Config : Settings {
  // Listening address: a loopback address only (127.0.0.0/8, ::1, localhost).
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port; Server::port() tells which
  // Required. Holds state.json, the stored files (files/) and partial uploads
  // (tmp/).
  std::filesystem::path data_dir;
  // Prefix of every route ("" or e.g. "/tarvel"), to serve a server address
  // that carries a path.
  std::string base_path;
  // Seed of the random source that decides probabilistic faults.
  uint64_t seed = 1;
  // Keep devices, grants, folders, mappings and documents in
  // data_dir/state.json across restarts.
  bool persist = true;
  // Worker threads; each open keep-alive connection holds one.
  int threads = 64;
  std::chrono::seconds keep_alive_timeout{10};
  std::chrono::seconds read_timeout{60};
  // Time source for token, code and device times; the system clock when null.
  base::Clock* clock = nullptr;
  // The one user every sign-in belongs to.
  std::string user_full_name = "Dev User";
  std::string user_email = "dev@tarvel.test";
};

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_CONFIG_H_
