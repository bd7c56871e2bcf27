/*
 * Runs Client::Upload end to end against a loopback RecordingServer that logs each request and
 * answers from a script. ScriptedTokens hands out "token-1", then "token-2" after a refresh. The
 * tests cover the request's headers, chunked versus fixed-length bodies, and content whose size
 * differs from what was announced. They also cover the single token-refresh retry and its limits,
 * how error answers become messages, read failures, token failures and a deadline against a
 * listener that never answers. ExpectForm checks the server's parsed parts rather than raw bytes.
 */
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "remoteapi/client.h"
#include "remoteapi/file_body.h"
#include "remoteapi/test_support.h"
#include "remoteapi/upload_form.h"
#include "testutil/temp_dir.h"

namespace tarvel::remoteapi {
namespace {

using namespace std::chrono_literals;
using testing::MemoryBody;
using testing::RecordingServer;
using testing::Reply;
using testing::ScriptedTokens;
using testing::SeenRequest;

// The fields UploadResult decodes from this answer are checked one by one in
// StreamsTheFormWithItsHeaders.
constexpr char kOkAnswer[] =
    R"({"document_id":100,"file_id":200,"sha256":"abc","size":11,"created":true,)"
    R"("deduplicated":false,"flattened":false,"directory_id":12})";

class UploadTest : public ::testing::Test {
 protected:
  // Every client shares tokens_, so refresh counts and the current token carry across uploads
  // within one test.
  Client MakeClient() {
    return Client{.BaseURL = server_.BaseURL(),
                  .HC = base::HttpClient::Create(),
                  .Tokens = tokens_,
                  .DeviceID = "01HZDEVICE0000000000000000"};
  }

  // MakeRequest(nullptr) is used only to compute the expected payload text, which does not read
  // Body.
  static UploadRequest MakeRequest(base::BodySource* body) {
    return UploadRequest{.MappingID = 7,
                         .RelativePath = "2024/Q1/report.pdf",
                         .SHA256 = "abc",
                         .Size = 11,
                         .SourceModifiedAt = *base::ParseRFC3339("2024-05-01T08:30:15.5Z"),
                         .IdempotencyKey = "idem-key-1",
                         .Body = body};
  }

  // The request carried a well-formed form with the payload field first and
  // the file part holding `content`. (The exact framing is checked on
  // UploadForm itself; the server parses the parts as any server would.)
  static void ExpectForm(const SeenRequest& r, const std::string& content) {
    std::string ct = r.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(ct.starts_with(prefix)) << ct;
    // 60 is the length of every NewBoundary result.
    EXPECT_EQ(ct.size() - prefix.size(), 60u) << ct;
    ASSERT_EQ(r.parts.size(), 2u);
    auto payload = r.parts.find("payload");
    ASSERT_NE(payload, r.parts.end());
    // The plain payload field carries neither filename nor content type.
    EXPECT_EQ(payload->second.content, UploadPayload(MakeRequest(nullptr)));
    EXPECT_EQ(payload->second.filename, "");
    EXPECT_EQ(payload->second.content_type, "");
    auto file = r.parts.find("file");
    ASSERT_NE(file, r.parts.end());
    EXPECT_EQ(file->second.filename, "report.pdf");
    EXPECT_EQ(file->second.content_type, "application/octet-stream");
    // Sizes are compared first, so a mismatch reports the two lengths instead of dumping the
    // content.
    EXPECT_EQ(file->second.content.size(), content.size());
    EXPECT_TRUE(file->second.content == content);
  }

