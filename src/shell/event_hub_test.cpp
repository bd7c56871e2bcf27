/*
 * Exercises EventHub against a FakeClock, so idle waits end only when a test advances the clock.
 * Real time bounds only the background waits, through Eventually and wait_for. The tests cover
 * ordered delivery to every stream, ending a stream that falls behind without stalling the others,
 * the stream cap, Close waking a waiting reader, a reader's context ending only its own wait,
 * keep-alive timing, refusal of a name with a line break, and replacement of invalid UTF-8 in
 * payloads.
 */
#include "shell/event_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "applog/applog.h"

namespace tarvel::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdle = 15s;
constexpr char kConnected[] = ": connected\n\n";

// Polls `done` until it holds or a generous deadline passes.
template <typename Pred>
bool Eventually(Pred done) {
  // Uses the real steady clock, not clock_, because it waits on another thread's progress and not
  // on simulated time.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class EventHubTest : public ::testing::Test {
 protected:
  // The stream's next text, read on another thread once its connect comment
  // is out of the way.
  std::future<std::optional<std::string>> NextInBackground(EventHub::Stream& stream) {
    // The first Next returns the connect comment without waiting, so the background call is the
    // one that blocks. The lambda captures by reference, so the stream and hub_ must outlive the
    // returned future.
    EXPECT_EQ(hub_.Next(stream, kIdle), kConnected);
    return std::async(std::launch::async, [&] { return hub_.Next(stream, kIdle); });
  }

  base::FakeClock clock_{base::TimePoint(1'700'000'000s)};
  // A buffer of 8 and a cap of 4 streams. Declared after clock_, which must exist before the hub
  // keeps a reference to it.
  EventHub hub_{8, 4, clock_};
};

TEST_F(EventHubTest, EveryStreamGetsEveryEventInOrder) {
  auto a = hub_.Open();
  auto b = hub_.Open();
  ASSERT_TRUE(a && b);
  hub_.Emit("mapping:status-changed", Json{{"mappingId", 1}, {"state", "idle"}});
  hub_.Emit("auth:changed", Json{{"state", "logged_in"}});
  const std::string expected = std::string(kConnected) +
                               "event: mapping:status-changed\n"
                               "data: {\"mappingId\":1,\"state\":\"idle\"}\n\n"
                               "event: auth:changed\n"
                               "data: {\"state\":\"logged_in\"}\n\n";
  EXPECT_EQ(hub_.Next(*a, kIdle), expected);
  EXPECT_EQ(hub_.Next(*b, kIdle), expected);
}

TEST_F(EventHubTest, StreamThatFallsBehindIsEndedWithoutHoldingOthers) {
  applog::CaptureForTest capture;
  EventHub hub(3, 4, clock_);
  auto slow = hub.Open();
  auto quick = hub.Open();
  ASSERT_TRUE(slow && quick);
  ASSERT_EQ(hub.Next(*quick, kIdle), kConnected);
  for (int i = 0; i < 5; ++i) {
    // Each tick is drained from `quick` right away, so only `slow` accumulates.
    hub.Emit("tick", i);
    EXPECT_EQ(hub.Next(*quick, kIdle), "event: tick\ndata: " + std::to_string(i) + "\n\n");
  }
  // Its connect comment and two events filled the three places; the third
  // event ended it.
  EXPECT_EQ(hub.Next(*slow, kIdle), std::nullopt);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(R"( level=WARN msg="shell: event stream fell behind, closed" count=1)"))
      << lines[0];
}

TEST_F(EventHubTest, StreamCountIsBounded) {
  EventHub hub(8, 2, clock_);
  auto a = hub.Open();
  auto b = hub.Open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hub.Open(), nullptr);
  hub.Remove(a);
  // Remove marked the stream ended, so Next returns at once instead of waiting out kIdle.
  EXPECT_EQ(hub.Next(*a, kIdle), std::nullopt);
  EXPECT_NE(hub.Open(), nullptr);
}

TEST_F(EventHubTest, CloseEndsWaitingStreamsAndRefusesNewOnes) {
  auto stream = hub_.Open();
  ASSERT_TRUE(stream);
  auto waiting = NextInBackground(*stream);
  // Close must wake it whether it is already waiting or not.
  hub_.Close();
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(hub_.Open(), nullptr);
}

TEST_F(EventHubTest, AWaitEndsWithItsContext) {
  auto stream = hub_.Open();
  ASSERT_TRUE(stream);
  ASSERT_EQ(hub_.Next(*stream, kIdle), kConnected);
  base::CancelableContext server = base::WithCancel(base::Context::Background());
  auto waiting =
      std::async(std::launch::async, [&] { return hub_.Next(*stream, kIdle, server.ctx); });
  server.cancel();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready)
      << "waited for Next to return once its context ended";
  EXPECT_EQ(waiting.get(), std::nullopt);
  // Only that wait ended: the stream itself goes on.
  hub_.Emit("e", 1);
  EXPECT_EQ(hub_.Next(*stream, kIdle), "event: e\ndata: 1\n\n");
}

TEST_F(EventHubTest, IdleStreamGetsKeepAliveComment) {
  auto stream = hub_.Open();
  ASSERT_TRUE(stream);
  auto waiting = NextInBackground(*stream);
  // Waits until Next has registered its deadline timer; advancing earlier would pass before the
  // timer exists, and the wait would never end.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(kIdle - 1s);
  // After 14 of the 15 seconds nothing has been emitted and the deadline has not passed, so Next
  // must still be waiting.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  EXPECT_EQ(waiting.get(), ": keep-alive\n\n");
}

TEST_F(EventHubTest, EventNameWithLineBreakIsRefused) {
  applog::CaptureForTest capture;
  auto stream = hub_.Open();
  // Such a name would inject a forged data line into the frame. It is refused and logged, and the
  // following Emit is unaffected.
  hub_.Emit("bad\ndata: forged", 1);
  hub_.Emit("good", 2);
  EXPECT_EQ(hub_.Next(*stream, kIdle), std::string(kConnected) + "event: good\ndata: 2\n\n");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_NE(capture.Lines()[0].find("shell: event name with a line break refused"),
            std::string::npos);
}

TEST_F(EventHubTest, InvalidUtf8InPayloadIsReplaced) {
  auto stream = hub_.Open();
  hub_.Emit("e", Json{{"detail", std::string("bad \xff byte")}});
  // The invalid byte reaches the page as the three-byte sequence expected here, with the rest of
  // the frame unchanged.
  EXPECT_EQ(hub_.Next(*stream, kIdle),
            std::string(kConnected) + "event: e\ndata: {\"detail\":\"bad \xEF\xBF\xBD byte\"}\n\n");
}

}  // namespace
}  // namespace tarvel::shell
