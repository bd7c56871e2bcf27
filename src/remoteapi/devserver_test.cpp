// The client against the development server over loopback HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "auth/session.h"
#include "remoteapi/devserver_fixture.h"
#include "secrets/memory_store.h"

namespace tarvel::remoteapi {
namespace {

using namespace std::chrono_literals;
using testing::CancellingBody;
using testing::DevserverTest;
using testing::FailingBody;
using testing::PeakRssKiB;

// One pass through the JSON operations against the real server: identity, device, and a mapping
// that is created, disabled, listed and deleted. A second delete of the same mapping must fail
// with 404 and kCodeItemNotFound.
TEST_F(DevserverTest, OperationsRoundTrip) {
  auto me = client_.GetMe(ctx_);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->FullName, "Dev User");
  EXPECT_EQ(me->Email, "dev@tarvel.test");

  auto dev = client_.GetDeviceMe(ctx_);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->ID, device_id_);
  EXPECT_EQ(dev->Name, "bench-host");
  EXPECT_EQ(dev->Platform, "linux");
  EXPECT_EQ(dev->AppVersion, "0.1.2");
  EXPECT_FALSE(dev->RevokedAt.has_value());

  Mapping m = MakeMapping("Finance sync");
  EXPECT_GT(m.ID, 0);
  EXPECT_EQ(m.DirectoryID, kFinance);
  EXPECT_EQ(m.Name, "Finance sync");
  EXPECT_EQ(m.DeviceID, device_id_);
  EXPECT_TRUE(m.Enabled);

  ASSERT_TRUE(client_.SetMappingEnabled(ctx_, m.ID, false));
  auto list = client_.ListMappings(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, m.ID);
  EXPECT_FALSE((*list)[0].Enabled);

  ASSERT_TRUE(client_.DeleteMapping(ctx_, m.ID));
  auto again = client_.DeleteMapping(ctx_, m.ID);
  ASSERT_FALSE(again);
  const APIError* api = base::As<APIError>(again.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, kCodeItemNotFound);
  list = client_.ListMappings(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// Checks paging through the seeded folders. The query strings the server saw must be sorted by
// name with defaults left out, so the first call, with no parent and page 1, sends no query at
// all.
TEST_F(DevserverTest, FolderPagesAndQueryOrder) {
  auto top = client_.ListFolders(ctx_, std::nullopt, 1);
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_FALSE(top->Items.empty());
  EXPECT_EQ(top->Items[0].Name, "Archive");
  EXPECT_FALSE(top->Items[0].ParentID.has_value());
  EXPECT_FALSE(top->Items[0].AcceptsDocuments);

  // "Projects" (8) has 30 children: three pages of ten.
  auto p2 = client_.ListFolders(ctx_, 8, 2);
  ASSERT_TRUE(p2) << p2.error().Message();
  ASSERT_EQ(p2->Items.size(), 10u);
  EXPECT_EQ(p2->Items[0].Name, "Project 11");
  EXPECT_EQ(p2->Items[0].ParentID, std::optional<int64_t>(8));
  EXPECT_TRUE(p2->HasMore);
  auto p3 = client_.ListFolders(ctx_, 8, 3);
  ASSERT_TRUE(p3);
  EXPECT_FALSE(p3->HasMore);

  auto missing = client_.ListFolders(ctx_, 999, 1);
  ASSERT_FALSE(missing);
  // Only the first 38 characters, the prefix, status and code, are compared; the message is not
  // checked.
  EXPECT_EQ(missing.error().Message().substr(0, 38), "remoteapi: 404 ERR_DIRECTORY_NOT_FOUND");

  std::vector<std::string> queries;
  for (const auto& r : server_->Requests()) {
    if (r.path == "/api/v1/sync/folders") queries.push_back(r.query);
  }
  EXPECT_EQ(queries, (std::vector<std::string>{"", "page=2&parent_id=8", "page=3&parent_id=8",
                                               "parent_id=999"}));
}

// With every access token expired, the first try gets 401 and the retry with a newly minted token
// gets 200, for one refresh.
TEST_F(DevserverTest, ExpiredTokenIsRefreshedOnceAndTheCallRepeated) {
  server_->ExpireAccessTokens();
  auto mappings = client_.ListMappings(ctx_);
  ASSERT_TRUE(mappings) << mappings.error().Message();
  EXPECT_EQ(tokens_->refreshes(), 1);
  std::vector<int> statuses;
  for (const auto& r : server_->Requests()) {
    if (r.path == "/api/v1/sync/mappings") statuses.push_back(r.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 200}));
}

TEST_F(DevserverTest, NonJsonErrorBodyAndNoContentAnswers) {
  // Each fault applies to one matching request (count 1). The copied rule keeps that count.
  devserver::FaultRule html;
  html.method = "GET";
  html.path_prefix = "/api/v1/me";
  html.status = 502;
  html.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  html.content_type = "text/html";
  html.count = 1;
  server_->AddFault(html);
  auto me = client_.GetMe(ctx_);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "remoteapi: 502 ERR_UNKNOWN: ");

