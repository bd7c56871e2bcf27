// Session against the development server over real loopback HTTP, with a
// fake clock for the expiry times and an in-memory secret store.
#include "auth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "auth/devserver_fixture.h"
#include "secrets/memory_store.h"

namespace tarvel::auth {
namespace {

using namespace std::chrono_literals;

// The in-memory store with switchable failures, standing in for an OS
// credential store that refuses to work.
class FlakyStore : public secrets::Store {
 public:
  // Get fails before touching the inner store, so a token stored earlier is still there once
  // fail_get is cleared.
  base::Result<std::string> Get(std::string_view key) override {
    if (fail_get) return base::Fail("keyring: locked");
    return inner_.Get(key);
  }
  base::Status Set(std::string_view key, std::string_view value) override {
    if (fail_set) return base::Fail("keyring: write refused");
    return inner_.Set(key, value);
  }
  base::Status Delete(std::string_view key) override { return inner_.Delete(key); }

  // These flags are atomic because the store is also reached from the callers' threads in the
  // concurrency tests.
  std::atomic<bool> fail_get = false;
  std::atomic<bool> fail_set = false;

 private:
  secrets::MemoryStore inner_;
};

// Each test gets a running development server (server_, tc_ and SignIn come from
// DevServerFixture), a fake clock and a fresh FlakyStore, and the Session is built over all three.
class SessionTest : public testing::DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    session_ = std::make_unique<Session>(tc_, store_, clock_);
  }

  void TearDown() override {
    // The session is reset before the base fixture tears its server down.
    session_.reset();
    DevServerFixture::TearDown();
  }

  std::string StoredRefreshToken() {
    auto stored = store_->Get(secrets::kRefreshTokenKey);
    // Errors show as "<message>", so a failed comparison says why nothing was read instead of
    // showing an empty string.
    return stored ? *stored : "<" + stored.error().Message() + ">";
  }

  // Signs in and hands the tokens to the session; the fake clock then stands
  // at the moment the tokens were received.
  TokenSet SignedIn() {
    TokenSet tokens = SignIn();
    EXPECT_TRUE(session_->SetTokens(tokens));
    // Counters are zeroed after sign-in, so TokenEndpointHits counts only the session's own
    // refreshes.
    server_->ResetCounters();
    return tokens;
  }

  // Requests that reached the token endpoint, faulted ones included.
  int64_t TokenEndpointHits() {
    auto requests = server_->State().counters.requests;
    auto it = requests.find("POST /oauth/token");
    // An absent key means no request reached the endpoint.
    return it == requests.end() ? 0 : it->second;
  }

  // Tests pass count 1 when the fault must hit one request only, so that a later call reaches the
  // real endpoint.
  void AddFault(int status, std::string body, int count = -1) {
    devserver::FaultRule rule;
    rule.method = "POST";
    rule.path_prefix = "/oauth/token";
    rule.status = status;
    rule.body = std::move(body);
    rule.count = count;
    server_->AddFault(rule);
  }

  base::Context ctx_ = base::Context::Background();
  // The clock starts at the real current time and moves only through Advance, so expiry never
  // depends on real waiting.
  base::FakeClock clock_{base::TimePoint(std::chrono::system_clock::now())};
  std::shared_ptr<FlakyStore> store_ = std::make_shared<FlakyStore>();
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, AccessTokenIsHandedOutUntilAMinuteBeforeExpiry) {
  TokenSet tokens = SignedIn();  // expires_in 300
  ASSERT_EQ(StoredRefreshToken(), tokens.RefreshToken);

  // With expires_in 300 the token is valid until 300 - 60 = 240 seconds, so at 239 it is still
  // served from memory with no request.
  clock_.Advance(239s);
  auto token = session_->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, tokens.AccessToken);
  EXPECT_EQ(TokenEndpointHits(), 0);

  clock_.Advance(1s);  // now == expires: stale
  token = session_->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_NE(*token, tokens.AccessToken);
  EXPECT_EQ(TokenEndpointHits(), 1);
  // The rotated refresh token replaced the stored one.
  EXPECT_NE(StoredRefreshToken(), tokens.RefreshToken);
  EXPECT_FALSE(StoredRefreshToken().empty());

  // Fresh again for another four minutes.
  clock_.Advance(200s);
  auto same = session_->Token(ctx_);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *token);
  EXPECT_EQ(TokenEndpointHits(), 1);
}

