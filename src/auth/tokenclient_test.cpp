/*
 * Runs TokenClient against an in-process server whose /token and /revoke handlers record each
 * request in Captured. They answer with whatever status, body, Location header or streamed array
 * the test set last. Tests check the exact form bodies and how error answers map to OAuthError.
 * They also check that undecodable successes and transport failures carry no OAuthError, that
 * redirects are not followed, and that oversized or deeply nested answers fail without the memory
 * growing by the whole answer.
 */
#include "auth/tokenclient.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "auth/session.h"
#include "secrets/memory_store.h"
#include "testutil/loopback_server.h"
#include "testutil/resident_memory.h"
#include "testutil/streamed_answer.h"

namespace tarvel::auth {
namespace {

using namespace std::chrono_literals;
using testutil::LoopbackServer;
using testutil::SilentServer;

// What the token endpoint received last.
struct Captured {
  // mu guards the fields below: the handlers write them on the server's thread while the test
  // reads them after the call returns.
  std::mutex mu;
  std::string method, body, content_type, authorization;
  bool has_authorization = false;
  int count = 0;
};

class TokenClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One capture serves both routes, so captured_ holds the last request to either endpoint.
    auto capture = [this](const httplib::Request& req) {
      std::lock_guard lock(captured_.mu);
      captured_.method = req.method;
      captured_.body = req.body;
      captured_.content_type = req.get_header_value("Content-Type");
      captured_.has_authorization = req.has_header("Authorization");
      ++captured_.count;
    };
    server_.server().Post("/token",
                          [this, capture](const httplib::Request& req, httplib::Response& res) {
                            capture(req);
                            Reply(res);
                          });
    server_.server().Post("/revoke",
                          [this, capture](const httplib::Request& req, httplib::Response& res) {
                            capture(req);
                            Reply(res);
                          });
    server_.Start();
    tc_.HC = base::HttpClient::Create();
    tc_.TokenURL = server_.Url("/token");
    tc_.RevokeURL = server_.Url("/revoke");
  }

  // The answer set here holds for every following request until changed.
  void Answer(int status, std::string body, std::string type = "application/json") {
    answer_status_ = status;
    answer_body_ = std::move(body);
    answer_type_ = std::move(type);
  }

  void Reply(httplib::Response& res) {
    res.status = answer_status_;
    if (!answer_location_.empty()) res.set_header("Location", answer_location_);
    // A streamed body takes the place of answer_body_, and the Location header is added whatever
    // the status.
    if (answer_streamed_bytes_ > 0) {
      testutil::StreamJsonArray(res, answer_streamed_bytes_, testutil::Framing::kChunked);
    } else {
      res.set_content(answer_body_, answer_type_);
    }
  }

  base::Context ctx_ = base::Context::Background();
  LoopbackServer server_;
  TokenClient tc_;
  Captured captured_;
  int answer_status_ = 200;
  std::string answer_body_;
  std::string answer_type_ = "application/json";
  std::string answer_location_;
  uint64_t answer_streamed_bytes_ = 0;  // when set, a JSON array of this size
};

TEST_F(TokenClientTest, ExchangeCodeSendsTheSixParametersInSortedOrder) {
  Answer(200, R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1",)"
              R"("expires_in":3600,"scope":"sync profile","extra":true})");
  auto tokens =
      tc_.ExchangeCode(ctx_, "code/1", "verifier-xyz", "http://127.0.0.1:5555/oauth/callback",
                       "01HZY3M8Q7W2V9K4N6P0R5T1XA");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_EQ(tokens->AccessToken, "at-1");
  EXPECT_EQ(tokens->TokenType, "Bearer");
  EXPECT_EQ(tokens->RefreshToken, "rt-1");
  EXPECT_EQ(tokens->ExpiresIn, 3600);
  EXPECT_EQ(tokens->Scope, "sync profile");

  std::lock_guard lock(captured_.mu);
  EXPECT_EQ(captured_.method, "POST");
  EXPECT_EQ(captured_.content_type, "application/x-www-form-urlencoded");
  EXPECT_FALSE(captured_.has_authorization);
  // Parameters appear sorted by name, not in the order ExchangeCode lists them, and '/' and ':'
  // are percent-encoded.
  EXPECT_EQ(captured_.body,
            "client_id=tarvel-sync-agent"
            "&code=code%2F1"
            "&code_verifier=verifier-xyz"
            "&device_id=01HZY3M8Q7W2V9K4N6P0R5T1XA"
            "&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth%2Fcallback");
}

TEST_F(TokenClientTest, RefreshSendsItsThreeParameters) {
  Answer(200, R"({"access_token":"at-2","expires_in":60})");
  auto tokens = tc_.Refresh(ctx_, "rt+old");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_EQ(tokens->AccessToken, "at-2");
  // A refresh answer without refresh_token decodes as an empty string, which Session takes as the
  // signal to keep the stored one.
  EXPECT_EQ(tokens->RefreshToken, "");
  EXPECT_EQ(tokens->ExpiresIn, 60);
  std::lock_guard lock(captured_.mu);
  // '+' is percent-encoded as %2B, so the server cannot read it as a space.
  EXPECT_EQ(captured_.body,
            "client_id=tarvel-sync-agent&grant_type=refresh_token&refresh_token=rt%2Bold");
  EXPECT_EQ(captured_.content_type, "application/x-www-form-urlencoded");
}

