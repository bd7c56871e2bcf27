/*
 * Parses URL text into a Url by cutting pieces off from the outside in: control characters are
 * refused, then the fragment after the first '#', a scheme ending in ':', the query after the
 * first '?' and an authority after "//" are split off, leaving the path. Pieces are checked for
 * allowed characters and well-formed percent-escapes but kept escaped; Url::String joins them
 * again. QueryEscape, FormEncode and ParseQuery handle form-style queries where '+' means a space.
 */
#include "base/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tarvel::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The first malformed percent-escape in `text`, or an empty view.
std::string_view BadEscape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A '%' needs two hex digits after it; the returned view is clamped to the text, so "%4" at
    // the end yields "%4".
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return text.substr(i, 3);
    }
    i += 2;
  }
  return {};
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  // Setting bit 0x20 lowercases an ASCII letter, so 'B' and 'b' both give 11.
  return (c | 0x20) - 'a' + 10;
}

// Query unescaping of one key or value; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text) {
  // Validating first lets the loop below read the two hex digits after each '%' without bounds
  // checks; "%2F" then gives 2*16+15=47.
  if (!BadEscape(text).empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ":digits" or nothing.
bool IsValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool IsValidUserInfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@';
  });
}

// Checks the host part (with its port) for the characters a host may hold;
// returns the reason when it is malformed.
std::string CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // Bracketed hosts end at ']' and the port is whatever follows; otherwise the last ':' starts the
  // port, so "host:8080" splits into "host" and ":8080".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
    if (!IsValidOptionalPort(port)) return fmt::format("invalid port {:?} after host", port);
    for (char c : name) {
      // An IPv6 literal, optionally with a zone ("%25eth0").
      if (!IsHex(c) && c != ':' && c != '.' && c != '%' && !IsUnreserved(c)) {
        return fmt::format("invalid character {:?} in host name", std::string(1, c));
      }
    }
  } else {
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon);
      if (!IsValidOptionalPort(port)) return fmt::format("invalid port {:?} after host", port);
    }
    for (char c : name) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%') {
        return fmt::format("invalid character {:?} in host name", std::string(1, c));
      }
    }
  }
  // Runs for both branches, so a zone like "%25eth0" must also be a well-formed escape.
  if (std::string_view bad = BadEscape(name); !bad.empty()) {
    return fmt::format("invalid URL escape {:?}", bad);
  }
  return {};
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("parse {:?}: {}", text, reason));
  };
  for (char c : text) {
    // Checked on the whole text before splitting, so no piece can carry one.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }

  Url u;
  std::string_view rest = text;
  // The fragment is split off first so a '?' or "//" inside it is not taken as query or authority.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme and rest stays whole; likewise any other
      // character before a ':' ends the scan, so "a/b:c" is all path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    // Remembers a bare trailing '?' so String writes it back and "x?" round-trips.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the userinfo, so '@' may appear inside userinfo but never in the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user_info = authority.substr(0, at);
      if (!IsValidUserInfo(user_info)) return fail("net/url: invalid userinfo");
      u.has_user_info = true;
      u.user_info = user_info;
      authority = authority.substr(at + 1);
    }
    if (std::string reason = CheckHost(authority); !reason.empty()) return fail(reason);
    u.host = authority;
  }
  u.path = rest;
  for (std::string_view part : {std::string_view(u.path), std::string_view(u.fragment)}) {
    if (std::string_view bad = BadEscape(part); !bad.empty()) {
      return fail(fmt::format("invalid URL escape {:?}", bad));
    }
  }
  return u;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority || !host.empty() || has_user_info) {
    out += "//";
    if (has_user_info) out += user_info + "@";
    out += host;
  }
  // Keeps a relative path from running into the host: host "h" with path "p" becomes "//h/p".
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += path;
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Every byte that is neither unreserved nor a space becomes upper-case %HH, so "a/b" becomes
      // "a%2Fb".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::string FormEncode(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      // Each key is repeated once per value: a key a with values 1 and 2 gives "a=1&a=2".
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

FormValues ParseQuery(std::string_view raw_query) {
  FormValues values;
  while (!raw_query.empty()) {
    size_t end = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, end);
    raw_query = end == std::string_view::npos ? std::string_view() : raw_query.substr(end + 1);
    // Empty pairs from "&&" and any pair containing ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair with a malformed escape in its key or value is dropped without error; a pair without
    // '=' gets an empty value.
    if (key && value) values[*key].push_back(*value);
  }
  return values;
}

}  // namespace tarvel::base
