/*
 * Exercises Client against a local HTTP server that records each request and answers from a queue
 * of scripted replies. The token source is scripted too: it starts with token-1, gives token-2 on
 * the first forced refresh, and counts its calls. The tests check the exact method, target, body
 * and headers sent, and the decoding of answers. They also check that only an ERR_UNAUTHORIZED 401
 * is retried, and only once, that token and refresh failures surface as themselves, and that a
 * deadline ends a request to a silent server.
 */
#include "remoteapi/client.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "remoteapi/test_support.h"

namespace tarvel::remoteapi {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServer;
using testing::Reply;
using testing::ScriptedTokens;
using testing::SeenRequest;

class ClientTest : public ::testing::Test {
 protected:
  // base_path is appended to the server address, so a test can check that request paths join a
  // BaseURL that already has a path.
  Client MakeClient(std::string base_path = "") {
    return Client{.BaseURL = server_.BaseURL() + base_path,
                  .HC = base::HttpClient::Create(),
                  .Tokens = tokens_,
                  .DeviceID = "01HZDEVICE0000000000000000"};
  }

  // The headers every API request carries, and Content-Type only with a body.
  static void ExpectApiHeaders(const SeenRequest& r, const std::string& token, bool json_body) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.target;
    EXPECT_EQ(r.Header("X-Device-ID"), "01HZDEVICE0000000000000000") << r.target;
    if (json_body) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.target;
    } else {
      // Without a body, the request must carry neither Content-Type nor any body bytes.
      EXPECT_FALSE(r.HasHeader("Content-Type")) << r.target;
      EXPECT_EQ(r.body, "") << r.target;
    }
  }

  RecordingServer server_;
  // Token returns token-1, and the first forced refresh yields token-2; the retry tests rely on
  // this.
  std::shared_ptr<ScriptedTokens> tokens_ =
      std::make_shared<ScriptedTokens>(std::vector<std::string>{"token-1", "token-2", "token-3"});
  base::Context ctx_ = base::Context::Background();
};

// The body is compared byte for byte. This holds only because RegisterDevice keeps its members in
// insertion order.
TEST_F(ClientTest, RegisterDeviceSendsItsMembersInOrder) {
  server_.Script({{201, R"({"id":"01HZDEVICE0000000000000000","user_id":5,"name":"host-a",
      "platform":"linux","app_version":"0.1.2","revoked_at":null})"}});
  auto dev = MakeClient().RegisterDevice(ctx_, "host-a", "linux", "0.1.2");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->ID, "01HZDEVICE0000000000000000");
  EXPECT_EQ(dev->UserID, 5);
  // A null revoked_at decodes as an empty optional.
  EXPECT_FALSE(dev->RevokedAt.has_value());

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/sync/devices");
  EXPECT_EQ(seen[0].body,
            R"({"device_id":"01HZDEVICE0000000000000000","name":"host-a","platform":"linux",)"
            R"("app_version":"0.1.2"})");
  ExpectApiHeaders(seen[0], "token-1", true);
}

TEST_F(ClientTest, ReadOperationsUseTheirPathsAndDecodeTheAnswer) {
  server_.Script({
      {200, R"({"id":"D","revoked_at":"2024-05-01T08:30:00Z"})"},
      {200, R"({"user":{"full_name":"Dev User","email":"dev@tarvel.test"}})"},
      {200, R"([{"id":7,"device_id":"D","directory_id":12,"name":"Docs","enabled":true}])"},
  });
  // A server address with a path: request paths are appended as text.
  Client c = MakeClient("/tarvel");
  auto dev = c.GetDeviceMe(ctx_);
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE(dev->RevokedAt.has_value());
  EXPECT_EQ(base::FormatTrimmedUTC(*dev->RevokedAt), "2024-05-01T08:30:00Z");
  auto me = c.GetMe(ctx_);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->FullName, "Dev User");
  EXPECT_EQ(me->Email, "dev@tarvel.test");
  auto mappings = c.ListMappings(ctx_);
  ASSERT_TRUE(mappings) << mappings.error().Message();
  ASSERT_EQ(mappings->size(), 1u);
  EXPECT_EQ((*mappings)[0].ID, 7);
  EXPECT_TRUE((*mappings)[0].Enabled);

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  const char* targets[] = {"/tarvel/api/v1/sync/devices/me", "/tarvel/api/v1/me",
                           "/tarvel/api/v1/sync/mappings"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, targets[i]);
    ExpectApiHeaders(seen[i], "token-1", false);
  }
}

