#ifndef TARVEL_BASE_URL_H_
#define TARVEL_BASE_URL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvel::base {

// A URL split into its parts as written. Only the scheme is normalised (to
// lower case); host, port, path and query keep their exact spelling, because
// server addresses and origins are compared as the user typed them (no
// default port is added or removed, no percent-decoding, no IP rewriting).
struct Url {
  std::string scheme;          // lower case; empty when the text has none
  bool has_authority = false;  // the text had "//" after the scheme
  bool has_user_info = false;
  std::string user_info;     // without the trailing '@'
  std::string host;          // host part with its port: "Example.com:8443", "[::1]:80"
  std::string path;          // raw, percent-escapes kept
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;     // without the '?'
  bool has_fragment = false;
  std::string fragment;  // raw, without the '#'

  // The URL written out again from its parts.
  std::string String() const;
};

// Splits `text` into a Url. Fails with "parse \"<text>\": <reason>" for
// control characters, a malformed host or port, or a bad percent-escape.
Result<Url> ParseUrl(std::string_view text);

// Form values; std::map keeps the keys in sorted (byte) order, which is the
// order in which FormEncode writes them.
using FormValues = std::map<std::string, std::vector<std::string>>;

// application/x-www-form-urlencoded escaping of one key or value: unreserved
// characters stay, a space becomes '+', everything else %XX.
std::string QueryEscape(std::string_view text);

// "k1=v1&k1=v2&k2=v3" with keys sorted and values in their given order.
std::string FormEncode(const FormValues& values);

// The pairs of a URL's raw query, unescaped ('+' is a space), values of one
// key in the order written. A key without '=' has an empty value. Pairs with
// a malformed percent-escape or a ';' are left out, as browsers and servers
// that follow the URL standard's strict reading would not agree on them.
FormValues ParseQuery(std::string_view raw_query);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_URL_H_