  devserver::FaultRule empty401 = html;
  empty401.status = 401;
  empty401.body = "";
  server_->AddFault(empty401);
  me = client_.GetMe(ctx_);
  ASSERT_FALSE(me);
  // An empty 401 decodes to ERR_UNKNOWN rather than ERR_UNAUTHORIZED, so no refresh is made.
  EXPECT_EQ(me.error().Message(), "remoteapi: 401 ERR_UNKNOWN: ");
  EXPECT_EQ(tokens_->refreshes(), 0);

  devserver::FaultRule no_content;
  no_content.method = "POST";
  no_content.path_prefix = "/api/v1/sync/mappings";
  no_content.status = 204;
  no_content.count = 1;
  server_->AddFault(no_content);
  // A 204 to the create leaves the decoded Mapping at its defaults, so its ID is 0.
  auto m = client_.CreateMapping(ctx_, kFinance, "x");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID, 0);
}

// The server keeps the full relative path but names the document by its last part, and reports
// Flattened.
TEST_F(DevserverTest, UploadStoresTheFile) {
  Mapping m = MakeMapping("docs");
  std::string content = "%PDF-1.7 quarterly report\n" + std::string(300000, 'r');
  auto path = WriteFile("report.pdf", content);
  auto body = FileBody::Open(path);
  ASSERT_TRUE(body);
  UploadRequest req = RequestFor(m, "2024/Q1/report.pdf", path, body->get());
  auto res = client_.Upload(ctx_, req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Created);
  EXPECT_FALSE(res->Deduplicated);
  EXPECT_TRUE(res->Flattened);
  EXPECT_EQ(res->Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(res->SHA256, req.SHA256);
  EXPECT_EQ(res->DirectoryID, kFinance);

  auto state = server_->State();
  ASSERT_EQ(state.documents.size(), 1u);
  const auto& doc = state.documents[0];
  EXPECT_EQ(doc.id, res->DocumentID);
  EXPECT_EQ(doc.file_id, res->FileID);
  EXPECT_EQ(doc.relative_path, "2024/Q1/report.pdf");
  EXPECT_EQ(doc.name, "report.pdf");
  EXPECT_EQ(doc.idempotency_key, req.IdempotencyKey);
  EXPECT_EQ(doc.device_id, device_id_);
  // Comparing with == inside EXPECT_TRUE means a mismatch does not print about 300 KB of content.
  EXPECT_TRUE(StoredContent(res->FileID) == content);
}

TEST_F(DevserverTest, RejectedTokenUploadIsResentFromTheFirstByte) {
  Mapping m = MakeMapping("docs");
  std::string content(5 << 20, '\0');
  // Bytes cycle through 0..250, so a resend that skipped or repeated any stretch would change the
  // stored content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  auto path = WriteFile("scan.tif", content);
  auto body = FileBody::Open(path);
  ASSERT_TRUE(body);
  UploadRequest req = RequestFor(m, "scans/scan.tif", path, body->get());

  server_->ExpireAccessTokens();
  auto res = client_.Upload(ctx_, req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Created);
  EXPECT_EQ(tokens_->refreshes(), 1);
  auto state = server_->State();
  // Two attempts under one key but only one stored upload show that the rejected attempt stored
  // nothing.
  EXPECT_EQ(state.counters.upload_attempts[req.IdempotencyKey], 2);
  EXPECT_EQ(state.counters.uploads_stored, 1);
  EXPECT_TRUE(StoredContent(res->FileID) == content);
}

TEST_F(DevserverTest, BodyFailingHalfwayStoresNothing) {
  Mapping m = MakeMapping("docs");
  std::string content(8 << 20, 'b');
  auto path = WriteFile("big.bin", content);
  auto file = FileBody::Open(path);
  ASSERT_TRUE(file);
  // The read fails halfway, after 4 MiB of 8 MiB.
  FailingBody failing(**file, content.size() / 2);
  UploadRequest req = RequestFor(m, "big.bin", path, &failing);
  auto res = client_.Upload(ctx_, req);
  ASSERT_FALSE(res);
  // The read error's text is prefixed with the method and full URL of the upload.
  EXPECT_EQ(res.error().Message(), "POST " + server_->BaseURL() +
                                       "/api/v1/sync/uploads: read big.bin: input/output error");
  auto state = server_->State();
  EXPECT_TRUE(state.documents.empty());
  EXPECT_TRUE(state.files.empty());
  EXPECT_EQ(state.counters.uploads_stored, 0);
}

TEST_F(DevserverTest, CancelledUploadStopsPromptly) {
  Mapping m = MakeMapping("docs");
  // A sparse file: large on paper, nothing on disk.
  auto path = dir_.path() / "huge.bin";
  { std::ofstream(path, std::ios::binary); }
  // The 64-bit literal is needed because 4 << 30 would overflow int.
  std::filesystem::resize_file(path, int64_t{4} << 30);
  auto file = FileBody::Open(path);
  ASSERT_TRUE(file);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The body cancels the context after 32 MiB; the check below allows under 4 MiB more to be read
  // before the transfer stops.
  const size_t cancel_after = 32 << 20;
  CancellingBody body(**file, cancel_after, cancel);
  UploadRequest req{.MappingID = m.ID,
                    .RelativePath = "huge.bin",
                    .SHA256 = std::string(64, '0'),
                    .Size = int64_t{4} << 30,
                    .IdempotencyKey = base::NewUlid(),
                    .Body = &body};
  auto res = client_.Upload(ctx, req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kErrCanceled)) << res.error().Message();
  // The transfer ended within a piece or two of the cancellation.
  EXPECT_LT(body.read(), cancel_after + (4 << 20));
  EXPECT_TRUE(server_->State().documents.empty());
}