  RecordingServer server_;
  // Later refreshes keep handing out "token-2", since the index stops at the last token.
  std::shared_ptr<ScriptedTokens> tokens_ =
      std::make_shared<ScriptedTokens>(std::vector<std::string>{"token-1", "token-2"});
  base::Context ctx_ = base::Context::Background();
};

TEST_F(UploadTest, StreamsTheFormWithItsHeaders) {
  server_.Script({{201, kOkAnswer}});
  MemoryBody body("hello world", true);
  auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->DocumentID, 100);
  EXPECT_EQ(res->FileID, 200);
  EXPECT_EQ(res->SHA256, "abc");
  EXPECT_EQ(res->Size, 11);
  EXPECT_TRUE(res->Created);
  EXPECT_EQ(res->DirectoryID, 12);

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/sync/uploads");
  EXPECT_EQ(r.Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(r.Header("X-Device-ID"), "01HZDEVICE0000000000000000");
  EXPECT_EQ(r.Header("Idempotency-Key"), "idem-key-1");
  // With the body's size unset, UploadForm::Size is empty, and the request goes chunked without
  // Content-Length.
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  ExpectForm(r, "hello world");
  // One successful attempt means no rewind.
  EXPECT_EQ(body.rewinds, 0);
}

TEST_F(UploadTest, ContentOfKnownSizeGoesWithTheFormsLength) {
  server_.Script({{201, kOkAnswer}});
  MemoryBody body("hello world", true);
  // A known size of 11 makes the form's Size head + 11 + tail.
  body.size = 11;
  auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
  ASSERT_TRUE(res) << res.error().Message();

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  // 30 is the length of "multipart/form-data; boundary=", so this leaves just the boundary.
  const std::string boundary = r.Header("Content-Type").substr(30);
  // A form rebuilt with the boundary actually sent has the same framing lengths. Its Size is the
  // expected Content-Length, and computing it reads nothing from body.
  UploadForm same(boundary, UploadPayload(MakeRequest(nullptr)), "report.pdf", body);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(*same.Size()));
  ExpectForm(r, "hello world");
}

TEST_F(UploadTest, ContentShorterOrLongerThanAnnouncedIsNeverSent) {
  // The announced sizes are one byte short and one byte long of the 11 real bytes; both must fail
  // with an "ended after" message.
  for (uint64_t announced : {10u, 12u}) {
    SCOPED_TRACE(announced);
    server_.Script({{201, kOkAnswer}});
    MemoryBody body("hello world", true);
    body.size = announced;
    auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find("ended after"), std::string::npos)
        << res.error().Message();
  }
  // The server never received a complete form to answer.
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(UploadTest, RejectedTokenResendsTheFileFromItsFirstByte) {
  testutil::TempDir dir;
  std::string content(200000, 'q');
  // Letters cycle a..w, so resending from a wrong offset changes the bytes received.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  testutil::WriteFile(dir.path() / "report.pdf", content);
  // FileBody is rewindable, so the 401 leads to a second attempt from the file's start.
  auto file = FileBody::Open(dir.path() / "report.pdf");
  ASSERT_TRUE(file) << file.error().Message();

  server_.Script(
      {{401, R"({"code":"ERR_UNAUTHORIZED","message":"token expired"})"}, {201, kOkAnswer}});
  auto res = MakeClient().Upload(ctx_, MakeRequest(file->get()));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->DocumentID, 100);
  // Exactly one refresh, reporting the token the server refused.
  EXPECT_EQ(tokens_->refresh_calls(), 1);
  EXPECT_EQ(tokens_->rejected(), std::vector<std::string>{"token-1"});

  auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer token-2");
  // The retry reuses the request's Idempotency-Key.
  EXPECT_EQ(seen[1].Header("Idempotency-Key"), "idem-key-1");
  // Both attempts carry the whole file, the second from its first byte.
  ExpectForm(seen[0], content);
  ExpectForm(seen[1], content);
  // Each attempt draws its own boundary.
  EXPECT_NE(seen[0].Header("Content-Type"), seen[1].Header("Content-Type"));
}

TEST_F(UploadTest, RejectionWithABodyThatCannotRewindIsReturned) {
  server_.Script({{401, R"({"code":"ERR_UNAUTHORIZED","message":"token expired"})"}});
  // false makes CanRewind report no rewind, so Upload returns the 401 without refreshing.
  MemoryBody body("hello world", false);
  auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
  ASSERT_FALSE(res);
  // API errors read "remoteapi: <status> <code>: <message>".
  EXPECT_EQ(res.error().Message(), "remoteapi: 401 ERR_UNAUTHORIZED: token expired");
  EXPECT_EQ(tokens_->refresh_calls(), 0);
  EXPECT_EQ(server_.Seen().size(), 1u);
}

