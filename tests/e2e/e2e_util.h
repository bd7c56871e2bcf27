#ifndef TARVEL_TESTS_E2E_E2E_UTIL_H_
#define TARVEL_TESTS_E2E_E2E_UTIL_H_

// Test-only helpers the end-to-end tests share: reading what other processes
// wrote, and waiting for it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace tarvel::e2e

#endif  // TARVEL_TESTS_E2E_E2E_UTIL_H_