// Each case pairs parent and page with the target it must produce. A page of 1, 0 or a negative
// number leaves page out, a negative parent ID is still sent, and page always sorts before
// parent_id.
TEST_F(ClientTest, ListFoldersQueryIsSortedAndLeavesOutDefaults) {
  struct Case {
    std::optional<int64_t> parent;
    int page;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, 1, "/api/v1/sync/folders"},
      {std::nullopt, 0, "/api/v1/sync/folders"},
      {std::nullopt, -3, "/api/v1/sync/folders"},
      {42, 3, "/api/v1/sync/folders?page=3&parent_id=42"},
      {42, 1, "/api/v1/sync/folders?parent_id=42"},
      {std::nullopt, 2, "/api/v1/sync/folders?page=2"},
      {-7, 0, "/api/v1/sync/folders?parent_id=-7"},
  };
  Client c = MakeClient();
  for (const Case& tc : cases) {
    // One reply is scripted per call, so each iteration queues its own.
    server_.Script({{200, R"({"items":[{"id":1,"name":"A","parent_id":null}],"has_more":true})"}});
    auto page = c.ListFolders(ctx_, tc.parent, tc.page);
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_EQ(page->Items.size(), 1u);
    EXPECT_FALSE(page->Items[0].ParentID.has_value());
    EXPECT_TRUE(page->HasMore);
  }
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].target, cases[i].target);
    ExpectApiHeaders(seen[i], "token-1", false);
  }
}

// Five replies for five calls. A 204 to CreateMapping decodes to a default Mapping (ID 0,
// disabled) rather than an error, because out stays an empty json.
TEST_F(ClientTest, MappingWritesSendExactlyTheirMembers) {
  server_.Script({
      {201, R"({"id":9,"device_id":"D","directory_id":12,"name":"Docs","enabled":true})"},
      {204, ""},  // a CreateMapping answered without content
      {204, ""},
      {204, ""},
      {200, R"({"ignored":true})"},
  });
  Client c = MakeClient();
  auto m = c.CreateMapping(ctx_, 12, "Docs");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, 9);
  EXPECT_TRUE(m->Enabled);
  // Non-ASCII text with embedded quotes checks JSON escaping: the UTF-8 bytes are sent as they
  // are, and only the quotes are escaped.
  auto empty = c.CreateMapping(ctx_, 13, "ว่าง \"x\"");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->ID, 0);
  EXPECT_FALSE(empty->Enabled);
  ASSERT_TRUE(c.SetMappingEnabled(ctx_, 7, false));
  ASSERT_TRUE(c.DeleteMapping(ctx_, 7));
  // The fifth reply's JSON is ignored, because SetMappingEnabled decodes nothing.
  ASSERT_TRUE(c.SetMappingEnabled(ctx_, 8, true));

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/sync/mappings");
  EXPECT_EQ(seen[0].body, R"({"directory_id":12,"name":"Docs"})");
  EXPECT_EQ(seen[1].body, "{\"directory_id\":13,\"name\":\"ว่าง \\\"x\\\"\"}");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].target, "/api/v1/sync/mappings/7");
  EXPECT_EQ(seen[2].body, R"({"enabled":false})");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].target, "/api/v1/sync/mappings/7");
  EXPECT_EQ(seen[4].body, R"({"enabled":true})");
  // DELETE has no body, so only it must lack Content-Type.
  for (size_t i : {0, 1, 2, 4}) ExpectApiHeaders(seen[i], "token-1", true);
  ExpectApiHeaders(seen[3], "token-1", false);
}

// One Token call plus one refresh shows the retry uses the refreshed token directly. rejected
// records token-1 as the token passed to ForceRefresh.
TEST_F(ClientTest, RejectedTokenIsRefreshedOnceAndTheRequestRepeated) {
  server_.Script({
      {401, R"({"code":"ERR_UNAUTHORIZED","message":"token expired"})"},
      {200, R"({"user":{"full_name":"Dev User","email":"dev@tarvel.test"}})"},
  });
  auto me = MakeClient().GetMe(ctx_);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->FullName, "Dev User");
  EXPECT_EQ(tokens_->token_calls(), 1);
  EXPECT_EQ(tokens_->refresh_calls(), 1);
  EXPECT_EQ(tokens_->rejected(), std::vector<std::string>{"token-1"});
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer token-2");
}