TEST_F(UploadTest, SecondRejectionIsReturnedWithoutAThirdAttempt) {
  server_.Script({{401, R"({"code":"ERR_UNAUTHORIZED","message":"a"})"},
                  {401, R"({"code":"ERR_UNAUTHORIZED","message":"b"})"}});
  MemoryBody body("hello world", true);
  auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
  ASSERT_FALSE(res);
  // The typed APIError is recoverable from the result, and its message "b" shows the second answer
  // is the one returned.
  const APIError* api = base::As<APIError>(res.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Message, "b");
  // One rewind and one refresh before the second attempt, and none after it.
  EXPECT_EQ(body.rewinds, 1);
  EXPECT_EQ(tokens_->refresh_calls(), 1);
  EXPECT_EQ(server_.Seen().size(), 2u);
}

TEST_F(UploadTest, ErrorAnswersCarryTheServerCode) {
  // The three scripted replies are used in order by the three uploads on the same client.
  server_.Script({{422, R"({"code":"ERR_FILE_TYPE_NOT_SUPPORTED","message":"no .exe"})"},
                  {502, "<html>Bad Gateway</html>", "text/html"},
                  {201, "stored, but not JSON", "text/plain"}});
  Client c = MakeClient();
  for (const char* want :
       {"remoteapi: 422 ERR_FILE_TYPE_NOT_SUPPORTED: no .exe", "remoteapi: 502 ERR_UNKNOWN: "}) {
    MemoryBody body("hello world", true);
    auto res = c.Upload(ctx_, MakeRequest(&body));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), want);
  }
  MemoryBody body("hello world", true);
  auto res = c.Upload(ctx_, MakeRequest(&body));
  ASSERT_FALSE(res);
  // A 2xx with a body that is not JSON fails in decoding.
  EXPECT_TRUE(res.error().Message().starts_with("json: ")) << res.error().Message();
  // None of these answers is a token rejection, so no refresh happens.
  EXPECT_EQ(tokens_->refresh_calls(), 0);
}

TEST_F(UploadTest, BodyReadFailureEndsTheRequestIncomplete) {
  // 3 MiB of content that fails once 1 MiB has been read. The transport prefixes the read error
  // with the method and URL.
  MemoryBody body(std::string(3 << 20, 'z'), true, 1 << 20);
  auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "POST " + server_.BaseURL() +
                                       "/api/v1/sync/uploads: read report.pdf: input/output error");
  // The server never got a complete request to handle.
  EXPECT_TRUE(server_.Seen().empty());
}

TEST_F(UploadTest, TokenFailureSendsNothing) {
  // The token failure returns before any form is built, so nothing reaches the server.
  tokens_->FailToken(base::Error("auth: login required"));
  MemoryBody body("hello world", true);
  auto res = MakeClient().Upload(ctx_, MakeRequest(&body));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "auth: login required");
  EXPECT_TRUE(server_.Seen().empty());
}

TEST(UploadDeadlineTest, ServerThatNeverAnswersEndsWithTheDeadline) {
  testing::SilentListener silent;
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"t"});
  // Headers built from fields left unset, like DeviceID, are sent empty.
  Client c{.BaseURL = silent.BaseURL(), .HC = base::HttpClient::Create(), .Tokens = tokens};
  MemoryBody body(std::string(64 << 20, 'x'), true);
  // The 300 ms deadline must surface as kErrDeadlineExceeded, checked with base::Is rather than by
  // message.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto res = c.Upload(ctx, UploadRequest{.RelativePath = "a.bin", .Body = &body});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kErrDeadlineExceeded)) << res.error().Message();
}

}  // namespace
}  // namespace tarvel::remoteapi