TEST_F(SessionTest, LifetimeOfSixtySecondsOrLessIsStaleAtOnce) {
  // A lifetime of 60 minus the 60-second margin puts expires_ at now. Because the check is strict,
  // each of the three Token calls refreshes and gets a new token.
  server_->SetAccessTokenLifetime(60s);
  TokenSet tokens = SignedIn();
  ASSERT_EQ(tokens.ExpiresIn, 60);
  std::set<std::string> seen;
  for (int i = 1; i <= 3; ++i) {
    auto token = session_->Token(ctx_);
    ASSERT_TRUE(token) << token.error().Message();
    seen.insert(*token);
    EXPECT_EQ(TokenEndpointHits(), i);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SessionTest, NoStoredRefreshTokenIsLoginRequiredWithoutARequest) {
  // The store is empty, so refreshLocked fails on Get before any request is made.
  auto token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), kErrLoginRequired));
  EXPECT_EQ(token.error().Message(), "auth: login required");
  EXPECT_EQ(TokenEndpointHits(), 0);
}

TEST_F(SessionTest, UnreadableStoreIsLoginRequired) {
  SignedIn();
  clock_.Advance(1h);
  // A locked store is reported the same as a missing token: the store's own error is not returned.
  store_->fail_get = true;
  auto token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), kErrLoginRequired));
  EXPECT_EQ(TokenEndpointHits(), 0);
}

TEST_F(SessionTest, ClearForgetsBothTokens) {
  SignedIn();
  ASSERT_TRUE(session_->Clear());
  auto stored = store_->Get(secrets::kRefreshTokenKey);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(base::Is(stored.error(), secrets::kErrNotFound));

  // With both tokens gone, Token fails at the store read and makes no request.
  auto token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), kErrLoginRequired));
  EXPECT_EQ(TokenEndpointHits(), 0);
  // Nothing stored any more: clearing again still succeeds.
  EXPECT_TRUE(session_->Clear());
}

TEST_F(SessionTest, RefreshRefusedBelow500IsLoginRequired) {
  struct Case {
    int status;
    std::string body;
  };
  // Every status below 500 counts as a refusal whatever the body: a JSON error, HTML, an empty
  // body, and 429 with or without a body.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"expired"})"},
      {401, "<html><body>Unauthorized</body></html>"},
      {403, ""},
      {429, R"({"error":"slow_down"})"},
      {429, ""},
  };
  TokenSet tokens = SignedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_->ClearFaults();
    AddFault(c.status, c.body);
    // An hour per round keeps the in-memory token stale, so each Token call reaches the faulted
    // endpoint.
    clock_.Advance(1h);
    auto token = session_->Token(ctx_);
    ASSERT_FALSE(token);
    EXPECT_TRUE(base::Is(token.error(), kErrLoginRequired));
    EXPECT_EQ(token.error().Message(), "auth: login required");
    // The refusal itself is not passed on.
    EXPECT_EQ(base::As<OAuthError>(token.error()), nullptr);
  }
  // A refusal does not delete the stored refresh token; in the shown code only Clear deletes it.
  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);
}

TEST_F(SessionTest, GrantRevokedOnTheServerIsLoginRequired) {
  SignedIn();
  server_->RevokeAllGrants();
  clock_.Advance(1h);
  auto token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), kErrLoginRequired));
}