// The real auth Session as the token source: rejected tokens from many
// threads at once lead to one refresh at the token endpoint, and an upload
// rejected with an expired token is resent whole with the refreshed one.
TEST_F(DevserverTest, SessionRefreshesOnceForConcurrentRejections) {
  Mapping m = MakeMapping("docs");
  // Directly minted tokens give the session a valid starting pair, and the first ListMappings
  // confirms it.
  devserver::TokenSet minted = server_->MintTokens(device_id_);
  auto hc = base::HttpClient::Create();
  auto session = std::make_shared<auth::Session>(
      auth::TokenClient{.HC = hc, .TokenURL = server_->BaseURL() + "/oauth/token"},
      std::make_shared<secrets::MemoryStore>());
  ASSERT_TRUE(session->SetTokens({.AccessToken = minted.access_token,
                                  .RefreshToken = minted.refresh_token,
                                  .ExpiresIn = minted.expires_in}));
  Client c{.BaseURL = server_->BaseURL(), .HC = hc, .Tokens = session, .DeviceID = device_id_};
  ASSERT_TRUE(c.ListMappings(ctx_));

  server_->ExpireAccessTokens();
  // Counters are reset after the warm-up, so the refresh count below covers only the concurrent
  // rejections.
  server_->ResetCounters();
  constexpr int kThreads = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // A thread counts as successful only if it sees the single mapping.
      if (auto list = c.ListMappings(ctx_); list && list->size() == 1) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(server_->State().counters.token_requests["refresh_token"], 1);

  std::string content(3 << 20, 'u');
  auto path = WriteFile("u.bin", content);
  auto body = FileBody::Open(path);
  ASSERT_TRUE(body);
  UploadRequest req = RequestFor(m, "u.bin", path, body->get());
  server_->ExpireAccessTokens();
  auto res = c.Upload(ctx_, req);
  ASSERT_TRUE(res) << res.error().Message();
  auto state = server_->State();
  // Counters were not reset again, so the total of 2 means the upload's rejection caused exactly
  // one more refresh. Two attempts under its key show the whole body was sent twice.
  EXPECT_EQ(state.counters.token_requests["refresh_token"], 2);
  EXPECT_EQ(state.counters.upload_attempts[req.IdempotencyKey], 2);
  EXPECT_TRUE(StoredContent(res->FileID) == content);
}

}  // namespace
}  // namespace tarvel::remoteapi
