#ifndef TARVEL_SCANNER_IGNOREFILE_H_
#define TARVEL_SCANNER_IGNOREFILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::scanner {

// The per-mapping ignore file in the source root.
inline constexpr std::string_view kIgnoreFileName = ".syncignore";
// Only this many leading bytes of the ignore file are ever read.
inline constexpr size_t kMaxIgnoreFileBytes = 65536;

struct IgnorePatterns {
  std::vector<std::string> patterns;  // in file order
  // Lines starting with "!", and lines whose pattern is over the matcher's
  // expansion limits (which would match nothing).
  int unsupported = 0;
  std::vector<int> too_complex_lines;  // 1-based line numbers of the latter, ascending
};

// Parses the bytes of an ignore file; never fails. Only the first
// kMaxIgnoreFileBytes bytes count. Lines end at "\n" (a "\r" before it is
// dropped) and are trimmed of white space; empty lines and "#" comments are
// skipped; "!" lines are skipped and counted; one leading "./" and then one
// leading "/" are removed; a line whose pattern is too complex for the
// matcher is skipped, counted and listed; a line ending in "/" yields the
// name and the name followed by "/**".
IgnorePatterns ParseIgnore(std::string_view content);

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_IGNOREFILE_H_