TEST_F(SessionTest, ServerErrorLeavesTheSessionAsItWas) {
  TokenSet tokens = SignedIn();
  clock_.Advance(1h);

  // A single 503 and then a single 500 are passed on with their OAuthError. The stored token
  // stays, so the third call, with no fault left, refreshes; that makes three hits in all.
  AddFault(503, "", /*count=*/1);
  auto token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "oauth error: Service Unavailable");
  const OAuthError* oauth = base::As<OAuthError>(token.error());
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->Status, 503);
  EXPECT_FALSE(base::Is(token.error(), kErrLoginRequired));

  AddFault(500, "<html><h1>Internal Server Error</h1></html>", /*count=*/1);
  token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "oauth error: Internal Server Error");
  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);

  // The faults are used up: the next call tries again and succeeds with the
  // refresh token that was kept.
  token = session_->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_NE(*token, tokens.AccessToken);
  EXPECT_EQ(TokenEndpointHits(), 3);
}

TEST_F(SessionTest, DroppedConnectionAndBadBodyAreReturnedUnchanged) {
  TokenSet tokens = SignedIn();
  clock_.Advance(1h);

  // kDrop closes the connection, which gives a transport error that is neither an OAuthError nor
  // login-required.
  devserver::FaultRule drop;
  drop.path_prefix = "/oauth/token";
  drop.action = devserver::FaultRule::Action::kDrop;
  server_->AddFault(drop);
  auto token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_FALSE(base::Is(token.error(), kErrLoginRequired));
  EXPECT_EQ(base::As<OAuthError>(token.error()), nullptr);
  server_->ClearFaults();

  // A 200 with HTML fails in decoding, so the error is the JSON parser's message.
  AddFault(200, "<html>maintenance</html>", /*count=*/1);
  token = session_->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(),
            "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
            "literal");

  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);
  token = session_->Token(ctx_);
  EXPECT_TRUE(token) << token.error().Message();
}

TEST_F(SessionTest, TimeoutThroughTheContextLeavesTheSessionAsItWas) {
  TokenSet tokens = SignedIn();
  clock_.Advance(1h);
  devserver::FaultRule slow;
  slow.path_prefix = "/oauth/token";
  slow.action = devserver::FaultRule::Action::kDelay;
  slow.delay = 2000ms;
  slow.count = 1;
  server_->AddFault(slow);

  // The server holds its answer for 2s, so the 200ms deadline ends the call first and the refresh
  // token is kept.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  auto token = session_->Token(ctx);
  cancel();
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), base::kErrDeadlineExceeded)) << token.error().Message();
  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);
}

TEST_F(SessionTest, ResponseWithoutRefreshTokenKeepsTheStoredOne) {
  TokenSet tokens = SignedIn();
  clock_.Advance(1h);
  // The scripted answer has no refresh_token member, so the stored token must survive.
  AddFault(200, R"({"access_token":"scripted-access","token_type":"Bearer","expires_in":3600})",
           /*count=*/1);
  auto token = session_->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "scripted-access");
  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);
}

TEST_F(SessionTest, RotatedTokenThatCannotBeStoredIsLoggedAndTheAccessTokenUsed) {
  TokenSet tokens = SignedIn();
  clock_.Advance(1h);
  // Only the write of the rotated token fails. The new access token is still returned, exactly one
  // warning is logged, and the store keeps the old refresh token.
  store_->fail_set = true;
  applog::CaptureForTest log;
  auto token = session_->Token(ctx_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_NE(*token, tokens.AccessToken);
  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=WARN msg=\"failed to persist rotated refresh token\" "
                          "error=\"keyring: write refused\""),
            std::string::npos)
      << lines[0];
}

TEST_F(SessionTest, SetTokensThatCannotBeStoredChangesNothing) {
  TokenSet first = SignedIn();
  TokenSet second = SignIn();
  // SetTokens fails at its first step, before mu_ is taken, so the first access token is still
  // served without a refresh.
  store_->fail_set = true;
  auto set = session_->SetTokens(second);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "keyring: write refused");
  auto token = session_->Token(ctx_);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, first.AccessToken);
  EXPECT_EQ(StoredRefreshToken(), first.RefreshToken);
}

