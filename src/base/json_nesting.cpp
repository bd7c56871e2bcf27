/*
 * Scans JSON text once and counts how deeply arrays and objects open inside each other, refusing
 * the text as soon as the count passes `max_depth`, so that it never reaches a parser that
 * recurses once per level.
 */
#include "base/json_nesting.h"

#include <fmt/format.h>

namespace tarvel::base {

Status CheckJsonNesting(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash escapes only the next character, so in "\\" the second backslash does not hide
      // the closing quote.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return Fail(fmt::format("json: nested more than {} levels deep", max_depth));
        }
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to report; never go below 0.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace tarvel::base
