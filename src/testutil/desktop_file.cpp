/*
 * Finds an executable by walking the PATH entries, then runs desktop-file-validate on a file
 * through ChildProcess. The tool's exit status and output come back in a Validation, with the
 * output captured via a file in a temporary directory. A missing tool yields nullopt, so a caller
 * can skip instead of failing.
 */
#include "testutil/desktop_file.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "testutil/child_process.h"
#include "testutil/temp_dir.h"

namespace tarvel::testutil {

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to /usr/bin:/bin; empty entries, as in "a::b", are skipped below.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<Validation> ValidateDesktopFile(const std::string& path) {
  std::optional<std::string> tool = FindProgram("desktop-file-validate");
  if (!tool) return std::nullopt;
  TempDir dir;
  const std::string output = dir.Join("output");
  ChildProcess child({.argv = {*tool, path}, .output = output});
  Validation result;
  result.status = child.Wait();
  // Read only after Wait, once the child has finished writing the file.
  result.output = ReadFile(output);
  return result;
}

}  // namespace tarvel::testutil
