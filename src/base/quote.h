#ifndef TARVEL_BASE_QUOTE_H_
#define TARVEL_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace tarvel::base {

// The text in double quotes with backslash escapes (quotes, backslashes,
// control characters, bytes that are not UTF-8), so that any byte of a path
// or version shows unambiguously in a message: "a\"b\x01".
std::string Quote(std::string_view s);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_QUOTE_H_
