#include "scanner/normalize.h"

#include <utf8proc.h>

#include <cstdlib>

#include "scanner/utf8.h"

namespace tarvel::scanner {

namespace {

char AsciiLower(char c) {
  if (c == '\\') return '/';
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

void AppendLowered(std::string_view text, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    i += DecodeChar(p + i, n - i, &cp);
    if (cp < kInvalidByteBase) cp = uint32_t(utf8proc_tolower(utf8proc_int32_t(cp)));
    AppendChar(cp, out);
  }
}

// One run of valid UTF-8 without backslashes: NFC, then lower case.
void AppendValidRun(std::string_view run, std::string* out) {
  utf8proc_uint8_t* composed = nullptr;
  utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                                      utf8proc_ssize_t(run.size()), &composed,
                                      utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (len < 0) {
    // Only out-of-memory gets here (the run is valid UTF-8); the key then at
    // least still ignores case.
    AppendLowered(run, out);
    return;
  }
  AppendLowered(std::string_view(reinterpret_cast<const char*>(composed), size_t(len)), out);
  std::free(composed);
}

}  // namespace

void NormalizeAppend(std::string_view path, std::string* out) {
  size_t first_non_ascii = 0;
  while (first_non_ascii < path.size() &&
         static_cast<unsigned char>(path[first_non_ascii]) < 0x80) {
    ++first_non_ascii;
  }
  if (first_non_ascii == path.size()) {  // the common case: plain ASCII
    size_t base = out->size();
    out->resize(base + path.size());
    for (size_t i = 0; i < path.size(); ++i) (*out)[base + i] = AsciiLower(path[i]);
    return;
  }

  // Backslashes are ASCII and never part of a multi-byte sequence, so the
  // text splits into runs of valid UTF-8 between separators and stray bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  size_t n = path.size();
  size_t run_start = 0;
  auto flush = [&](size_t end) {
    if (end > run_start) AppendValidRun(path.substr(run_start, end - run_start), out);
  };
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    size_t len = DecodeChar(p + i, n - i, &cp);
    if (cp == '\\' || cp >= kInvalidByteBase) {
      flush(i);
      out->push_back(cp == '\\' ? '/' : char(p[i]));
      run_start = i + len;
    }
    i += len;
  }
  flush(n);
}

std::string Normalize(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  NormalizeAppend(path, &out);
  return out;
}

}  // namespace tarvel::scanner
