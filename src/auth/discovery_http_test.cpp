// Discover over real loopback HTTP against a scripted server, for the answers
// a well-behaved server never gives.
#include <gtest/gtest.h>

#include <chrono>

#include "auth/discovery.h"
#include "testutil/loopback_server.h"

namespace tarvel::auth {
namespace {

using namespace std::chrono_literals;
using testutil::LoopbackServer;
using testutil::SilentServer;

class DiscoverHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/.well-known/oauth-authorization-server",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.status = status_;
                           // A 204 carries no body; one written anyway would
                           // corrupt the kept-alive connection.
                           if (status_ != 204) res.set_content(Substitute(body_), type_);
                         });
    server_.server().Get("/base/.well-known/oauth-authorization-server",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(Substitute(body_), "application/json");
                         });
    server_.Start();
  }

  // "$S" in a scripted body stands for the server's own origin.
  std::string Substitute(std::string body) const {
    for (size_t at; (at = body.find("$S")) != std::string::npos;) {
      body.replace(at, 2, server_.Url());
    }
    return body;
  }

  base::Context ctx_ = base::Context::Background();
  LoopbackServer server_;
  // Declared after the server so its pooled connections close first and the
  // server's shutdown need not wait out their keep-alive.
  std::shared_ptr<base::HttpClient> hc_ = base::HttpClient::Create();
  int status_ = 200;
  std::string body_;
  std::string type_ = "application/json";
};

TEST_F(DiscoverHttpTest, ReadsTheFourFieldsAndIgnoresOthers) {
  body_ = R"({"issuer":"$S","authorization_endpoint":"$S/oauth/authorize",)"
          R"("token_endpoint":"$S/oauth/token","revocation_endpoint":"$S/oauth/revoke",)"
          R"("response_types_supported":["code"],"code_challenge_methods_supported":["S256"]})";
  auto ep = Discover(ctx_, *hc_, server_.Url("///"));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->Issuer, server_.Url());
  EXPECT_EQ(ep->AuthorizeURL, server_.Url("/oauth/authorize"));
  EXPECT_EQ(ep->TokenURL, server_.Url("/oauth/token"));
  EXPECT_EQ(ep->RevokeURL, server_.Url("/oauth/revoke"));
}

TEST_F(DiscoverHttpTest, DocumentPathGoesAfterTheServerPath) {
  body_ = R"({"issuer":"$S","authorization_endpoint":"$S/a","token_endpoint":"$S/t"})";
  auto ep = Discover(ctx_, *hc_, server_.Url("/base/"));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->RevokeURL, "");  // a missing key reads as empty
}

TEST_F(DiscoverHttpTest, StatusOtherThan200) {
  for (int status : {204, 401, 404, 500}) {
    status_ = status;
    body_ = R"({"issuer":"$S"})";
    auto ep = Discover(ctx_, *hc_, server_.Url());
    ASSERT_FALSE(ep) << status;
    EXPECT_EQ(ep.error().Message(), "discovery: unexpected status " + std::to_string(status) + " " +
                                        std::string(base::ReasonPhrase(status)));
  }
}

TEST_F(DiscoverHttpTest, DocumentThatIsNotJSONFailsWithTheDecodingError) {
  const std::pair<std::string, std::string> cases[] = {
      {"<!doctype html><title>Welcome</title>",
       "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal"},
      {R"(["$S"])", "json: expected an object, got array"},
      {R"({"issuer":["$S"]})", R"(json: member "issuer" is array, expected a string)"},
  };
  for (const auto& [body, message] : cases) {
    body_ = body;
    type_ = "text/html";
    auto ep = Discover(ctx_, *hc_, server_.Url());
    ASSERT_FALSE(ep) << body;
    EXPECT_EQ(ep.error().Message(), message);
  }
}

TEST_F(DiscoverHttpTest, ValidationErrorsComeBackUnchanged) {
  body_ = R"({"issuer":"$S","authorization_endpoint":"$S/a",)"
          R"("token_endpoint":"https://evil.example/token"})";
  auto ep = Discover(ctx_, *hc_, server_.Url());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(),
            "discovery: token_endpoint https://evil.example is not on the "
            "issuer origin " +
                server_.Url());

  body_ = "{}";
  ep = Discover(ctx_, *hc_, server_.Url());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(), "discovery: issuer: empty URL");
}

TEST(DiscoverTransportTest, ServerThatNeverAnswersEndsWithTheContextDeadline) {
  SilentServer silent;
  auto hc = base::HttpClient::Create();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto ep = Discover(ctx, *hc, silent.Url());
  cancel();
  ASSERT_FALSE(ep);
  EXPECT_TRUE(base::Is(ep.error(), base::kErrDeadlineExceeded)) << ep.error().Message();
}

}  // namespace
}  // namespace tarvel::auth
