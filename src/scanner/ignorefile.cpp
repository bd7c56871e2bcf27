#include "scanner/ignorefile.h"

#include "scanner/glob.h"
#include "scanner/normalize.h"
#include "scanner/utf8.h"

namespace tarvel::scanner {

namespace {

// Unicode White_Space.
bool IsSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t begin = s.size(), end = 0;  // first and one past the last non-space
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = DecodeChar(p + i, s.size() - i, &cp);
    if (!IsSpace(cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// Only brace expansion can go over the matcher's limits, so only a pattern
// with a brace is compiled here.
bool TooComplex(std::string_view pattern) {
  return pattern.find('{') != std::string_view::npos && Glob(Normalize(pattern)).too_complex();
}

void ParseLine(std::string_view line, int number, IgnorePatterns* out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  if (line.front() == '!') {
    ++out->unsupported;
    return;
  }
  if (line.starts_with("./")) line.remove_prefix(2);
  if (line.starts_with("/")) line.remove_prefix(1);
  if (line.empty()) return;
  std::vector<std::string> yielded;
  if (line.back() != '/') {
    yielded.emplace_back(line);
  } else {
    line.remove_suffix(1);
    if (line.empty()) return;
    yielded.emplace_back(line);
    yielded.push_back(std::string(line) + "/**");
  }
  for (const std::string& pattern : yielded) {
    if (TooComplex(pattern)) {
      ++out->unsupported;
      out->too_complex_lines.push_back(number);
      return;
    }
  }
  for (std::string& pattern : yielded) out->patterns.push_back(std::move(pattern));
}

}  // namespace

IgnorePatterns ParseIgnore(std::string_view content) {
  IgnorePatterns out;
  const bool truncated = content.size() >= kMaxIgnoreFileBytes;
  if (truncated) content = content.substr(0, kMaxIgnoreFileBytes);
  // A full window without any line end is one line longer than the limit:
  // nothing of it is trusted.
  if (truncated && content.find('\n') == std::string_view::npos) return out;
  for (int number = 1; !content.empty(); ++number) {
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) {
      ParseLine(content, number, &out);  // the last line, unterminated or cut off
      break;
    }
    ParseLine(content.substr(0, nl), number, &out);
    content.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace tarvel::scanner
