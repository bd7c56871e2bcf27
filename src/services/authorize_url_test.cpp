/*
 * Checks authorizeURL on three endpoints: a plain one, one whose own query must survive next to
 * replaced flow parameters, and one with a bare trailing question mark. A last test checks the
 * error text for an endpoint that does not parse.
 */
#include "services/authorize_url.h"

#include <gtest/gtest.h>

namespace tarvel::services {
namespace {

constexpr char kRedirect[] = "http://127.0.0.1:5000/oauth/callback";

TEST(AuthorizeURLTest, SetsTheCodeFlowParametersInSortedOrder) {
  // Each pair is an endpoint and the exact expected address. The redirect URI comes out
  // percent-encoded and the space in scope as a plus sign.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/oauth/authorize",
       "http://127.0.0.1:8080/oauth/authorize?client_id=tarvel-sync-agent&code_challenge=CH&"
       "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fcallback&"
       "response_type=code&scope=sync+profile&state=ST"},
      // The endpoint's own parameters stay; those of the flow replace theirs.
      {"https://id.example.com/authorize?tenant=acme+corp&state=old&prompt=login&scope=all",
       "https://id.example.com/authorize?client_id=tarvel-sync-agent&code_challenge=CH&"
       "code_challenge_method=S256&prompt=login&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F"
       "oauth%2Fcallback&response_type=code&scope=sync+profile&state=ST&tenant=acme+corp"},
      {"https://Example.com:8443/t/oauth/authorize?",
       "https://Example.com:8443/t/oauth/authorize?client_id=tarvel-sync-agent&code_challenge=CH&"
       "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fcallback&"
       "response_type=code&scope=sync+profile&state=ST"},
  };
  for (const auto& [endpoint, want] : cases) {
    auto url = authorizeURL(endpoint, kRedirect, "ST", "CH");
    // ASSERT ends the test on a failed result, so the dereference below never reads an error.
    ASSERT_TRUE(url) << endpoint << ": " << url.error().Message();
    EXPECT_EQ(*url, want) << endpoint;
  }
}

TEST(AuthorizeURLTest, AnEndpointThatDoesNotParseIsNamed) {
  // The space inside the host makes parsing fail, and the message gets the label that authorizeURL
  // passes to TARVEL_ASSIGN_OR_RETURN.
  auto url = authorizeURL("https://exa mple.com/authorize", kRedirect, "ST", "CH");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(),
            R"(authorization endpoint: parse "https://exa mple.com/authorize": invalid character )"
            R"(" " in host name)");
}

}  // namespace
}  // namespace tarvel::services
