// Discover over real loopback HTTP against a scripted server, for the answers
// a well-behaved server never gives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "auth/discovery.h"
#include "testutil/loopback_server.h"
#include "testutil/resident_memory.h"
#include "testutil/streamed_answer.h"

namespace tarvel::auth {
namespace {

using namespace std::chrono_literals;
using testutil::LoopbackServer;
using testutil::SilentServer;

// The scripted well-known handler answers with status_, body_ and type_, so each test sets these
// before calling Discover, and "$S" in the body becomes the server's origin.
class DiscoverHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads the members at request time, so a test may change them between calls
    // within one loop.
    server_.server().Get("/.well-known/oauth-authorization-server",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.status = status_;
                           // A 204 carries no body; one written anyway would
                           // corrupt the kept-alive connection.
                           if (status_ != 204) res.set_content(Substitute(body_), type_);
                         });
    // This second route always answers 200 with JSON; it shows that the server URL's path is kept
    // in front of the well-known path.
    server_.server().Get("/base/.well-known/oauth-authorization-server",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(Substitute(body_), "application/json");
                         });
    // Routes are registered before Start, including the per-test routes that tests add later
    // through server().
    server_.Start();
  }

  // "$S" in a scripted body stands for the server's own origin.
  std::string Substitute(std::string body) const {
    // Each pass replaces the first "$S" still present, so with origin O the text "$S/a" becomes
    // "O/a".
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
  // Defaults: status 200, an empty body and a JSON content type.
  int status_ = 200;
  std::string body_;
  std::string type_ = "application/json";
};

TEST_F(DiscoverHttpTest, ReadsTheFourFieldsAndIgnoresOthers) {
  body_ = R"({"issuer":"$S","authorization_endpoint":"$S/oauth/authorize",)"
          R"("token_endpoint":"$S/oauth/token","revocation_endpoint":"$S/oauth/revoke",)"
          R"("response_types_supported":["code"],"code_challenge_methods_supported":["S256"]})";
  // Discover trims the three slashes; the extra members in the document are ignored by the
  // decoder.
  auto ep = Discover(ctx_, *hc_, server_.Url("///"));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->Issuer, server_.Url());
  EXPECT_EQ(ep->AuthorizeURL, server_.Url("/oauth/authorize"));
  EXPECT_EQ(ep->TokenURL, server_.Url("/oauth/token"));
  EXPECT_EQ(ep->RevokeURL, server_.Url("/oauth/revoke"));
}

TEST_F(DiscoverHttpTest, DocumentPathGoesAfterTheServerPath) {
  body_ = R"({"issuer":"$S","authorization_endpoint":"$S/a","token_endpoint":"$S/t"})";
  // The issuer is the root origin while the server URL has the path /base/; this is accepted
  // because validation compares origins only.
  auto ep = Discover(ctx_, *hc_, server_.Url("/base/"));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->RevokeURL, "");  // a missing key reads as empty
}

TEST_F(DiscoverHttpTest, StatusOtherThan200) {
  // 204 is refused like the error statuses, even though it is a success code, because only 200 is
  // accepted.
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
      {R"({"issuer":)" + testutil::NestedJsonArrays(100'000) + "}",
       "json: nested more than 64 levels deep"},
  };
  // The content type is set to text/html to show that Discover never looks at it; only the body
  // decides the result. The 100000-level case is stopped by the nesting check before the parser
  // recurses.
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
  // A token endpoint on another host fails the origin check; the message names the foreign origin
  // without its path.
  auto ep = Discover(ctx_, *hc_, server_.Url());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(),
            "discovery: token_endpoint https://evil.example is not on the "
            "issuer origin " +
                server_.Url());

  // An empty object leaves every field empty, and the issuer check runs first, so the empty issuer
  // is reported rather than a missing endpoint.
  body_ = "{}";
  ep = Discover(ctx_, *hc_, server_.Url());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Message(), "discovery: issuer: empty URL");
}

