#ifndef TARVEL_SCANNER_MATCHER_H_
#define TARVEL_SCANNER_MATCHER_H_

#include <string>
#include <string_view>
#include <vector>

#include "scanner/glob.h"

namespace tarvel::scanner {

// The exclusion patterns of one scan, each normalised and compiled once, in
// the order given. A matcher is immutable after construction, so one thread
// or several may use it.
class matcher {
 public:
  explicit matcher(const std::vector<std::string>& patterns);

  // True when any pattern matches the entry's base name (normalised here) or
  // its relative path (passed in already normalised). A pattern without "/"
  // can only match a subject without "/", so in effect it applies to base
  // names at any depth, while a pattern with "/" applies to the path from
  // the source root.
  bool matches(std::string_view name, std::string_view relPath) const;

  // As matches, with the base name normalised too.
  bool MatchesNormalized(std::string_view normalized_name,
                         std::string_view normalized_rel_path) const;

 private:
  std::vector<Glob> globs_;
};

matcher newMatcher(const std::vector<std::string>& patterns);

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_MATCHER_H_
