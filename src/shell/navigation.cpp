#include "shell/navigation.h"

#include <cctype>
#include <string>

namespace tarvel::shell {

bool IsAppAddress(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool OpensInBrowser(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "mailto") return colon + 1 < uri.size();
  if (scheme != "http" && scheme != "https") return false;
  // A host must follow; "http:foo" is no address a browser should get.
  return uri.substr(colon).starts_with("://") && uri.size() > colon + 3;
}

}  // namespace tarvel::shell
