/*
 * Tests the event bridge's bounded queue from outside: events go in through send,
 * MappingStatusChanged and AuthRequired and come out through a single pump in queue order. A full
 * queue drops its oldest event and logs a warning naming it, while nothing is dropped at or under
 * capacity. Collector is the pump's emit target and lets a test block until a given count has
 * arrived, so checks run only after the pump thread has delivered.
 */
#include "main/event_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "applog/applog.h"

namespace tarvel::main {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Upper bound on every wait for the pump, so a stalled pump fails the test instead of hanging it.
constexpr auto kPatience = 30s;

// Collects what the pump emits. Declare it before the bridge, so that the
// bridge's pump has stopped by the time it goes away.
class Collector {
 public:
  EmitFunc Emit() {
    // Runs on the pump's thread; the event is stored under the lock and waiters are woken after
    // the lock is released.
    return [this](const std::string& name, const Json& data) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(outEvent{name, data});
      }
      cv_.notify_all();
    };
  }

  // The events once at least `n` arrived; fails the test after kPatience.
  std::vector<outEvent> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    bool arrived = cv_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
    EXPECT_TRUE(arrived) << "only " << events_.size() << " of " << n << " events arrived";
    // Returns a copy of whatever arrived, even on timeout, so callers assert the size themselves.
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<outEvent> events_;
};

syncengine::MappingStatus Status(int64_t id) {
  syncengine::MappingStatus st;
  st.MappingID = id;
  st.State = syncengine::kStateIdle;
  return st;
}

TEST(EventBridgeTest, FullQueueDropsTheOldestAndLogsItsName) {
  applog::CaptureForTest capture;
  Collector got;
  auto bridge = newEventBridge(256);
  // The pump is not started yet, so these 256 events fill a queue of capacity 256 exactly, with no
  // drop.
  for (int i = 0; i < 256; ++i) bridge->send(fmt::format("ev-{}", i), i);
  EXPECT_TRUE(capture.Lines().empty());

  // The 257th event pushes out ev-0, the oldest, and the warning names it.
  bridge->send("ev-256", 256);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(R"( level=WARN msg="event queue full, dropped oldest" event=ev-0)"))
      << lines[0];

  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());
  auto events = got.WaitFor(256);
  ASSERT_EQ(events.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    // Event i is ev-(i+1): ev-0 is gone and the rest keep their order.
    EXPECT_EQ(events[i].name, fmt::format("ev-{}", i + 1));
    EXPECT_EQ(events[i].data, i + 1);
  }
}

TEST(EventBridgeTest, BurstKeepsTheNewestStatuses) {
  applog::CaptureForTest capture;
  Collector got;
  auto bridge = newEventBridge(256);
  for (int id = 0; id < 300; ++id) bridge->MappingStatusChanged(Status(id));
  // 300 statuses into a capacity of 256 drop 300 - 256 = 44, one warning each.
  EXPECT_EQ(capture.Lines().size(), 44u);

  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());
  auto events = got.WaitFor(256);
  ASSERT_EQ(events.size(), 256u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "mapping:status-changed");
    // The survivors are the newest 256, ids 44 to 299, in order.
    EXPECT_EQ(events[i].data, syncengine::ToJson(Status(static_cast<int64_t>(44 + i))));
  }
}

TEST(EventBridgeTest, ConcurrentProducersLoseNothingUnderCapacity) {
  applog::CaptureForTest capture;
  Collector got;
  auto bridge = newEventBridge(256);
  // Here the pump runs before the producers start, so they race with it.
  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());

  // 4 x 64 events never exceed the capacity, whatever the pump's pace.
  constexpr int kProducers = 4;
  constexpr int kEach = 64;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) bridge->send(fmt::format("p{}", p), i);
    });
  }
  for (auto& t : producers) t.join();

  auto events = got.WaitFor(kProducers * kEach);
  ASSERT_EQ(events.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> next(kProducers, 0);
  for (const outEvent& e : events) {
    // Names are p0 to p3, so the second character is the producer's digit.
    int p = e.name[1] - '0';
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    // Each producer's events arrive in the order it sent them.
    EXPECT_EQ(e.data, next[p]) << e.name;
    ++next[p];
  }
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(EventBridgeTest, AuthRequiredSendsTheCurrentAuthState) {
  Collector got;
  auto bridge = newEventBridge(256);
  Json state = {{"state", "auth_required"},
                {"serverUrl", "https://docs.example"},
                {"detail", "sign-in required"}};
  bridge->SetAuth([&] { return state; });
  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());

  bridge->AuthRequired();
  auto events = got.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth:changed");
  // ordered_json keeps insertion order, so the dump can be compared as one exact string.
  EXPECT_EQ(events[0].data.dump(), R"({"state":"auth_required","serverUrl":"https://docs.example",)"
                                   R"("detail":"sign-in required"})");
}

TEST(EventBridgeTest, AuthRequiredWithoutSignInServiceSendsNothing) {
  applog::CaptureForTest capture;
  Collector got;
  auto bridge = newEventBridge(256);
  bridge->AuthRequired();
  // The marker is queued after AuthRequired, so anything AuthRequired had queued would arrive
  // before it.
  bridge->send("marker", nullptr);
  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());
  auto events = got.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "marker");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(msg="event bridge: no sign-in service for auth state")"),
            std::string::npos)
      << lines[0];
}

TEST(EventBridgeTest, StopEndsThePumpAndKeepsLaterEventsQueued) {
  Collector got;
  auto bridge = newEventBridge(4);
  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());
  bridge->send("before", 1);
  ASSERT_EQ(got.WaitFor(1).size(), 1u);

  bridge->Stop();
  bridge->send("after", 2);
  bridge->Stop();  // idempotent
  // A pump after Stop is refused too, so the queued "after" event has no consumer.
  EXPECT_FALSE(bridge->pump(got.Emit()).has_value());
  // With the pump gone nothing consumes the queue: a full queue starts
  // dropping.
  applog::CaptureForTest capture;
  // Capture started just above, so only these drops count: "after" plus four fills is five events
  // for four slots, one drop, and it names "after".
  for (int i = 0; i < 4; ++i) bridge->send("fill", i);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_TRUE(capture.Lines()[0].ends_with("event=after")) << capture.Lines()[0];
}

TEST(EventBridgeTest, SecondPumpIsRefused) {
  Collector got;
  auto bridge = newEventBridge(8);
  ASSERT_TRUE(bridge->pump(got.Emit()).has_value());
  auto second = bridge->pump(got.Emit());
  ASSERT_FALSE(second.has_value());
  // The refusal is an error value carrying this message.
  EXPECT_EQ(second.error().Message(), "event bridge: pump already started");
}

}  // namespace
}  // namespace tarvel::main
