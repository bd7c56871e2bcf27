#ifndef TARVEL_BASE_HTML_H_
#define TARVEL_BASE_HTML_H_

#include <string>
#include <string_view>

namespace tarvel::base {

// The text with & ' < > " written as character references, safe inside HTML
// elements and quoted attributes.
std::string HTMLEscape(std::string_view text);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_HTML_H_
