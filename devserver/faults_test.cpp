/*
 * Drives the development server through its HTTP API with injected faults and checks both what the
 * client receives and what the server recorded. Each test starts with a signed-in device and
 * zeroed counters, adds FaultRule values through the server, sends requests with the shared
 * client, and then inspects the snapshot, the request log or the fault list. The cases cover
 * status answers, method filters, dropped connections before and after a request takes effect,
 * delays, seeded probabilistic firing, waiting on state, and stopping with idle keep-alive
 * connections.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "devserver/test_support.h"

namespace tarvel::devserver {
namespace {

using nlohmann::json;
using testing::DevServerTest;

// The directory id under which every mapping in these tests is created.
constexpr int64_t kInvoices = 3;

class FaultsTest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    token_ = SignedInDevice();
    // Counters are reset after sign-in so that the counts below include only the test's own
    // requests.
    server_->ResetCounters();
  }
  // Serves as a control request that is untouched unless a rule names /api/v1/me.
  int MeStatus() { return client_->Get("/api/v1/me", Auth(token_))->status; }

  std::string token_;
};

TEST_F(FaultsTest, StatusFaultHitsItsPathPrefixForItsCount) {
  FaultRule rule;
  rule.path_prefix = "/api/v1/sync/mappings";
  rule.status = 503;
  rule.code = "ERR_BUSY";
  rule.message = "try later";
  rule.count = 2;
  int64_t id = server_->AddFault(rule);

  // With count 2, exactly the first two requests fail; the third one below reaches the handler.
  for (int i = 0; i < 2; ++i) {
    auto res = client_->Get("/api/v1/sync/mappings", Auth(token_));
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(Json(res), json({{"code", "ERR_BUSY"}, {"message", "try later"}}));
    // The answer names the rule that fired by the id AddFault returned.
    EXPECT_EQ(res->get_header_value("X-Devserver-Fault"), std::to_string(id));
    EXPECT_EQ(MeStatus(), 200);  // other paths untouched
  }
  EXPECT_EQ(client_->Get("/api/v1/sync/mappings", Auth(token_))->status, 200);

  ASSERT_EQ(server_->Faults().size(), 1u);
  EXPECT_EQ(server_->Faults()[0].fired, 2);
  EXPECT_EQ(server_->Faults()[0].remaining, 0);
  Counters c = server_->State().counters;
  EXPECT_EQ(c.faults_fired, 2);
  // All three requests are counted, including the two answered by the fault; /me ran once per loop
  // iteration.
  EXPECT_EQ(c.requests["GET /api/v1/sync/mappings"], 3);
  EXPECT_EQ(c.requests["GET /api/v1/me"], 2);
}

TEST_F(FaultsTest, MethodFilterAndEmptyBodies) {
  FaultRule rule;
  rule.method = "POST";
  rule.path_prefix = "/api/v1/sync/mappings";
  rule.status = 500;  // no code, no body: the client sees a bare 500
  server_->AddFault(rule);
  // The GET on the same path passes because the rule names only POST.
  EXPECT_EQ(client_->Get("/api/v1/sync/mappings", Auth(token_))->status, 200);
  auto res = client_->Post("/api/v1/sync/mappings", Auth(token_),
                           R"({"directory_id":3,"name":"x"})", "application/json");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  // A before-phase fault answers in place of the handler, so no mapping is created.
  EXPECT_TRUE(server_->State().mappings.empty());
}

TEST_F(FaultsTest, DropBeforeHandlingLeavesNoTrace) {
  int64_t mapping = CreateMapping(token_, kInvoices);
  FaultRule rule;
  rule.path_prefix = "/api/v1/sync/uploads";
  rule.action = FaultRule::Action::kDrop;
  rule.count = 1;
  server_->AddFault(rule);

  auto dropped = Upload(token_, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc");
  // A dropped connection leaves the client with no response, so the result converts to false.
  EXPECT_FALSE(dropped) << "status " << dropped->status;
  EXPECT_TRUE(server_->State().documents.empty());

  // The same idempotency key is reused; since nothing was stored, this attempt is handled as new
  // and creates the document.
  auto retry = Upload(token_, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 201);
  std::vector<RequestLogEntry> log = server_->Requests();
  ASSERT_GE(log.size(), 2u);
  // The log keeps the dropped attempt and its key, second to last, ahead of the successful retry.
  EXPECT_TRUE(log[log.size() - 2].dropped);
  EXPECT_EQ(log[log.size() - 2].idempotency_key, "k1");
  EXPECT_FALSE(log.back().dropped);
}

TEST_F(FaultsTest, DropAfterStoringTheUploadIsRepairedByTheReplay) {
  int64_t mapping = CreateMapping(token_, kInvoices);
  FaultRule rule;
  rule.path_prefix = "/api/v1/sync/uploads";
  rule.action = FaultRule::Action::kDrop;
  rule.after = true;
  rule.count = 1;
  server_->AddFault(rule);

  auto dropped = Upload(token_, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc");
  EXPECT_FALSE(dropped);
  ASSERT_EQ(server_->State().documents.size(), 1u);  // stored although never answered

  // The retry with the same key finds the stored upload and answers it again instead of storing a
  // second copy.
  auto retry = Upload(token_, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 201);
  EXPECT_EQ(retry->get_header_value("Idempotent-Replayed"), "true");
  Snapshot s = server_->State();
  EXPECT_EQ(s.documents.size(), 1u);
  EXPECT_EQ(s.counters.uploads_replayed, 1);
  // Both attempts are counted under the key, the dropped one included.
  EXPECT_EQ(s.counters.upload_attempts["k1"], 2);
}

TEST_F(FaultsTest, StatusAfterATokenRefreshLosesTheRotatedToken) {
  TokenSet tokens = server_->MintTokens(testing::kDevice);
  FaultRule rule;
  rule.path_prefix = "/oauth/token";
  rule.status = 503;
  rule.after = true;
  rule.count = 1;
  server_->AddFault(rule);
  httplib::Params form = {{"grant_type", "refresh_token"},
                          {"client_id", "tarvel-sync-agent"},
                          {"refresh_token", tokens.refresh_token}};
  // The refresh took effect before the after-phase fault replaced the answer with 503.
  EXPECT_EQ(client_->Post("/oauth/token", form)->status, 503);
  // The server rotated the token before the answer was lost.
  auto again = client_->Post("/oauth/token", form);
  // Resending the old refresh token fails because rotation had already replaced it.
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(Json(again)["error"], "invalid_grant");
  EXPECT_EQ(server_->State().counters.token_requests["refresh_token"], 2);
}

TEST_F(FaultsTest, DelayHoldsTheAnswerBack) {
  FaultRule rule;
  rule.path_prefix = "/api/v1/me";
  rule.action = FaultRule::Action::kDelay;
  rule.delay = std::chrono::milliseconds(300);
  rule.count = 1;
  server_->AddFault(rule);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MeStatus(), 200);
  // steady_clock is used so that wall-clock changes cannot shorten the measured wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(FaultsTest, ProbabilisticFaultsRepeatForTheSameSeed) {
  FaultRule rule;
  rule.path_prefix = "/api/v1/me";
  rule.status = 502;
  rule.probability = 0.5;
  auto run = [&] {
    // Clearing and reseeding before each run makes both runs start from the same rule and the same
    // draw sequence, so their 40-character patterns must match.
    server_->ClearFaults();
    server_->ReseedFaults(42);
    server_->AddFault(rule);
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += MeStatus() == 502 ? 'x' : '.';
    return pattern;
  };
  std::string first = run();
  EXPECT_EQ(run(), first);
  // At probability 0.5 the pattern should contain both outcomes, which shows the rule neither
  // always fires nor never fires.
  EXPECT_NE(first.find('x'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
}

TEST_F(FaultsTest, WaitForSeesAnUploadThatEndsWhileWaiting) {
  int64_t mapping = CreateMapping(token_, kInvoices);
  FaultRule rule;
  rule.path_prefix = "/api/v1/sync/uploads";
  rule.action = FaultRule::Action::kDelay;
  rule.delay = std::chrono::milliseconds(200);
  // The rule has no count, so it delays every upload and keeps this one pending while the checks
  // below start.
  server_->AddFault(rule);
  std::thread uploader(
      [&] { Upload(token_, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc"); });
  // This check runs within the 200 ms delay, before the upload can have been stored.
  EXPECT_TRUE(server_->State().documents.empty());
  EXPECT_TRUE(server_->WaitFor([](const Snapshot& s) { return s.documents.size() == 1; },
                               std::chrono::seconds(30)));
  uploader.join();
  // Only one upload was sent, so waiting for a second document times out after 20 ms and returns
  // false.
  EXPECT_FALSE(server_->WaitFor([](const Snapshot& s) { return s.documents.size() == 2; },
                                std::chrono::milliseconds(20)));
}

TEST_F(FaultsTest, StopEndsIdleKeepAliveConnections) {
  EXPECT_EQ(MeStatus(), 200);  // the client keeps its connection open
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Without closing idle connections Stop would wait out the keep-alive
  // timeout (10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarvel::devserver
