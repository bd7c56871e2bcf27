/*
 * Normalises and compiles each pattern once, in the given order. Queries try every Glob on the
 * normalised base name and then on the relative path, stopping at the first match.
 */
#include "scanner/matcher.h"

#include "scanner/normalize.h"

namespace tarvel::scanner {

matcher::matcher(const std::vector<std::string>& patterns) {
  globs_.reserve(patterns.size());
  for (const std::string& p : patterns) globs_.emplace_back(Normalize(p));
}

bool matcher::matches(std::string_view name, std::string_view relPath) const {
  return MatchesNormalized(Normalize(name), relPath);
}

bool matcher::MatchesNormalized(std::string_view normalized_name,
                                std::string_view normalized_rel_path) const {
  // For a root entry the name equals the path, so the second Match is skipped.
  const bool same = normalized_name == normalized_rel_path;
  for (const Glob& g : globs_) {
    if (g.Match(normalized_name)) return true;
    if (!same && g.Match(normalized_rel_path)) return true;
  }
  return false;
}

matcher newMatcher(const std::vector<std::string>& patterns) { return matcher(patterns); }

}  // namespace tarvel::scanner
