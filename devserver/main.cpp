// tarvel-devserver --listen 127.0.0.1:8080 --data DIR [--auto-approve]
//   [--access-token-lifetime SECONDS] [--base-path /PREFIX] [--seed N]
// Serves the development Tarvel server until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "devserver/server.h"

namespace {

using tarvel::devserver::AuthorizeMode;
using tarvel::devserver::Config;
using tarvel::devserver::Server;

// The options listed here match the branches in main; --data is the only one that is required.
constexpr char kUsage[] =
    "usage: tarvel-devserver --listen 127.0.0.1:PORT --data DIR [--auto-approve]\n"
    "                        [--access-token-lifetime SECONDS] [--base-path /PREFIX]\n"
    "                        [--page-size N] [--seed N] [--no-persist]\n";

bool ParseInt(std::string_view text, long long& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must parse, with only an optional leading minus sign, so "80x" and "" are
  // refused.
  return ec == std::errc() && ptr == text.data() + text.size();
}

// host:port, [v6]:port
bool ParseListen(std::string_view text, Config& config) {
  // The last colon splits host from port, so "[::1]:8080" gives host "::1"; the host itself is not
  // checked here.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  long long port = 0;
  // Port 0 is accepted and asks for any free port.
  if (!ParseInt(text.substr(colon + 1), port) || port < 0 || port > 65535) return false;
  config.host = std::string(host);
  config.port = static_cast<int>(port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  config.port = 8080;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument; an option at the end with no value prints the usage and exits with
    // status 2.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    long long n = 0;
    if (arg == "--listen") {
      if (!ParseListen(value(), config)) {
        std::fputs("tarvel-devserver: --listen needs HOST:PORT\n", stderr);
        return 2;
      }
    } else if (arg == "--data") {
      config.data_dir = std::string(value());
    } else if (arg == "--auto-approve") {
      config.authorize_mode = AuthorizeMode::kApprove;
    } else if (arg == "--access-token-lifetime" && ParseInt(value(), n) && n > 0) {
      config.access_token_lifetime = std::chrono::seconds(n);
    } else if (arg == "--page-size" && ParseInt(value(), n) && n > 0) {
      config.folder_page_size = static_cast<int>(n);
    } else if (arg == "--seed" && ParseInt(value(), n)) {
      // A negative seed passes ParseInt and wraps when converted to uint64_t.
      config.seed = static_cast<uint64_t>(n);
    } else if (arg == "--base-path") {
      config.base_path = std::string(value());
    } else if (arg == "--no-persist") {
      config.persist = false;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (config.data_dir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads started later inherit this mask, so SIGINT and SIGTERM stay pending until sigwait
  // below takes them, instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = Server::Start(config);
  if (!server) {
    fmt::print(stderr, "tarvel-devserver: {}\n", server.error().Message());
    return 1;
  }
  fmt::print("tarvel-devserver: serving {} (data {})\n", (*server)->BaseURL(),
             config.data_dir.string());
  // Pushes the ready line out at once, even when stdout is a pipe.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until a stop signal arrives; the server is then stopped before main returns 0.
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}
