#ifndef TARVEL_TESTS_E2E_E2E_UTIL_H_
#define TARVEL_TESTS_E2E_E2E_UTIL_H_

// Test-only helpers the end-to-end tests share: reading what other processes
// wrote, waiting for it, and opening the agent's UI bridge as its window does.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "testutil/child_process.h"

namespace tarvel::e2e {

// The whole file; "" when it does not exist (yet).
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `pred` every 50 ms until it holds or `timeout` has passed.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The first match of `pattern`'s group 1 in the file, once it shows up; ""
// when it does not within `timeout`.
inline std::string WaitForLine(const std::filesystem::path& path, const std::string& pattern,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::string found;
  Eventually(
      [&] {
        std::smatch m;
        const std::string text = ReadAll(path);
        if (!std::regex_search(text, m, std::regex(pattern))) return false;
        found = m[1];
        return true;
      },
      timeout);
  return found;
}

// Polls `pred` like Eventually; when `timeout` runs out first, a failure
// that says what was awaited and for how long.
inline ::testing::AssertionResult WaitUntil(
    const std::string& what, const std::function<bool()>& pred,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  if (Eventually(pred, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "gave up after " << timeout.count() << " ms waiting for " << what;
}

// The exit status of `child` once it has ended (as ChildProcess::Wait gives
// it). When it still runs after `timeout`: a test failure that names `what`,
// and -1; the child is left for its owner to kill.
inline int ExitStatusWithin(testutil::ChildProcess& child, const std::string& what,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  if (!Eventually([&] { return !child.Running(); }, timeout)) {
    ADD_FAILURE() << what << " still running " << timeout.count() << " ms later";
    return -1;
  }
  return child.Wait();
}

// Sends `signal` to `child` (unless it has ended) and waits for its end as
// ExitStatusWithin does.
inline int StopWithin(testutil::ChildProcess& child, int signal, const std::string& what,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  if (child.Running()) ::kill(child.pid(), signal);
  return ExitStatusWithin(child, fmt::format("{} after signal {}", what, signal), timeout);
}

// After a failed test: every file named here, whole, on standard error, so
// that the run's output shows what the processes said (the agent's log
// above all) whatever the failure was.
inline void PrintFilesIfFailed(const std::vector<std::filesystem::path>& files) {
  if (!::testing::Test::HasFailure()) return;
  for (const std::filesystem::path& file : files) {
    std::cerr << "----- " << file.string() << "\n"
              << ReadAll(file) << "----- end of " << file.filename().string() << "\n";
  }
}

// The bridge as a page that opened the launch address holds it.
struct BridgeSession {
  std::string ui_url;  // http://127.0.0.1:<port>/
  int port = 0;
  std::string token;   // the launch token
  std::string secret;  // goes in X-Tarvel-Session on every /api/ request
};

// Opens `launch_url` (http://127.0.0.1:<port>/?token=…) as the window does and
// takes the session secret from the launch page's meta element. The error
// says what came back instead.
inline base::Result<BridgeSession> OpenBridgeSession(
    base::HttpClient& http, const std::string& launch_url,
    std::chrono::milliseconds patience = std::chrono::seconds(60)) {
  std::smatch m;
  if (!std::regex_search(
          launch_url, m,
          std::regex(R"((http://127\.0\.0\.1:([0-9]+)/)\?token=([0-9A-Za-z_-]+))"))) {
    return base::Fail(fmt::format("not a launch address: \"{}\"", launch_url));
  }
  BridgeSession session{.ui_url = m[1], .port = std::stoi(m[2]), .token = m[3]};
  auto scope = base::WithTimeout(base::Context::Background(), patience);
  auto page =
      http.Do(scope.ctx, base::HttpRequest{.url = session.ui_url + "?token=" + session.token});
  if (!page) return base::Fail(base::Wrap(page.error(), "open the launch address"));
  const std::regex meta(R"re(<meta\s+name="tarvel-session"\s+content="([^"]+)"\s*/?>)re");
  if (page->status != 200 || !std::regex_search(page->body, m, meta)) {
    return base::Fail(fmt::format("the launch address answered {} without a session: {}",
                                  page->status, page->body.substr(0, 400)));
  }
  session.secret = m[1];
  return session;
}

}  // namespace tarvel::e2e

#endif  // TARVEL_TESTS_E2E_E2E_UTIL_H_
