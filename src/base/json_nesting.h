#ifndef TARVEL_BASE_JSON_NESTING_H_
#define TARVEL_BASE_JSON_NESTING_H_

#include <string_view>

#include "base/error.h"

namespace tarvel::base {

// How deep outside JSON (a call body, a server answer, a manifest) may nest.
// Nothing the agent reads legitimately comes near it; the parser and the
// code that walks a parsed value recurse per level, so deeper input must be
// refused before it is parsed.
inline constexpr int kMaxJsonDepth = 64;

// Fails with "json: nested more than <max_depth> levels deep" when the text
// opens more than `max_depth` arrays and objects inside each other. Brackets
// inside strings do not count. Only nesting is checked: malformed text that
// stays shallow passes, and the parser reports it. Linear, allocates nothing.
Status CheckJsonNesting(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_JSON_NESTING_H_
