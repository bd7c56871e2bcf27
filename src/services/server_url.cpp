/*
 * Normalizes a typed server address into a canonical URL string. Surrounding whitespace is trimmed
 * first. If no "://" appears, a scheme is added by probing whether the host is loopback. The
 * parsed URL is rejected for a non-http(s) scheme, a missing host or plain http to a non-loopback
 * host. Trailing path slashes, query and fragment are then dropped before the URL is serialized
 * again.
 */
#include "services/server_url.h"

#include <fmt/format.h>

#include "auth/discovery.h"
#include "base/url.h"

namespace tarvel::services {
namespace {

// Trims this whitespace set from both ends. All-whitespace input yields an empty view, which the
// caller reports as the empty-address error.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == text.npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// The scheme an address typed without one is read with: plain http for this
// machine, where development servers listen without TLS, https elsewhere.
std::string_view DefaultScheme(const std::string& text) {
  base::Result<base::Url> probe = base::ParseUrl("http://" + text);
  return probe && auth::IsLoopbackHost(probe->host) ? "http://" : "https://";
}

}  // namespace

base::Result<std::string> NormalizeServerURL(std::string_view raw) {
  std::string text(TrimSpace(raw));
  if (text.empty()) return base::Fail("enter the Tarvel server address");
  if (text.find("://") == std::string::npos) text.insert(0, DefaultScheme(text));

  TARVEL_ASSIGN_OR_RETURN(base::Url url, base::ParseUrl(text), "invalid server address");
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Fail(fmt::format("server address must be http or https, got {:?}", url.scheme));
  }
  if (url.host.empty()) return base::Fail("server address is missing a host");
  if (url.scheme == "http" && !auth::IsLoopbackHost(url.host)) {
    return base::Fail(fmt::format("{} must use https", url.host));
  }

  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  // The query and fragment are cleared along with their presence flags, so String() emits neither
  // a bare '?' nor a bare '#'.
  url.raw_query.clear();
  url.force_query = false;
  url.fragment.clear();
  url.has_fragment = false;
  return url.String();
}

}  // namespace tarvel::services