TEST_F(TokenClientTest, ErrorAnswersBecomeOAuthErrors) {
  struct Case {
    int status;
    std::string type, body;
    std::string code;
  };
  // Where the body has no usable error string (an empty string, a number, HTML, or another key),
  // the code falls back to the status's reason phrase.
  const Case cases[] = {
      {400, "application/json", R"({"error":"invalid_grant","error_description":"x"})",
       "invalid_grant"},
      {400, "application/json", R"({"error":""})", "Bad Request"},
      {401, "text/html", "<html><body><h1>Unauthorized</h1></body></html>", "Unauthorized"},
      {429, "application/json", R"({"error":5})", "Too Many Requests"},
      {500, "text/plain", "", "Internal Server Error"},
      {503, "application/json", R"({"message":"down for maintenance"})", "Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body, c.type);
    auto tokens = tc_.Refresh(ctx_, "rt");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().Message(), "oauth error: " + c.code);
    // Wrapping first shows that As finds the payload through an added context layer.
    const OAuthError* oauth = base::As<OAuthError>(base::Wrap(tokens.error(), "restore"));
    ASSERT_NE(oauth, nullptr);
    EXPECT_EQ(oauth->Code, c.code);
    EXPECT_EQ(oauth->Status, c.status);
  }
}

TEST_F(TokenClientTest, SuccessBodyThatIsNotATokenSetIsADecodingError) {
  // Every case answers 200, so each failure comes from decoding rather than from status mapping,
  // and none carries an OAuthError.
  const std::pair<std::string, std::string> cases[] = {
      {"<html>oops</html>",
       "json: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal"},
      {"",
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      // A truncated answer: no part of the token may show in the error.
      {R"({"token_type":"Bearer","access_token":"secret-abc)",
       "json: parse error at line 1, column 50: syntax error while parsing value - invalid "
       "string: missing closing quote"},
      {R"({"access_token":"secret-abc" "x"})",
       "json: parse error at line 1, column 32: syntax error while parsing object - unexpected "
       "string literal; expected '}'"},
      {"[1,2]", "json: expected an object, got array"},
      {R"({"access_token":42})", R"(json: member "access_token" is number, expected a string)"},
      {R"({"expires_in":"3600"})", R"(json: member "expires_in" is string, expected an integer)"},
      {R"({"expires_in":36.5})", R"(json: member "expires_in" is number, expected an integer)"},
  };
  for (const auto& [body, message] : cases) {
    Answer(200, body);
    auto tokens = tc_.Refresh(ctx_, "rt");
    ASSERT_FALSE(tokens) << body;
    EXPECT_EQ(tokens.error().Message(), message);
    EXPECT_EQ(base::As<OAuthError>(tokens.error()), nullptr);
  }
}

TEST_F(TokenClientTest, EmptyObjectIsAnEmptyTokenSet) {
  // No member is required, so {} succeeds with empty strings and ExpiresIn 0.
  Answer(200, "{}");
  auto tokens = tc_.Refresh(ctx_, "rt");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_EQ(tokens->AccessToken, "");
  EXPECT_EQ(tokens->ExpiresIn, 0);
}

TEST_F(TokenClientTest, RevokeSendsTheClientIdAndTheTokenAndIgnoresErrorBodies) {
  Answer(200, "");
  ASSERT_TRUE(tc_.Revoke(ctx_, "rt 1"));
  {
    std::lock_guard lock(captured_.mu);
    // The space in the token is form-encoded as '+'.
    EXPECT_EQ(captured_.body, "client_id=tarvel-sync-agent&token=rt+1");
    EXPECT_EQ(captured_.content_type, "application/x-www-form-urlencoded");
    EXPECT_FALSE(captured_.has_authorization);
  }

  // The body names invalid_token, yet the message uses the reason phrase, because Revoke does not
  // read error bodies.
  Answer(400, R"({"error":"invalid_token"})");
  auto revoked = tc_.Revoke(ctx_, "rt");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Message(), "oauth error: Bad Request");
  ASSERT_NE(base::As<OAuthError>(revoked.error()), nullptr);
  EXPECT_EQ(base::As<OAuthError>(revoked.error())->Status, 400);
}

