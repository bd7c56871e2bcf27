/*
 * Tests the OAuth routes end to end over HTTP against a running dev server. OAuthTest injects a
 * FakeClock through MakeConfig so that tests can move server time forward. Its helpers build
 * authorize URLs, drive the consent page, obtain codes in approve mode, exchange and refresh
 * tokens, and probe /api/v1/me to check that a token still works. The tests cover discovery,
 * consent, the automatic modes, request validation, code reuse and expiry, refresh rotation,
 * access token expiry, revocation, and which bodies the token endpoint accepts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/clock.h"
#include "devserver/test_support.h"

namespace tarvel::devserver {
namespace {

using nlohmann::json;
using testing::DevServerTest;
using ::testing::HasSubstr;
using testing::kDevice;

// RFC 7636 appendix B.
constexpr char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// 43 characters, so it passes the length and alphabet checks in the authorize handler.
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// A loopback http URI, so it passes the redirect check. One case in
// CodeExchangeRefusesWrongVerifierRedirectAndClient changes only the port, to 49153.
constexpr char kRedirect[] = "http://127.0.0.1:49152/oauth/callback";

// Starts from a valid request and lets overrides replace values; they cannot remove a parameter.
// std::map orders the query by key. Every value is URL-encoded, and the map is never empty, so
// pop_back always removes a trailing '&'.
std::string AuthorizePath(std::map<std::string, std::string> overrides = {}) {
  std::map<std::string, std::string> p = {{"response_type", "code"},
                                          {"client_id", "tarvel-sync-agent"},
                                          {"redirect_uri", kRedirect},
                                          {"scope", "sync profile"},
                                          {"state", "st-123"},
                                          {"code_challenge", kChallenge},
                                          {"code_challenge_method", "S256"}};
  for (auto& [k, v] : overrides) p[k] = v;
  std::string path = "/oauth/authorize?";
  for (auto& [k, v] : p) {
    path += k + "=" + httplib::detail::encode_query_param(v) + "&";
  }
  path.pop_back();
  return path;
}

// The query parameters of a redirect's Location, which must go to kRedirect.
httplib::Params RedirectParams(const httplib::Result& res) {
  // EXPECT rather than ASSERT lets the test go on and report the parameters. Without a '?', find
  // returns npos and npos + 1 wraps to 0, so the whole location is parsed.
  std::string location = res->get_header_value("Location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  httplib::Params params;
  httplib::detail::parse_query_text(location.substr(location.find('?') + 1), params);
  return params;
}

std::string Param(const httplib::Params& p, const std::string& key) {
  auto it = p.find(key);
  // "<absent>" lets tests tell a missing parameter from an empty one, for example that a denial
  // carries no code.
  return it == p.end() ? "<absent>" : it->second;
}

class OAuthTest : public DevServerTest {
 protected:
  // Pointing the server at clock_ means code, pending-request and token lifetimes all advance only
  // through clock_.Advance.
  Config MakeConfig() override {
    Config c = DevServerTest::MakeConfig();
    c.clock = &clock_;
    return c;
  }

  // Runs the page: GET, then the form POST with `decision`.
  httplib::Result Decide(const std::string& decision) {
    // This relies on the server's default mode showing the consent page. The regex matches the
    // hidden input written by ConsentPage. last_request_id_ keeps the id so a test can replay the
    // POST.
    auto page = client_->Get(AuthorizePath());
    EXPECT_EQ(page->status, 200);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page->body, m,
                                  std::regex("name=\"request_id\" value=\"([A-Za-z0-9_-]+)\"")));
    last_request_id_ = m[1];
    return client_->Post("/oauth/authorize",
                         httplib::Params{{"request_id", last_request_id_}, {"decision", decision}});
  }

  std::string ApprovedCode() {
    // The mode stays set for the rest of the test, so later authorize GETs are also approved
    // without a page.
    server_->SetAuthorizeMode(AuthorizeMode::kApprove);
    auto res = client_->Get(AuthorizePath());
    EXPECT_EQ(res->status, 302);
    return Param(RedirectParams(res), "code");
  }

  httplib::Result Exchange(const std::string& code,
                           std::map<std::string, std::string> overrides = {}) {
    httplib::Params form = {{"grant_type", "authorization_code"},
                            {"client_id", "tarvel-sync-agent"},
                            {"code", code},
                            {"code_verifier", kVerifier},
                            {"redirect_uri", kRedirect},
                            {"device_id", kDevice}};
    // httplib::Params is a multimap, so the old value is erased first. Otherwise the form would
    // carry the key twice and fail as a duplicate parameter.
    for (auto& [k, v] : overrides) {
      form.erase(k);
      form.emplace(k, v);
    }
    return client_->Post("/oauth/token", form);
  }

  httplib::Result Refresh(const std::string& refresh_token) {
    return client_->Post("/oauth/token", httplib::Params{{"grant_type", "refresh_token"},
                                                         {"client_id", "tarvel-sync-agent"},
                                                         {"refresh_token", refresh_token}});
  }

  int MeStatus(const std::string& access_token) {
    return client_->Get("/api/v1/me", Auth(access_token))->status;
  }

  // Fixed start time, so expiry checks depend only on Advance calls.
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1'700'000'000))};
  std::string last_request_id_;
};

TEST_F(OAuthTest, DiscoveryNamesEndpointsOnTheServersOwnOrigin) {
  auto res = client_->Get("/.well-known/oauth-authorization-server");
  ASSERT_EQ(res->status, 200);
  json doc = Json(res);
  std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(doc["issuer"], origin);
  EXPECT_EQ(doc["authorization_endpoint"], origin + "/oauth/authorize");
  EXPECT_EQ(doc["token_endpoint"], origin + "/oauth/token");
  EXPECT_EQ(doc["revocation_endpoint"], origin + "/oauth/revoke");
  EXPECT_EQ(doc["code_challenge_methods_supported"], json::array({"S256"}));
}

TEST_F(OAuthTest, DiscoveryFollowsTheRoutePrefix) {
  Config c = MakeConfig();
  c.base_path = "/tarvel";
  // Restarts the server with a base path. The last check shows the unprefixed discovery path is
  // then 404.
  StartServer(c);
  auto res = client_->Get("/tarvel/.well-known/oauth-authorization-server");
  ASSERT_EQ(res->status, 200);
  std::string base = server_->BaseURL();
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(server_->port()) + "/tarvel");
  EXPECT_EQ(Json(res)["token_endpoint"], base + "/oauth/token");
  EXPECT_EQ(client_->Get("/.well-known/oauth-authorization-server")->status, 404);
}

TEST_F(OAuthTest, ApprovingOnThePageIssuesACodeThatBuysDeviceBoundTokens) {
  auto res = Decide("approve");
  // 303 because the code comes after the form POST, not a GET.
  ASSERT_EQ(res->status, 303);
  httplib::Params params = RedirectParams(res);
  EXPECT_EQ(Param(params, "state"), "st-123");
  std::string code = Param(params, "code");

  auto tokens = Exchange(code);
  ASSERT_EQ(tokens->status, 200) << tokens->body;
  EXPECT_EQ(tokens->get_header_value("Cache-Control"), "no-store");
  json t = Json(tokens);
  EXPECT_EQ(t["token_type"], "Bearer");
  // 300 is the access token lifetime when the test does not change it.
  EXPECT_EQ(t["expires_in"], 300);
  EXPECT_EQ(t["scope"], "sync profile");
  std::string access = t["access_token"];
  EXPECT_EQ(MeStatus(access), 200);
  // The tokens belong to kDevice: another X-Device-ID is refused.
  auto other = client_->Get("/api/v1/me", Auth(access, "01HZX5R7N3Q4W8Y2B6C9D0E1ZZ"));
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(Json(other)["code"], "ERR_DEVICE_MISMATCH");
  // Exactly one authorization_code request was counted: the exchange above.
  EXPECT_EQ(server_->State().counters.token_requests["authorization_code"], 1);
}

TEST_F(OAuthTest, DenyingOnThePageRedirectsWithAccessDeniedOnce) {
  auto res = Decide("deny");
  ASSERT_EQ(res->status, 303);
  httplib::Params params = RedirectParams(res);
  EXPECT_EQ(Param(params, "error"), "access_denied");
  EXPECT_EQ(Param(params, "state"), "st-123");
  EXPECT_EQ(Param(params, "code"), "<absent>");

  auto again = client_->Post("/oauth/authorize", httplib::Params{{"request_id", last_request_id_},
                                                                 {"decision", "approve"}});
  // The earlier deny consumed the request, so approving it now gets the error page, not a
  // redirect.
  EXPECT_EQ(again->status, 400);
  EXPECT_FALSE(again->has_header("Location"));
}

TEST_F(OAuthTest, AutomaticModesAnswerWithoutThePage) {
  server_->SetAuthorizeMode(AuthorizeMode::kApprove);
  auto approved = client_->Get(AuthorizePath());
  ASSERT_EQ(approved->status, 302);
  // 43 characters is the length of an issued code here.
  EXPECT_EQ(Param(RedirectParams(approved), "code").size(), 43u);

  server_->SetAuthorizeMode(AuthorizeMode::kDeny);
  auto denied = client_->Get(AuthorizePath());
  ASSERT_EQ(denied->status, 302);
  EXPECT_EQ(Param(RedirectParams(denied), "error"), "access_denied");
  EXPECT_EQ(Param(RedirectParams(denied), "state"), "st-123");
}

TEST_F(OAuthTest, UntrustedClientOrRedirectTargetGetsAPageNotARedirect) {
  // Approve mode is set so that a 400 page proves these checks run before the mode is consulted.
  server_->SetAuthorizeMode(AuthorizeMode::kApprove);
  for (auto overrides : std::vector<std::map<std::string, std::string>>{
           {{"client_id", "someone-else"}},
           {{"redirect_uri", "https://example.com/oauth/callback"}},
           {{"redirect_uri", "http://10.0.0.1:8080/oauth/callback"}},
           {{"redirect_uri", "http://127.0.0.1:8080/cb#frag"}}}) {
    auto res = client_->Get(AuthorizePath(overrides));
    EXPECT_EQ(res->status, 400) << overrides.begin()->second;
    EXPECT_FALSE(res->has_header("Location")) << overrides.begin()->second;
  }
}

// Each case still carries state st-123, because once the client and redirect are trusted, errors
// go back to the client with its state.
TEST_F(OAuthTest, MalformedRequestsRedirectWithTheirError) {
  server_->SetAuthorizeMode(AuthorizeMode::kApprove);
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string error;
  } cases[] = {
      {{{"response_type", "token"}}, "unsupported_response_type"},
      {{{"code_challenge_method", "plain"}}, "invalid_request"},
      {{{"code_challenge", "short"}}, "invalid_request"},
      {{{"scope", "sync admin"}}, "invalid_scope"},
  };
  for (const Case& c : cases) {
    auto res = client_->Get(AuthorizePath(c.overrides));
    ASSERT_EQ(res->status, 302) << c.error;
    httplib::Params params = RedirectParams(res);
    EXPECT_EQ(Param(params, "error"), c.error) << c.overrides.begin()->first;
    EXPECT_EQ(Param(params, "state"), "st-123");
    EXPECT_EQ(Param(params, "code"), "<absent>");
  }
}

TEST_F(OAuthTest, CodeExchangeRefusesWrongVerifierRedirectAndClient) {
  struct Case {
    std::map<std::string, std::string> overrides;
    int status;
    std::string error;
  } cases[] = {
      {{{"code_verifier", std::string(43, 'a')}}, 400, "invalid_grant"},
      {{{"redirect_uri", "http://127.0.0.1:49153/oauth/callback"}}, 400, "invalid_grant"},
      {{{"client_id", "other-client"}}, 401, "invalid_client"},
      {{{"code_verifier", "too-short"}}, 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh code, so one refusal cannot affect the next case.
    auto res = Exchange(ApprovedCode(), c.overrides);
    EXPECT_EQ(res->status, c.status) << c.overrides.begin()->first;
    json body = Json(res);
    EXPECT_EQ(body["error"], c.error) << c.overrides.begin()->first;
    EXPECT_TRUE(body["error_description"].is_string());
  }
}

TEST_F(OAuthTest, ReusedCodeIsRefusedAndWithdrawsItsTokens) {
  std::string code = ApprovedCode();
  auto first = Exchange(code);
  ASSERT_EQ(first->status, 200);
  std::string access = Json(first)["access_token"];
  std::string refresh = Json(first)["refresh_token"];

  auto second = Exchange(code);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(Json(second)["error"], "invalid_grant");
  EXPECT_THAT(Json(second)["error_description"].get<std::string>(), HasSubstr("already used"));
  // The second use withdraws the access and refresh tokens issued by the first exchange.
  EXPECT_EQ(MeStatus(access), 401);
  EXPECT_EQ(Json(Refresh(refresh))["error"], "invalid_grant");
}

TEST_F(OAuthTest, ExpiredCodeIsRefused) {
  std::string code = ApprovedCode();
  // 61 seconds is past the code lifetime in the server's default settings, since the exchange
  // fails with "expired".
  clock_.Advance(std::chrono::seconds(61));
  auto res = Exchange(code);
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(Json(res)["error_description"].get<std::string>(), HasSubstr("expired"));
}

TEST_F(OAuthTest, RefreshRotatesAndAReusedRefreshTokenEndsTheGrant) {
  json first = Json(Exchange(ApprovedCode()));
  auto r2 = Refresh(first["refresh_token"]);
  ASSERT_EQ(r2->status, 200);
  json second = Json(r2);
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);
  EXPECT_EQ(MeStatus(second["access_token"]), 200);

  auto reuse = Refresh(first["refresh_token"]);
  EXPECT_EQ(reuse->status, 400);
  EXPECT_EQ(Json(reuse)["error"], "invalid_grant");
  // The reuse ends the whole chain: the newest tokens stop working too.
  EXPECT_EQ(Json(Refresh(second["refresh_token"]))["error"], "invalid_grant");
  EXPECT_EQ(MeStatus(second["access_token"]), 401);

  Counters c = server_->State().counters;
  // Three refresh requests were counted: r2, the reuse and the refresh of the second token. Two of
  // them failed with invalid_grant: the reuse and the refresh after the chain ended.
  EXPECT_EQ(c.token_requests["refresh_token"], 3);
  EXPECT_EQ(c.token_errors["invalid_grant"], 2);
}

TEST_F(OAuthTest, AccessTokensExpireAfterTheirLifetime) {
  server_->SetAccessTokenLifetime(std::chrono::seconds(30));
  json tokens = Json(Exchange(ApprovedCode()));
  EXPECT_EQ(tokens["expires_in"], 30);
  // The token works at 29 seconds and stops at exactly 30, so it expires once its full lifetime
  // has passed.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(MeStatus(tokens["access_token"]), 200);
  clock_.Advance(std::chrono::seconds(1));
  auto res = client_->Get("/api/v1/me", Auth(tokens["access_token"]));
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(Json(res)["code"], "ERR_UNAUTHORIZED");
  // Expiry of the access token leaves the refresh token usable.
  EXPECT_EQ(Refresh(tokens["refresh_token"])->status, 200);
}

TEST_F(OAuthTest, RevokingTheRefreshTokenEndsTheGrant) {
  json tokens = Json(Exchange(ApprovedCode()));
  auto res = client_->Post("/oauth/revoke", httplib::Params{{"client_id", "tarvel-sync-agent"},
                                                            {"token", tokens["refresh_token"]}});
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json(Refresh(tokens["refresh_token"]))["error"], "invalid_grant");
  EXPECT_EQ(MeStatus(tokens["access_token"]), 401);

  // Unknown tokens are accepted too: revocation is idempotent.
  auto unknown = client_->Post(
      "/oauth/revoke", httplib::Params{{"client_id", "tarvel-sync-agent"}, {"token", "unknown"}});
  EXPECT_EQ(unknown->status, 200);
  // Both revocations count, the known token and the unknown one.
  EXPECT_EQ(server_->State().counters.revocations, 2);
}

TEST_F(OAuthTest, RevocationThatDoesNotIdentifyOurClientRevokesNothing) {
  struct Case {
    std::string name;
    httplib::Params form;  // "$RT" stands for a live refresh token
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no client_id", {{"token", "$RT"}}, 400, "invalid_request"},
      {"empty client_id", {{"client_id", ""}, {"token", "$RT"}}, 400, "invalid_request"},
      {"another client", {{"client_id", "someone-else"}, {"token", "$RT"}}, 401, "invalid_client"},
      {"no token", {{"client_id", "tarvel-sync-agent"}}, 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own grant, so a revocation that wrongly went through would show in the
    // checks below.
    json tokens = Json(Exchange(ApprovedCode()));
    httplib::Params form;
    for (const auto& [key, value] : c.form) {
      form.emplace(key, value == "$RT" ? tokens["refresh_token"].get<std::string>() : value);
    }
    auto res = client_->Post("/oauth/revoke", form);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(Json(res)["error"], c.error);
    // The grant lives on: both of its tokens still work.
    EXPECT_EQ(MeStatus(tokens["access_token"]), 200);
    EXPECT_EQ(Refresh(tokens["refresh_token"])->status, 200);
  }
}

TEST_F(OAuthTest, TokenEndpointRefusesOtherGrantTypesAndBodies) {
  auto res = client_->Post("/oauth/token", httplib::Params{{"grant_type", "password"}});
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json(res)["error"], "unsupported_grant_type");
  auto as_json =
      client_->Post("/oauth/token", R"({"grant_type":"refresh_token"})", "application/json");
  EXPECT_EQ(as_json->status, 400);
  EXPECT_EQ(Json(as_json)["error"], "invalid_request");
}

}  // namespace
}  // namespace tarvel::devserver
