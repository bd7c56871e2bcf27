/*
 * Checks the URL helpers against fixed tables. ParseUrl must split text into parts exactly as
 * written, and must reject malformed text with exact messages. String must rebuild parsed text
 * unchanged, FormEncode must sort keys and escape them, and ParseQuery must unescape pairs while
 * dropping malformed ones. Each test loops over its table with the same assertions, so a new case
 * needs only a new row.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

TEST(UrlTest, SplitsPartsAsWritten) {
  struct Case {
    std::string text;
    std::string scheme, user_info, host, path, query, fragment;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:8443/a/b/?x=1#top", "https", "", "Example.COM:8443", "/a/b/", "x=1",
       "top"},
      {"http://[::1]:8080/cb", "http", "", "[::1]:8080", "/cb", "", ""},
      {"https://user:pw@Host", "https", "user:pw", "Host", "", "", ""},
      {"https://127.1:443/", "https", "", "127.1:443", "/", "", ""},
      {"https://h:/x", "https", "", "h:", "/x", "", ""},
      {"https://", "https", "", "", "", "", ""},
      {"ftp://files.example", "ftp", "", "files.example", "", "", ""},
      {"example.com", "", "", "", "example.com", "", ""},
      {"mailto:someone", "mailto", "", "", "someone", "", ""},
      {"https://h/%41b?q=%zz", "https", "", "h", "/%41b", "q=%zz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    // ASSERT returns from the whole test, so the first unparsable case ends the loop; the streamed
    // message shows the parser's reason.
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user_info, c.user_info);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

// Every message quotes the full input and then gives a reason. A port error quotes the text after
// the host, with its colon (":abc") after a plain host, or as it stands ("x") after a bracketed
// one. A bad escape fails in the path and in the fragment.
TEST(UrlTest, RejectsMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://exa mple.com",
       R"(parse "https://exa mple.com": invalid character " " in host name)"},
      {"https://host:abc/", R"(parse "https://host:abc/": invalid port ":abc" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
      {"https://h/a%2", R"(parse "https://h/a%2": invalid URL escape "%2")"},
      {"https://h/#%g1", R"(parse "https://h/#%g1": invalid URL escape "%g1")"},
      {"https://a b@h/", R"(parse "https://a b@h/": net/url: invalid userinfo)"},
      {"https://h/\n", R"(parse "https://h/\n": invalid control character in URL)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
  };
  for (const auto& [text, message] : cases) {
    auto u = ParseUrl(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().Message(), message);
  }
}

TEST(UrlTest, StringRoundTrips) {
  for (std::string text : {"https://Example.COM:8443/a/b/?x=1#top", "http://[::1]:8080/cb",
                           "https://user:pw@Host", "https://h?", "https://h#", "mailto:x"}) {
    auto u = ParseUrl(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->String(), text);
  }
}

// Keys come out in byte order ("a b", "grant_type", "m", "z"), values of one key in their given
// order; '~', '-', '.', '_' stay as they are, while '/', '&', '=' and non-ASCII bytes become %XX.
TEST(UrlTest, FormEncodeSortsKeysAndEscapes) {
  FormValues values{{"z", {"last"}},
                    {"a b", {"x y", "1&2=3"}},
                    {"m", {"ü/~-._"}},
                    {"grant_type", {"refresh_token"}}};
  EXPECT_EQ(FormEncode(values),
            "a+b=x+y&a+b=1%262%3D3&grant_type=refresh_token&m=%C3%BC%2F~-._&z=last");
  EXPECT_EQ(FormEncode({}), "");
}

// Lower-case hex ("%2f") is accepted; a bare key gets "", "=v" gives the empty key, and empty
// pairs between '&' are skipped.
TEST(UrlTest, ParseQueryUnescapesAndKeepsOrder) {
  const std::pair<std::string, FormValues> cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a+b=x+y&m=%C3%BC%2f", {{"a b", {"x y"}}, {"m", {"\xC3\xBC/"}}}},
      {"flag&empty=&=v", {{"flag", {""}}, {"empty", {""}}, {"", {"v"}}}},
      {"&&x=1&", {{"x", {"1"}}}},
      // Malformed escapes and semicolons drop only their own pair.
      {"bad=%zz&ok=1&half=%4&semi=1;2&x;y=3", {{"ok", {"1"}}}},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(ParseQuery(raw), want) << raw;
  }
}

}  // namespace
}  // namespace tarvel::base
