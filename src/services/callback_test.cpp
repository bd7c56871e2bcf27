/*
 * Tests the sign-in callback end to end through a real loopback listener and an HTTP client, and
 * the queue and helpers on their own. It covers answers to every HTTP method, delivery while slow
 * peers hold connections, the queue's first-wins rule and its context ending, the authorization
 * error texts, and HTML escaping in the written page.
 */
#include "services/callback.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/http_client.h"
#include "services/loopback_listener.h"
#include "testutil/slow_peers.h"

namespace tarvel::services {
namespace {

using namespace std::chrono_literals;

TEST(CallbackTest, EveryMethodOnTheCallbackPathIsAnswered) {
  // Each method gets its own queue and listener, because a shared queue would keep only the first
  // code and the later methods' codes would be dropped.
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto queue = std::make_shared<callbackQueue>();
    auto listener = LoopbackListener::Start(NewCallbackHandler("s1", queue), {});
    ASSERT_TRUE(listener) << listener.error().Message();
    base::HttpRequest request{.method = method,
                              .url = "http://127.0.0.1:" + std::to_string((*listener)->port()) +
                                     "/oauth/callback?state=s1&code=c-" + method};
    // The body is ignored by the handler; the code and state are read from the query string alone.
    if (method != "GET" && method != "OPTIONS") request.body = "ignored=1";

    auto answer = base::HttpClient::Create()->Do(base::Context::Background(), request);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("<title>Signed in</title>"), std::string::npos) << answer->body;
    // The handler never sets this header; it comes from the listener's default headers.
    EXPECT_EQ(answer->Header("Referrer-Policy"), "no-referrer");
    auto received = queue->Receive(base::Context::Background());
    ASSERT_TRUE(received);
    ASSERT_TRUE(*received);
    EXPECT_EQ(**received, "c-" + method);
  }
}

// Peers that trickle request heads hold connections on the callback port;
// the browser's real callback is still answered and delivered.
TEST(CallbackTest, TheCallbackIsDeliveredBesideSlowPeers) {
  auto queue = std::make_shared<callbackQueue>();
  auto listener = LoopbackListener::Start(NewCallbackHandler("s1", queue), {});
  ASSERT_TRUE(listener) << listener.error().Message();
  const int port = (*listener)->port();
  testutil::SlowPeers slow(port, /*slow=*/20, /*idle=*/0, 500ms);
  ASSERT_TRUE(testutil::WaitUntil(60s, "the 20 slow peers to connect",
                                  [&] { return slow.AllConnected(); }));

  // The 10 s bound ensures that a callback stuck behind the slow peers fails the test instead of
  // hanging it.
  base::CancelableContext bound = base::WithTimeout(base::Context::Background(), 10s);
  auto answer = base::HttpClient::Create()->Do(
      bound.ctx,
      {.url = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback?state=s1&code=real"});
  ASSERT_TRUE(answer) << "the callback was not answered within 10 s: " << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("<title>Signed in</title>"), std::string::npos) << answer->body;
  auto received = queue->Receive(bound.ctx);
  // Cancelled only after Receive, so the bound context covers both the request and the wait for
  // its delivery.
  bound.cancel();
  ASSERT_TRUE(received) << received.error().Message();
  ASSERT_TRUE(*received);
  EXPECT_EQ(**received, "real");
}

TEST(CallbackQueueTest, TheFirstResultWins) {
  callbackQueue queue;
  EXPECT_TRUE(queue.Offer(std::string("first")));
  EXPECT_FALSE(queue.Offer(base::Fail("second")));
  EXPECT_FALSE(queue.Offer(std::string("third")));

  auto received = queue.Receive(base::Context::Background());
  ASSERT_TRUE(received);
  ASSERT_TRUE(*received);
  EXPECT_EQ(**received, "first");
}

TEST(CallbackQueueTest, AWaitEndsWithItsContext) {
  callbackQueue queue;
  // Nothing is offered, so the wait can end only through the 1 ms deadline, giving
  // kErrDeadlineExceeded; the cancelled context below gives kErrCanceled.
  base::CancelableContext expired = base::WithTimeout(base::Context::Background(), 1ms);
  auto timed_out = queue.Receive(expired.ctx);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::kErrDeadlineExceeded));

  base::CancelableContext cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  auto ended = queue.Receive(cancelled.ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kErrCanceled));

  // A result that is already there is taken even from an ended context.
  ASSERT_TRUE(queue.Offer(base::Fail("refused")));
  auto taken = queue.Receive(cancelled.ctx);
  ASSERT_TRUE(taken);
  ASSERT_FALSE(*taken);
  EXPECT_EQ(taken->error().Message(), "refused");
}

TEST(CallbackTest, AuthorizationErrors) {
  // The second case shows that access_denied ignores its description; the last shows that a
  // description equal to its code is still printed twice.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"access_denied", "access_denied", "consent was denied in the browser (access_denied)"},
      {"access_denied", "The user said no", "consent was denied in the browser (access_denied)"},
      {"invalid_scope", "scope foo is unknown",
       "the server refused authorization: scope foo is unknown (invalid_scope)"},
      {"server_error", "server_error",
       "the server refused authorization: server_error "
       "(server_error)"},
  };
  for (const auto& [code, description, want] : cases) {
    EXPECT_EQ(authorizationError(code, description).Message(), want) << code;
  }
}

TEST(CallbackTest, WritePageEscapesTitleAndMessage) {
  // The status passes through as given, and double quotes are escaped as &#34;.
  base::ServerResponse res = writePage(418, "<Title>", "Tom & \"Jerry\"");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(
      res.body,
      "<!doctype html><meta charset=\"utf-8\"><title>&lt;Title&gt;</title><body "
      "style=\"font:16px system-ui;margin:4rem auto;max-width:32rem;text-align:center\"><h1 "
      "style=\"font-size:1.25rem\">&lt;Title&gt;</h1><p>Tom &amp; &#34;Jerry&#34;</p></body>");
}

}  // namespace
}  // namespace tarvel::services
