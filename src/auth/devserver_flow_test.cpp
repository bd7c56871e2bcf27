// Discovery, code exchange, refresh and revocation against the development
// server over real loopback HTTP.
#include <gtest/gtest.h>

#include "auth/devserver_fixture.h"

namespace tarvel::auth {
namespace {

using testing::kDeviceID;
using testing::kRedirectURI;

// Every test gets a fresh fixture, and the members it uses (server_, hc_, tc_, endpoints_, SignIn,
// AuthorizationCode, TokenRequests) come from DevServerFixture, so results from one test never
// carry over to the next.
class DevServerFlowTest : public testing::DevServerFixture {
 protected:
  // Every call in these tests runs under this one background context; none of the tests here sets
  // a deadline of its own.
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DevServerFlowTest, DiscoversTheServersEndpoints) {
  std::string base = server_->BaseURL();
  EXPECT_EQ(endpoints_.Issuer, base);
  EXPECT_EQ(endpoints_.AuthorizeURL, base + "/oauth/authorize");
  EXPECT_EQ(endpoints_.TokenURL, base + "/oauth/token");
  EXPECT_EQ(endpoints_.RevokeURL, base + "/oauth/revoke");

  // Passing the base with a trailing slash must give the same result, because Discover trims
  // trailing slashes before appending the well-known path; the comparison uses the defaulted
  // operator== over all four fields.
  auto again = Discover(ctx_, *hc_, base + "/");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, endpoints_);
}

TEST_F(DevServerFlowTest, DiscoveryOfAnUnknownPathIsAnUnexpectedStatus) {
  auto ep = Discover(ctx_, *hc_, server_->BaseURL() + "/elsewhere");
  ASSERT_FALSE(ep);
  // The message is built from the response's status text, so a 404 appears with its reason phrase
  // as "404 Not Found".
  EXPECT_EQ(ep.error().Message(), "discovery: unexpected status 404 Not Found");
}

TEST_F(DevServerFlowTest, CodeExchangeWithTheRightVerifierYieldsTokens) {
  TokenSet tokens = SignIn();
  EXPECT_FALSE(tokens.AccessToken.empty());
  EXPECT_FALSE(tokens.RefreshToken.empty());
  EXPECT_EQ(tokens.TokenType, "Bearer");
  EXPECT_EQ(tokens.ExpiresIn, 300);
  // SignIn must have made exactly one token request with the authorization_code grant.
  EXPECT_EQ(TokenRequests("authorization_code"), 1);
}

TEST_F(DevServerFlowTest, CodeExchangeWithAWrongVerifierIsRefused) {
  auto pkce = GeneratePKCE();
  // A second, independent pair supplies a verifier whose S256 challenge differs from the one the
  // code was issued for.
  auto other = GeneratePKCE();
  ASSERT_TRUE(pkce && other);
  std::string code = AuthorizationCode(pkce->Challenge);
  auto tokens = tc_.ExchangeCode(ctx_, code, other->Verifier, kRedirectURI, kDeviceID);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().Message(), "oauth error: invalid_grant");
  // base::As gives nullptr when the error is not an OAuthError, so the pointer is checked before
  // Status and Code are read.
  const OAuthError* oauth = base::As<OAuthError>(tokens.error());
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->Status, 400);
  EXPECT_EQ(oauth->Code, "invalid_grant");
}

TEST_F(DevServerFlowTest, RefreshRotatesTheRefreshToken) {
  TokenSet first = SignIn();
  // Refreshing with the first refresh token must change both the access token and the refresh
  // token.
  auto second = tc_.Refresh(ctx_, first.RefreshToken);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->AccessToken.empty());
  EXPECT_NE(second->AccessToken, first.AccessToken);
  EXPECT_FALSE(second->RefreshToken.empty());
  EXPECT_NE(second->RefreshToken, first.RefreshToken);

  // The rotated-out token is refused.
  auto replay = tc_.Refresh(ctx_, first.RefreshToken);
  ASSERT_FALSE(replay);
  ASSERT_NE(base::As<OAuthError>(replay.error()), nullptr);
  EXPECT_EQ(base::As<OAuthError>(replay.error())->Code, "invalid_grant");
  EXPECT_EQ(base::As<OAuthError>(replay.error())->Status, 400);
}

TEST_F(DevServerFlowTest, RevocationEndsTheGrant) {
  TokenSet tokens = SignIn();
  ASSERT_TRUE(tc_.Revoke(ctx_, tokens.RefreshToken));
  // The server counts the revocation it received.
  EXPECT_EQ(server_->State().counters.revocations, 1);

  auto refreshed = tc_.Refresh(ctx_, tokens.RefreshToken);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Message(), "oauth error: invalid_grant");

  // Unknown tokens are accepted too: revocation is idempotent.
  EXPECT_TRUE(tc_.Revoke(ctx_, "never-issued"));
}

TEST_F(DevServerFlowTest, RevocationRefusedByTheServerIsAnOAuthError) {
  devserver::FaultRule rule;
  rule.path_prefix = "/oauth/revoke";
  rule.status = 503;
  rule.body = R"({"error":"temporarily_unavailable"})";
  // From here on, every request whose path starts with /oauth/revoke gets a 503 with an
  // OAuth-style error body.
  server_->AddFault(rule);
  auto revoked = tc_.Revoke(ctx_, "rt");
  ASSERT_FALSE(revoked);
  // The body is not read: the reason phrase is the code.
  EXPECT_EQ(revoked.error().Message(), "oauth error: Service Unavailable");
  // The HTTP status is carried in the OAuthError.
  EXPECT_EQ(base::As<OAuthError>(revoked.error())->Status, 503);
}

}  // namespace
}  // namespace tarvel::auth
