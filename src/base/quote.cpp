/*
 * Renders bytes as a double-quoted literal by decoding one UTF-8 code point at a time: quotes,
 * backslashes and control characters get backslash escapes, and other valid characters are copied
 * as their original bytes.
 */
#include "base/quote.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace tarvel::base {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // On a failed decode only one byte is escaped and skipped, so decoding resumes right after it
    // and a bad byte cannot swallow the valid text that follows.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", *p);
      ++p;
      --left;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", cp);
        } else {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

}  // namespace tarvel::base
