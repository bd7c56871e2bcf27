#ifndef TARVEL_AUTH_DEVSERVER_FIXTURE_H_
#define TARVEL_AUTH_DEVSERVER_FIXTURE_H_

// Test-only: the development server on a free loopback port, with the OAuth
// endpoints discovered from it, and a browser-less way to get a code.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "auth/discovery.h"
#include "auth/pkce.h"
#include "auth/tokenclient.h"
#include "base/url.h"
#include "devserver/server.h"
#include "testutil/temp_dir.h"

namespace tarvel::auth::testing {

inline constexpr char kDeviceID[] = "01HZY3M8Q7W2V9K4N6P0R5T1XA";
inline constexpr char kRedirectURI[] = "http://127.0.0.1:5555/oauth/callback";

class DevServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Config config;
    config.data_dir = dir_.path() / "server";
    config.persist = false;
    config.authorize_mode = devserver::AuthorizeMode::kApprove;
    auto started = devserver::Server::Start(config);
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);

    hc_ = base::HttpClient::Create();
    auto endpoints = Discover(base::Context::Background(), *hc_, server_->BaseURL());
    ASSERT_TRUE(endpoints) << endpoints.error().Message();
    endpoints_ = *endpoints;
    tc_ = TokenClient{hc_, endpoints_.TokenURL, endpoints_.RevokeURL};
  }

  void TearDown() override {
    // Close our pooled connections before the server waits for them.
    tc_.HC.reset();
    hc_.reset();
    server_.reset();
  }

  // What a browser does on an approving authorization page: the code from
  // the redirect to kRedirectURI, for the given PKCE challenge.
  std::string AuthorizationCode(const std::string& challenge) {
    base::FormValues query{{"response_type", {"code"}},
                           {"client_id", {std::string(kClientID)}},
                           {"redirect_uri", {kRedirectURI}},
                           {"scope", {"sync profile"}},
                           {"state", {"st"}},
                           {"code_challenge", {challenge}},
                           {"code_challenge_method", {"S256"}}};
    httplib::Client browser("127.0.0.1", server_->port());
    browser.set_url_encode(false);  // the query is encoded already
    auto res = browser.Get("/oauth/authorize?" + base::FormEncode(query));
    if (!res || res->status != 302) {
      ADD_FAILURE() << "authorization page did not redirect";
      return "";
    }
    auto location = base::ParseUrl(res->get_header_value("Location"));
    if (!location) {
      ADD_FAILURE() << location.error().Message();
      return "";
    }
    httplib::Params params;
    httplib::detail::parse_query_text(location->raw_query, params);
    auto code = params.find("code");
    auto state = params.find("state");
    if (code == params.end() || state == params.end() || state->second != "st") {
      ADD_FAILURE() << "no code in " << location->String();
      return "";
    }
    return code->second;
  }

  // A token set from a full code exchange.
  TokenSet SignIn() {
    auto pkce = GeneratePKCE();
    EXPECT_TRUE(pkce);
    auto tokens = tc_.ExchangeCode(base::Context::Background(), AuthorizationCode(pkce->Challenge),
                                   pkce->Verifier, kRedirectURI, kDeviceID);
    EXPECT_TRUE(tokens) << tokens.error().Message();
    return tokens ? *tokens : TokenSet{};
  }

  int64_t TokenRequests(const std::string& grant_type) {
    auto counters = server_->State().counters.token_requests;
    auto it = counters.find(grant_type);
    return it == counters.end() ? 0 : it->second;
  }

  testutil::TempDir dir_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<base::HttpClient> hc_;
  Endpoints endpoints_;
  TokenClient tc_;
};

}  // namespace tarvel::auth::testing

#endif  // TARVEL_AUTH_DEVSERVER_FIXTURE_H_
