/*
 * Writes log records as single lines of space-separated key=value pairs. Each message, key and
 * value is written bare unless NeedsQuoting finds it empty or holding a space, '=', '"', a
 * non-printable rune or invalid UTF-8; then Quote escapes it. Both walk the text with DecodeRune.
 * DecodeRune checks UTF-8 strictly and returns a one-byte invalid rune for any bad byte, so each
 * walk always advances. IsPrint judges runes outside ASCII by their utf8proc general category.
 */
#include "applog/format.h"

#include <utf8proc.h>

#include "base/timefmt.h"

namespace tarvel::applog {

namespace {

struct Rune {
  char32_t value;
  size_t size;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Decodes the first UTF-8 sequence of `s` (non-empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const Rune invalid{0xFFFD, 1, false};
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(b(1))) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte must be A0 or more, which rejects overlong forms; after ED it must
    // be 9F or less, which rejects surrogates. ED A0 80 therefore fails here, and Quote escapes
    // its three bytes one by one.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !IsContinuation(b(1), lo, hi) || !IsContinuation(b(2))) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be 90 or more (overlong); after F4 it must be 8F or less,
    // which keeps values at or below U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !IsContinuation(b(1), lo, hi) || !IsContinuation(b(2)) ||
        !IsContinuation(b(3))) {
      return invalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4, true};
  }
  return invalid;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  // ASCII bypasses utf8proc: only 0x20 through 0x7E count, so the space is printable here and
  // NeedsQuoting has to test for it separately.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return false;
    default:
      return true;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes exactly `digits` hex digits, most significant first and zero-padded: v=0x85 with
  // digits=4 gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return true;
    // A backslash is one printable byte, so on its own it never forces quoting and Windows paths
    // stay bare; Quote still doubles it inside quoted text.
    if (r.value == '\\') {
      ++i;
      continue;
    }
    if (r.value == ' ' || r.value == '=' || r.value == '"' || !IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\x";
      // Only the single rejected byte is escaped; the next pass decodes starting at the byte after
      // it.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrint(r.value)) {
      out += s.substr(i, r.size);
    } else {
      AppendEscaped(out, r.value);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string FormatRecord(base::TimePoint t, Level level, std::string_view msg,
                         std::span<const Attr> attrs) {
  std::string out = "time=";
  out += base::FormatLocalMillis(t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    AppendValue(out, a.key);
    out += '=';
    AppendValue(out, a.value);
  }
  out += '\n';
  return out;
}

}  // namespace tarvel::applog
