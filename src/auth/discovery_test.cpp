/*
 * Table tests for IsLoopbackHost, originOf and ValidateEndpoints, with no network. Each row pairs
 * an input with its expected result or exact error message, so changing the wording of any message
 * in discovery.cpp breaks these rows.
 */
#include "auth/discovery.h"

#include <gtest/gtest.h>

namespace tarvel::auth {
namespace {

TEST(IsLoopbackHostTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost:8080", true},
      {"localhost:", true},
      {"app.localhost", true},
      {"a.b.LocalHost:1", true},
      {"127.0.0.1", true},
      {"127.1.2.3:80", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"[::1]:8443", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::FFFF:127.9.8.7]:443", true},
      {"[::ffff:7f00:1]:80", true},
      {"", false},
      {"example.com", false},
      {"localhost.", false},
      {"localhost.:80", false},
      {"localhost.example.com", false},
      {"mylocalhost", false},
      {"0.0.0.0", false},
      {"0.0.0.0:80", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"127.0.0.1.", false},
      {"127.000.0.1", false},
      {"[::]", false},
      {"[::2]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[::ffff:128.0.0.1]:80", false},
      {"[::127.0.0.1]", false},
      {"[fe80::1]", false},
      {"10.0.0.1:127", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(IsLoopbackHost(host), want) << host;
  }
}

TEST(OriginOfTest, Origins) {
  // Rows check lower-casing, that user info is dropped, that an explicit :443 is kept as written,
  // and that IPv6 brackets are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"https://Example.COM:8443/a/b?c=d#e", "https://example.com:8443"},
      {"HTTP://LocalHost", "http://localhost"},
      {"https://user:pw@Host/", "https://host"},
      {"https://host:443", "https://host:443"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
  };
  for (const auto& [url, want] : cases) {
    auto got = originOf(url);
    ASSERT_TRUE(got) << url << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(OriginOfTest, Failures) {
  // "example.com" has no "://", and its error shows the parser giving it an empty scheme. The
  // host-name row shows the parser's message passing through.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty URL"},
      {"ftp://files.example", R"(scheme "ftp" is not http or https)"},
      {"example.com", R"(scheme "" is not http or https)"},
      {"https://", R"(no host in "https://")"},
      {"https:///token", R"(no host in "https:///token")"},
      // The parser's own error passes through unchanged.
      {"https://exa mple", R"(parse "https://exa mple": invalid character " " in host name)"},
  };
  for (const auto& [url, want] : cases) {
    auto got = originOf(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// One row: the five URLs passed to ValidateEndpoints, and the message expected from it.
struct ValidateCase {
  std::string name;
  std::string server, issuer, authorize, token, revoke;
  std::string want;  // empty: accepted
};

TEST(ValidateEndpointsTest, Table) {
  // Every URL in the table is built on this one origin unless a row overrides it.
  const std::string s = "https://tarvel.example";
  const std::string a = s + "/oauth/authorize";
  const std::string t = s + "/oauth/token";
  const std::string r = s + "/oauth/revoke";
  // Rows cover the cases that pass (host case, trailing slash, a path on the issuer, no revocation
  // endpoint) and each kind of failure, in the order ValidateEndpoints checks them.
  const ValidateCase cases[] = {
      {"all on one origin", s, s, a, t, r, ""},
      {"issuer differs in host case", s, "https://TARVEL.Example", a, t, r, ""},
      {"issuer has a trailing slash", s, s + "/", a, t, r, ""},
      {"issuer has a path", s + "/base", s + "/issuer/path", a, t, r, ""},
      {"no revocation endpoint", s, s, a, t, "", ""},
      {"server unusable", "", s, a, t, r, "discovery: server URL: empty URL"},
      {"server scheme", "ftp://tarvel.example", s, a, t, r,
       R"(discovery: server URL: scheme "ftp" is not http or https)"},
      {"issuer empty", s, "", a, t, r, "discovery: issuer: empty URL"},
      {"issuer without host", s, "https://", a, t, r,
       R"(discovery: issuer: no host in "https://")"},
      {"issuer adds :443", s, "https://tarvel.example:443", a, t, r,
       "discovery: issuer https://tarvel.example:443 does not match server "
       "https://tarvel.example"},
      {"issuer on http", s, "http://tarvel.example", a, t, r,
       "discovery: issuer http://tarvel.example does not match server https://tarvel.example"},
      {"issuer on another host", s, "https://evil.example", a, t, r,
       "discovery: issuer https://evil.example does not match server https://tarvel.example"},
      {"token endpoint missing", s, s, a, "", r, "discovery: token_endpoint is missing"},
      {"both required missing", s, s, "", "", r, "discovery: authorization_endpoint is missing"},
      {"token endpoint elsewhere", s, s, a, "https://evil.example/steal?x=1", r,
       "discovery: token_endpoint https://evil.example is not on the issuer origin "
       "https://tarvel.example"},
      {"authorization endpoint on http", s, s, "http://tarvel.example/authorize", t, r,
       "discovery: authorization_endpoint http://tarvel.example is not on the issuer origin "
       "https://tarvel.example"},
      {"revocation endpoint with other port", s, s, a, t, "https://tarvel.example:8443/revoke",
       "discovery: revocation_endpoint https://tarvel.example:8443 is not on the issuer origin "
       "https://tarvel.example"},
      {"revocation endpoint unusable", s, s, a, t, "https://",
       R"(discovery: revocation_endpoint: no host in "https://")"},
      {"authorization endpoint unparsable", s, s, "https://tar vel.example/a", t, r,
       R"(discovery: authorization_endpoint: parse "https://tar vel.example/a": invalid character " " in host name)"},
  };
  for (const ValidateCase& c : cases) {
    auto got = ValidateEndpoints(c.server, c.issuer, c.authorize, c.token, c.revoke);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvel::auth
