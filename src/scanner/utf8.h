#ifndef TARVEL_SCANNER_UTF8_H_
#define TARVEL_SCANNER_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel::scanner {

// File names on Linux are bytes, not necessarily UTF-8. Normalisation and
// matching both read text one character at a time with this decoder: a valid
// UTF-8 sequence is one character; every byte that does not start a valid
// sequence is a character of its own, numbered above the Unicode range so it
// never equals a real code point and keeps distinct names distinct.
inline constexpr uint32_t kInvalidByteBase = 0x110000;

// Decodes the character at p[0..n), n > 0. Returns its byte length (1 to 4)
// and stores the code point, or kInvalidByteBase + byte for a stray byte.
inline size_t DecodeChar(const unsigned char* p, size_t n, uint32_t* cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *cp = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t c = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {  // no overlongs, no surrogates
      *cp = c;
      return 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t c = (uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                 (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      *cp = c;
      return 4;
    }
  }
  *cp = kInvalidByteBase + b0;
  return 1;
}

// Appends the UTF-8 form of `cp`; a stray-byte character gets its byte back.
inline void AppendChar(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < kInvalidByteBase) {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(cp - kInvalidByteBase));
  }
}

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_UTF8_H_
