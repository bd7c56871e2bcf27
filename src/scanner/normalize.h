#ifndef TARVEL_SCANNER_NORMALIZE_H_
#define TARVEL_SCANNER_NORMALIZE_H_

#include <string>
#include <string_view>

namespace tarvel::scanner {

// The comparison key of a relative path, under which the manifest stores a
// file and the matcher compares it: every backslash becomes "/", the text is
// brought to Unicode NFC and then lower-cased code point by code point with
// Unicode simple case mapping. Nothing else changes (no trimming, no collapsing
// of separators). Bytes that are not valid UTF-8 are kept as they are.
std::string Normalize(std::string_view path);

// Appends Normalize(path) to `out`; lets the walker reuse one buffer.
void NormalizeAppend(std::string_view path, std::string* out);

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_NORMALIZE_H_
