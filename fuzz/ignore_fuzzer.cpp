// Parses arbitrary bytes as an ignore file and uses the resulting patterns the
// way a scan does: one matcher over all of them, asked about a few paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanner/ignorefile.h"
#include "scanner/matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  tarvel::scanner::IgnorePatterns parsed = tarvel::scanner::ParseIgnore(content);
  for (const auto& p : parsed.patterns) {
    // Every pattern is a trimmed, non-empty line part without a line end.
    if (p.empty() || p.find('\n') != std::string::npos) __builtin_trap();
  }
  if (parsed.unsupported < 0) __builtin_trap();

  tarvel::scanner::matcher m = tarvel::scanner::newMatcher(parsed.patterns);
  static constexpr std::string_view kPaths[][2] = {
      {"a.txt", "a.txt"},
      {"index.js", "node_modules/pkg/lib/index.js"},
      {"build", "build"},
      {"readme.md", "docs/guides/readme.md"},
      {".syncignore", ".syncignore"},
  };
  for (const auto& path : kPaths) (void)m.MatchesNormalized(path[0], path[1]);
  return 0;
}