// A redirect would carry the grant or the token to whatever the answer names.
// It is refused naming its status, and it is no OAuth refusal: a session
// keeps its refresh token.
TEST_F(TokenClientTest, RedirectsAreRefusedNamingTheirStatus) {
  std::atomic<int> elsewhere_hits{0};
  LoopbackServer elsewhere;
  elsewhere.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    res.set_content(R"({"access_token":"foreign","expires_in":3600})", "application/json");
  });
  elsewhere.Start();
  // Every answer in this test carries a Location pointing at a second live server, so a followed
  // redirect would show up in elsewhere_hits.
  answer_location_ = elsewhere.Url("/token");
  auto store = std::make_shared<secrets::MemoryStore>();
  ASSERT_TRUE(store->Set(secrets::kRefreshTokenKey, "rt-kept"));
  // The session uses the default system clock; only its Restore is run, which goes through one
  // refresh.
  Session session(tc_, store);

  struct Call {
    const char* name;
    const char* endpoint;
    std::function<base::Status()> run;
  };
  const Call calls[] = {
      {"exchange", "token",
       [&]() -> base::Status {
         TARVEL_RETURN_IF_ERROR(tc_.ExchangeCode(ctx_, "code", "verifier", "http://r", "dev"));
         return {};
       }},
      {"refresh", "token",
       [&]() -> base::Status {
         TARVEL_RETURN_IF_ERROR(tc_.Refresh(ctx_, "rt"));
         return {};
       }},
      {"revoke", "revocation", [&] { return tc_.Revoke(ctx_, "rt"); }},
      {"session restore", "token", [&] { return session.Restore(ctx_); }},
  };
  // All five redirect statuses, including 307 and 308 that keep the POST, are run against each of
  // the four calls, twenty runs in all.
  for (int status : {301, 302, 303, 307, 308}) {
    for (const Call& call : calls) {
      SCOPED_TRACE(fmt::format("{} answered {}", call.name, status));
      Answer(status, "");
      auto st = call.run();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                fmt::format("oauth: the {} endpoint answered {}: redirects are not followed",
                            call.endpoint, base::StatusText(status)));
      EXPECT_EQ(base::As<OAuthError>(st.error()), nullptr);
      // A redirect is not login-required, so the session keeps its refresh token, as checked after
      // the loop.
      EXPECT_FALSE(base::Is(st.error(), kErrLoginRequired));
    }
  }
  EXPECT_EQ(elsewhere_hits.load(), 0);
  EXPECT_EQ(store->Get(secrets::kRefreshTokenKey).value_or("<none>"), "rt-kept");
  elsewhere.Stop();
}

TEST_F(TokenClientTest, OversizedOrDeepAnswersFailClearly) {
  // Resident memory is sampled around the 100 MiB answer, so full buffering of the body would
  // show.
  const uint64_t before = testutil::ResidentBytes();
  ASSERT_GT(before, 0u) << "cannot read VmRSS from /proc/self/status";
  // 100 << 20 is 100 MiB, streamed chunked so no Content-Length announces the size in advance.
  answer_streamed_bytes_ = uint64_t{100} << 20;
  auto huge = tc_.Refresh(ctx_, "rt");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::Is(huge.error(), base::kErrAnswerTooLarge)) << huge.error().Message();
  EXPECT_EQ(huge.error().Message(), fmt::format("POST {}: answer too large: more than {} bytes",
                                                tc_.TokenURL, base::kDefaultMaxAnswerBytes));
  const uint64_t after = testutil::ResidentBytes();
  // Growth by the full answer size fails this check; anything smaller passes.
  EXPECT_LT(after, before + (uint64_t{100} << 20))
      << "resident memory grew from " << before << " to " << after << " bytes";
  answer_streamed_bytes_ = 0;

  // 100 000 nested arrays against a decoder limit of 64 levels, as the expected message states.
  const std::string deep = R"({"access_token":)" + testutil::NestedJsonArrays(100'000) + "}";
  Answer(200, deep);
  auto tokens = tc_.Refresh(ctx_, "rt");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().Message(), "json: nested more than 64 levels deep");

  // An error answer that deep is no readable OAuth error: the status names it.
  Answer(400, deep);
  auto refused = tc_.Refresh(ctx_, "rt");
  ASSERT_FALSE(refused);
  // The decode failure only leaves the code empty, so the 400 still becomes an OAuthError named by
  // its reason phrase.
  EXPECT_EQ(refused.error().Message(), "oauth error: Bad Request");
}

// The listener's backlog completes the connection but nothing is ever read, so only the 300ms
// context deadline ends the call.
TEST(TokenClientTransportTest, ServerThatNeverAnswersEndsWithTheContextDeadline) {
  SilentServer silent;
  // The aggregate fills HC, TokenURL and RevokeURL in order, and ClientID keeps its default.
  TokenClient tc{base::HttpClient::Create(), silent.Url("/token"), silent.Url("/revoke")};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto tokens = tc.Refresh(ctx, "rt");
  cancel();
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(base::Is(tokens.error(), base::kErrDeadlineExceeded)) << tokens.error().Message();
  EXPECT_EQ(base::As<OAuthError>(tokens.error()), nullptr);
}

TEST(TokenClientTransportTest, RefusedConnectionIsATransportError) {
  std::string url = testutil::RefusingUrl("/token");
  // RevokeURL is left empty because only ExchangeCode is called.
  TokenClient tc{base::HttpClient::Create(), url, ""};
  auto tokens = tc.ExchangeCode(base::Context::Background(), "c", "v", "r", "d");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(base::As<OAuthError>(tokens.error()), nullptr);
  // The transport error names the URL, so a failure shows which endpoint could not be reached.
  EXPECT_NE(tokens.error().Message().find(url), std::string::npos) << tokens.error().Message();
}

}  // namespace
}  // namespace tarvel::auth