// A redirect is not followed: the document would come from another origin.
TEST_F(DiscoverHttpTest, RedirectIsRefusedNamingItsStatus) {
  // Counts requests reaching the redirect target, which must stay at zero.
  std::atomic<int> elsewhere_hits{0};
  LoopbackServer elsewhere;
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    res.set_content("{}", "application/json");
  });
  elsewhere.Start();
  // The status to answer with is taken from the path, and Location points at the other server's
  // well-known document.
  server_.server().Get(R"(/moved/(\d+)/\.well-known/oauth-authorization-server)",
                       [&](const httplib::Request& req, httplib::Response& res) {
                         res.status = std::stoi(req.matches[1]);
                         res.set_header("Location",
                                        elsewhere.Url("/.well-known/oauth-authorization-server"));
                       });
  for (int status : {301, 302, 303, 307, 308}) {
    auto ep = Discover(ctx_, *hc_, server_.Url(fmt::format("/moved/{}", status)));
    ASSERT_FALSE(ep) << status;
    // StatusText gives the code with its reason, matching the status_text that Discover formats.
    EXPECT_EQ(ep.error().Message(), "discovery: unexpected status " + base::StatusText(status));
  }
  EXPECT_EQ(elsewhere_hits.load(), 0);
  elsewhere.Stop();
}

// 100 MiB produced piece by piece: discovery stops at the client's cap and
// resident memory stays far below the answer's size.
TEST_F(DiscoverHttpTest, HundredMebibyteDocumentIsRefused) {
  // The path segment chooses the framing: "chunked" streams a chunked body, and anything else
  // sends a Content-Length header.
  server_.server().Get(R"(/huge/(\w+)/\.well-known/oauth-authorization-server)",
                       [](const httplib::Request& req, httplib::Response& res) {
                         testutil::StreamJsonArray(res, uint64_t{100} << 20,
                                                   req.matches[1] == "chunked"
                                                       ? testutil::Framing::kChunked
                                                       : testutil::Framing::kContentLength);
                       });
  // VmRSS measured before the downloads is the baseline for the growth check.
  const uint64_t before = testutil::ResidentBytes();
  ASSERT_GT(before, 0u) << "cannot read VmRSS from /proc/self/status";
  for (const char* framing : {"length", "chunked"}) {
    SCOPED_TRACE(framing);
    // Each attempt gets its own 120 s deadline, so a client that kept reading could not hang the
    // test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    const std::string server_url = server_.Url(fmt::format("/huge/{}", framing));
    auto ep = Discover(ctx, *hc_, server_url);
    ASSERT_FALSE(ep);
    // The error both matches kErrAnswerTooLarge and names the request and the cap in
    // kDefaultMaxAnswerBytes.
    EXPECT_TRUE(base::Is(ep.error(), base::kErrAnswerTooLarge)) << ep.error().Message();
    EXPECT_EQ(ep.error().Message(),
              fmt::format("GET {}/.well-known/oauth-authorization-server: answer too large: more "
                          "than {} bytes",
                          server_url, base::kDefaultMaxAnswerBytes));
    const uint64_t after = testutil::ResidentBytes();
    // Memory must grow by less than the 100 MiB sent, which shows the body was cut off rather than
    // held in full.
    EXPECT_LT(after, before + (uint64_t{100} << 20))
        << "resident memory grew from " << before << " to " << after << " bytes";
  }
}

TEST(DiscoverTransportTest, ServerThatNeverAnswersEndsWithTheContextDeadline) {
  // The test relies on this server never answering, so only the context's 300 ms deadline can end
  // Discover.
  SilentServer silent;
  auto hc = base::HttpClient::Create();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto ep = Discover(ctx, *hc, silent.Url());
  cancel();
  ASSERT_FALSE(ep);
  // The deadline error comes back through Discover's pass-through of transport errors.
  EXPECT_TRUE(base::Is(ep.error(), base::kErrDeadlineExceeded)) << ep.error().Message();
}

}  // namespace
}  // namespace tarvel::auth