// The second 401's message is the one reported, and the repeat resends the same JSON body.
TEST_F(ClientTest, SecondRejectionIsReturnedWithoutAThirdAttempt) {
  server_.Script({
      {401, R"({"code":"ERR_UNAUTHORIZED","message":"expired"})"},
      {401, R"({"code":"ERR_UNAUTHORIZED","message":"still expired"})"},
  });
  auto st = MakeClient().SetMappingEnabled(ctx_, 7, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "remoteapi: 401 ERR_UNAUTHORIZED: still expired");
  const APIError* api = base::As<APIError>(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(tokens_->refresh_calls(), 1);
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The repeat carries the same body.
  EXPECT_EQ(seen[1].body, R"({"enabled":true})");
}

// A refresh happens only for status 401 with code ERR_UNAUTHORIZED. A 401 with HTML or another
// code, a 403 with that code, and a 500 each fail at once. Non-JSON error bodies decode to
// ERR_UNKNOWN with an empty message.
TEST_F(ClientTest, OtherUnauthorizedAnswersAreNotRetried) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {{401, "<html>Unauthorized</html>", "text/html"}, "remoteapi: 401 ERR_UNKNOWN: "},
      {{401, R"({"code":"ERR_DEVICE_REVOKED","message":"device revoked"})"},
       "remoteapi: 401 ERR_DEVICE_REVOKED: device revoked"},
      {{403, R"({"code":"ERR_UNAUTHORIZED","message":"no"})"},
       "remoteapi: 403 ERR_UNAUTHORIZED: no"},
      {{500, "<html><body>Internal Server Error</body></html>", "text/html"},
       "remoteapi: 500 ERR_UNKNOWN: "},
  };
  Client c = MakeClient();
  for (const Case& tc : cases) {
    server_.Script({tc.reply});
    auto dev = c.GetDeviceMe(ctx_);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(), tc.error);
    ASSERT_NE(base::As<APIError>(dev.error()), nullptr);
  }
  // No case led to a refresh, and each case sent exactly one request.
  EXPECT_EQ(tokens_->refresh_calls(), 0);
  EXPECT_EQ(server_.Seen().size(), std::size(cases));
}

// The refresh error replaces the 401. The result therefore carries the sentinel and no APIError,
// and only the first request reached the server.
TEST_F(ClientTest, RefreshFailureIsReturnedInsteadOfThe401) {
  server_.Script({{401, R"({"code":"ERR_UNAUTHORIZED","message":"expired"})"}});
  static constexpr base::Sentinel kLoginRequired{"auth: login required"};
  tokens_->FailRefresh(base::Error(kLoginRequired));
  auto st = MakeClient().DeleteMapping(ctx_, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kLoginRequired)) << st.error().Message();
  EXPECT_EQ(base::As<APIError>(st.error()), nullptr);
  EXPECT_EQ(server_.Seen().size(), 1u);
}

// When Token fails, no request is made and its error passes through with its message unchanged.
TEST_F(ClientTest, TokenFailureSendsNothing) {
  static constexpr base::Sentinel kLoginRequired{"auth: login required"};
  tokens_->FailToken(base::Error(kLoginRequired));
  auto me = MakeClient().GetMe(ctx_);
  ASSERT_FALSE(me);
  EXPECT_TRUE(base::Is(me.error(), kLoginRequired));
  EXPECT_EQ(me.error().Message(), "auth: login required");
  EXPECT_TRUE(server_.Seen().empty());
}

// Three replies: a 204 that must leave out unchanged, then an empty 200 and an HTML 200 that must
// both fail as JSON decoding errors rather than APIErrors.
TEST_F(ClientTest, NoContentLeavesTheTargetAloneAndEmptySuccessIsADecodingError) {
  Client c = MakeClient();
  server_.Script({{204, ""}, {200, ""}, {200, "<html>ok</html>", "text/html"}});
  nlohmann::json out = {{"untouched", true}};
  ASSERT_TRUE(c.doRequest(ctx_, "GET", "/api/v1/x", {}, std::nullopt, &out));
  EXPECT_EQ(out.dump(), R"({"untouched":true})");

  auto empty = c.doRequest(ctx_, "GET", "/api/v1/x", {}, std::nullopt, &out);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Message().starts_with("json: ")) << empty.error().Message();
  EXPECT_EQ(base::As<APIError>(empty.error()), nullptr);

  auto html = c.GetMe(ctx_);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().Message().starts_with("json: ")) << html.error().Message();
}

// Names sort a before b, while the values of one name keep their given order. A space becomes '+',
// and reserved characters and UTF-8 bytes are percent-encoded.
TEST_F(ClientTest, QueryValuesAreFormEncoded) {
  Client c = MakeClient();
  ASSERT_TRUE(c.doRequest(ctx_, "GET", "/api/v1/x", {{"b", {"two words", "&="}}, {"a", {"é"}}},
                          std::nullopt, nullptr));
  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/x?a=%C3%A9&b=two+words&b=%26%3D");
}

// The server never answers, so the 300 ms timeout must end the call with the deadline error.
TEST(ClientDeadlineTest, ServerThatNeverAnswersEndsWithTheDeadline) {
  testing::SilentListener silent;
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"t"});
  Client c{.BaseURL = silent.BaseURL(), .HC = base::HttpClient::Create(), .Tokens = tokens};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto mappings = c.ListMappings(ctx);
  ASSERT_FALSE(mappings);
  EXPECT_TRUE(base::Is(mappings.error(), base::kErrDeadlineExceeded)) << mappings.error().Message();
}

}  // namespace
}  // namespace tarvel::remoteapi