TEST_F(SessionTest, RestoreProvesTheSavedSignInWithOneRefresh) {
  // The tokens go straight to the store, bypassing SetTokens, as after a restart with empty
  // memory.
  TokenSet tokens = SignIn();
  server_->ResetCounters();
  ASSERT_TRUE(store_->Set(secrets::kRefreshTokenKey, tokens.RefreshToken));

  ASSERT_TRUE(session_->Restore(ctx_));
  EXPECT_EQ(TokenEndpointHits(), 1);
  auto token = session_->Token(ctx_);
  ASSERT_TRUE(token);
  // Restore filled access_, so the following Token needs no request.
  EXPECT_EQ(TokenEndpointHits(), 1);

  // A fresh session over the rotated-out token: refused.
  Session stale(tc_, std::make_shared<secrets::MemoryStore>(), clock_);
  auto other_store = std::make_shared<secrets::MemoryStore>();
  ASSERT_TRUE(other_store->Set(secrets::kRefreshTokenKey, tokens.RefreshToken));
  Session replayed(tc_, other_store, clock_);
  auto restored = replayed.Restore(ctx_);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(base::Is(restored.error(), kErrLoginRequired));

  // Nothing stored at all.
  restored = stale.Restore(ctx_);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(base::Is(restored.error(), kErrLoginRequired));
}

TEST_F(SessionTest, ManyCallersAfterExpiryCauseExactlyOneRefresh) {
  TokenSet tokens = SignedIn();
  clock_.Advance(1h);
  // Keep the one refresh in flight long enough for every caller to pile up.
  devserver::FaultRule slow;
  slow.path_prefix = "/oauth/token";
  slow.action = devserver::FaultRule::Action::kDelay;
  slow.delay = 300ms;
  // No count is set, so the delay applies to every request to the token endpoint.
  server_->AddFault(slow);

  constexpr int kCallers = 16;
  // All threads start together. The first to take mu_ refreshes; the others wait on it, then find
  // access_ different from the stale token they saw and return it.
  std::latch start(kCallers);
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto token = session_->Token(ctx_);
      // Errors are kept as strings, so every result can be compared in one loop.
      got[i] = token ? *token : "error: " + token.error().Message();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(TokenEndpointHits(), 1);
  for (const std::string& token : got) {
    EXPECT_EQ(token, got[0]);
  }
  EXPECT_NE(got[0], tokens.AccessToken);
  EXPECT_FALSE(got[0].starts_with("error: ")) << got[0];
}

TEST_F(SessionTest, ConcurrentForceRefreshWithTheSameRejectedTokenRefreshesOnce) {
  // The token is still fresh here. The first caller refreshes only because access_ equals the
  // rejected token, and the later callers then see a different access_ and return it.
  TokenSet tokens = SignedIn();
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto token = session_->ForceRefresh(ctx_, tokens.AccessToken);
      got[i] = token ? *token : "error: " + token.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(TokenEndpointHits(), 1);
  for (const std::string& token : got) EXPECT_EQ(token, got[0]);
  EXPECT_NE(got[0], tokens.AccessToken);
}

TEST_F(SessionTest, HolderOfAnOldTokenGetsTheNewOneWithoutARequest) {
  TokenSet tokens = SignedIn();
  auto first = session_->ForceRefresh(ctx_, tokens.AccessToken);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(TokenEndpointHits(), 1);

  // The rejected token is no longer current, so the newer one comes back with no request.
  auto late = session_->ForceRefresh(ctx_, tokens.AccessToken);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, *first);
  EXPECT_EQ(TokenEndpointHits(), 1);

  // The current token rejected: a real refresh.
  auto second = session_->ForceRefresh(ctx_, *first);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(TokenEndpointHits(), 2);
}

}  // namespace
}  // namespace tarvel::auth
