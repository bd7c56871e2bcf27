/*
 * Drives Notifications through scripted steps on a fake clock and compares what a recording sink
 * was shown, each entry stamped in whole seconds after a fixed start. The table test feeds events
 * and time passing, with a Tick after each advance, so due summaries are found without the timer.
 * Separate tests check NextDue, the timer thread with real waiting, and FailureTitle's wording.
 */
#include "notify/notifications.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <variant>

namespace tarvel::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A fixed start for every fake clock; shown times are measured from it.
const base::TimePoint kStart = base::TimePoint(std::chrono::seconds(1'700'000'000));

// What the sink was shown, and when (seconds after kStart).
struct Shown {
  int64_t at;
  std::string title;
  std::string body;
  // The defaulted comparison lets EXPECT_EQ compare whole lists of shown notifications, time
  // included.
  bool operator==(const Shown&) const = default;
};

// gtest uses this overload to print Shown values when a comparison fails.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.at << "s, \"" << s.title << "\", \"" << s.body << "\"}";
}

class ListSink : public Sink {
 public:
  explicit ListSink(const base::Clock& clock) : clock_(clock) {}
  // Stamps each notification from the fake clock, truncated to whole seconds, so a summary shown
  // at 69.4 s would read as 69. It notifies waiters because in the timer test the showing happens
  // on another thread.
  void Show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    shown_.push_back(
        {std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - kStart).count(), title,
         body});
    cv_.notify_all();
  }
  std::vector<Shown> Shown_() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // Waits (up to 20 s of real time) until `count` notifications were shown.
  bool WaitFor(size_t count) const {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting and after each wake-up, so notifications shown
    // before the call also count. The result is false after the timeout.
    return cv_.wait_for(lock, 20s, [&] { return shown_.size() >= count; });
  }

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Shown> shown_;
};

// Ids 1 and 2 have names. Any other id, such as 9 in the table, has none, which drops the "in
// <name>" part of the title.
std::optional<std::string> Names(int64_t id) {
  switch (id) {
    case 1:
      return "Documents";
    case 2:
      return "Photos";
    default:
      return std::nullopt;
  }
}

// One step of a case: an event, or time passing (followed by a Tick).
struct Auth {
  std::string state;
  std::string detail;
};
struct Failed {
  int64_t mapping;
  int64_t count;
};
struct Raw {
  std::string name;
  ordered_json payload;
};
struct Wait {
  base::Duration d;
};
using Step = std::variant<Auth, Failed, Raw, Wait>;

// A status payload in the shape the bridge emits. Only mappingId and failedFiles vary; the other
// fields are fixed.
ordered_json Status(int64_t mapping, int64_t failed) {
  return {{"mappingId", mapping},
          {"state", "syncing"},
          {"pendingFiles", 0},
          {"failedFiles", failed},
          {"lastScanAt", "0001-01-01T00:00:00Z"},
          {"detail", ""}};
}

// Mapping 1 reported once with no failures: the starting point.
std::vector<Step> Baseline(std::vector<Step> then) {
  // A mapping's first report is its starting point, not new failures. Without this step, a case's
  // first Failed would be absorbed instead of counted.
  then.insert(then.begin(), Failed{1, 0});
  return then;
}

// `n` failures arriving one by one in mapping `mapping`, 0.1 s apart.
std::vector<Step> Burst(int64_t mapping, int64_t from, int64_t n) {
  std::vector<Step> steps;
  for (int64_t i = 1; i <= n; ++i) {
    // Counts run from+1 to from+n, so each step adds one failure. The last Wait ends n × 0.1 s
    // after the burst began, for example 5 s for 50.
    steps.push_back(Failed{mapping, from + i});
    steps.push_back(Wait{100ms});
  }
  return steps;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr char kAdvice[] = "Sign in again to resume syncing.";
constexpr char kDetails[] = "Open Tarvel Sync Agent for details.";

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Shown> want;
};

TEST(NotificationsTest, Rules) {
  // Worked case "two mappings": mapping 1 starts at 0 and mapping 2 at 4. Mapping 1 reaches 2 at 0
  // s and mapping 2 reaches 5 at 5 s, so each summary comes kGatherDelay after its own first held
  // failure, at 10 s and 15 s. In "second burst", failures held from 30 s wait until 10 s + 60 s =
  // 70 s.
  const Case cases[] = {
      {"sign-in required once while it stays so",
       {Auth{"logged_in", ""}, Auth{"auth_required", "the saved session has expired"}, Wait{5s},
        Auth{"auth_required", "the saved session has expired"}, Wait{5s},
        Auth{"auth_required", "the server rejected the saved credentials"}, Wait{2min}},
       {{0, "Sign-in required",
         "The saved session has expired. Sign in again to resume syncing."}}},
      {"sign-in required again after it left and came back",
       {Auth{"auth_required", ""}, Wait{1s}, Auth{"logged_in", ""}, Wait{1s},
        Auth{"auth_required", "cannot reach https://docs.example"}},
       {{0, "Sign-in required", kAdvice},
        {2, "Sign-in required",
         "Cannot reach https://docs.example. Sign in again to resume syncing."}}},
      {"a sign-in attempt does not leave auth_required",
       {Auth{"auth_required", ""}, Auth{"logging_in", ""}, Auth{"auth_required", "cancelled."}},
       {{0, "Sign-in required", kAdvice}}},
      {"signed out or in: nothing to show",
       {Auth{"logged_out", ""}, Auth{"logging_in", ""}, Auth{"logged_in", ""}, Wait{2min}},
       {}},
      {"one failure",
       Baseline({Failed{1, 1}, Wait{kGatherDelay}}),
       {{10, "1 file failed to upload in Documents", kDetails}}},
      {"nothing before the failures are gathered",
       Baseline({Failed{1, 1}, Wait{kGatherDelay - 1s}}),
       {}},
      {"a burst of 50 failures is one notification",
       Join({Baseline({}), Burst(1, 0, 50), {Wait{5s}, Wait{2min}}}),
       {{10, "50 files failed to upload in Documents", kDetails}}},
      {"counts that jump are added up",
       Baseline({Failed{1, 3}, Wait{1s}, Failed{1, 7}, Wait{kGatherDelay}}),
       {{11, "7 files failed to upload in Documents", kDetails}}},
      {"failures in two mappings within a minute: one each",
       {Failed{1, 0}, Failed{2, 4}, Failed{1, 2}, Wait{5s}, Failed{2, 5}, Wait{5s}, Wait{5s}},
       {{10, "2 files failed to upload in Documents", kDetails},
        {15, "1 file failed to upload in Photos", kDetails}}},
      {"a second burst within the minute is held until the minute passed",
       Join({Baseline({Failed{1, 3}, Wait{kGatherDelay}, Wait{20s}}),
             Burst(1, 3, 4),
             {Wait{39s}, Wait{600ms}}}),
       // Shown at 10 s; the next may come at 70 s, and comes then.
       {{10, "3 files failed to upload in Documents", kDetails},
        {70, "4 files failed to upload in Documents", kDetails}}},
      {"a failure right after a summary waits out the minute",
       Baseline({Failed{1, 1}, Wait{kGatherDelay}, Failed{1, 2}, Wait{kGatherDelay},
                 Wait{kFailureInterval - kGatherDelay - 1s}, Wait{1s}}),
       {{10, "1 file failed to upload in Documents", kDetails},
        {70, "1 file failed to upload in Documents", kDetails}}},
      {"failures left from before are the starting point",
       {Failed{1, 4}, Wait{1min}, Failed{1, 5}, Wait{kGatherDelay}},
       {{70, "1 file failed to upload in Documents", kDetails}}},
      {"failures retried away before they are shown are not shown",
       Baseline({Failed{1, 2}, Wait{5s}, Failed{1, 0}, Wait{1min}}),
       {}},
      {"fewer failures left than held: only those are counted",
       Baseline({Failed{1, 5}, Wait{5s}, Failed{1, 2}, Wait{5s}}),
       {{10, "2 files failed to upload in Documents", kDetails}}},
      {"a mapping without a known name",
       {Failed{9, 0}, Failed{9, 2}, Wait{kGatherDelay}},
       {{10, "2 files failed to upload", kDetails}}},
      {"other events and malformed payloads are ignored",
       Baseline({Raw{"update:progress", Status(1, 9)},
                 Raw{"mapping:status-changed", ordered_json::array({1, 2})},
                 Raw{"mapping:status-changed", {{"mappingId", "1"}, {"failedFiles", 9}}},
                 Raw{"mapping:status-changed", {{"mappingId", 1}, {"failedFiles", 9.5}}},
                 Raw{"mapping:status-changed", {{"mappingId", 1}, {"failedFiles", -3}}},
                 Raw{"mapping:status-changed", {{"mappingId", 1}}},
                 Raw{"auth:changed", {{"state", 3}}}, Raw{"auth:changed", "auth_required"},
                 Wait{2min}}),
       {}},
  };
  // Each case gets its own clock, sink and Notifications, so no held count or sign-in state
  // carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(kStart);
    ListSink sink(clock);
    Notifications notifications(sink, clock, &Names);
    for (const Step& step : c.steps) {
      // Auth steps carry an empty serverUrl. The expected bodies show the detail sentence-cased
      // with a full stop before kAdvice, or kAdvice alone when the detail is empty.
      if (const auto* a = std::get_if<Auth>(&step)) {
        notifications.Observe("auth:changed",
                              {{"state", a->state}, {"serverUrl", ""}, {"detail", a->detail}});
      } else if (const auto* f = std::get_if<Failed>(&step)) {
        notifications.Observe("mapping:status-changed", Status(f->mapping, f->count));
      } else if (const auto* r = std::get_if<Raw>(&step)) {
        notifications.Observe(r->name, r->payload);
      } else {
        // Time passes only in Wait steps, and a Tick follows each. A summary therefore appears at
        // the first Wait that reaches its due time, never between events.
        clock.Advance(std::get<Wait>(step).d);
        notifications.Tick();
      }
    }
    // The lists must match in order, count, text and whole-second time.
    EXPECT_EQ(sink.Shown_(), c.want);
  }
}

TEST(NotificationsTest, NextDueIsTheEarliestHeldSummary) {
  base::FakeClock clock(kStart);
  ListSink sink(clock);
  Notifications notifications(sink, clock, &Names);
  EXPECT_EQ(notifications.NextDue(), std::nullopt);
  notifications.Observe("mapping:status-changed", Status(1, 0));
  notifications.Observe("mapping:status-changed", Status(2, 0));
  clock.Advance(3s);
  notifications.Observe("mapping:status-changed", Status(2, 1));
  // Mapping 2's failure at 3 s is due kGatherDelay later, at 13 s.
  EXPECT_EQ(notifications.NextDue(), kStart + 3s + kGatherDelay);
  clock.Advance(1s);
  notifications.Observe("mapping:status-changed", Status(1, 1));
  // Mapping 1's later failure at 4 s is due at 14 s, so it does not move the earliest time.
  EXPECT_EQ(notifications.NextDue(), kStart + 3s + kGatherDelay);
  clock.Advance(kGatherDelay - 1s);
  // At 13 s Tick shows mapping 2's summary, leaving only mapping 1's, due at 14 s.
  notifications.Tick();
  EXPECT_EQ(notifications.NextDue(), kStart + 4s + kGatherDelay);
}

TEST(NotificationsTest, TheTimerShowsHeldSummariesWithoutFurtherEvents) {
  base::FakeClock clock(kStart);
  ListSink sink(clock);
  Notifications notifications(sink, clock, &Names);
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  // RunTimer blocks on its own thread until run is cancelled. The test expects it to wait on the
  // fake clock, as PendingTimers shows, so only Advance moves it forward.
  std::thread timer([&] { notifications.RunTimer(run.ctx); });

  notifications.Observe("mapping:status-changed", Status(1, 0));
  notifications.Observe("mapping:status-changed", Status(1, 2));
  // The timer has planned for the summary's time once it waits for it.
  while (clock.PendingTimers() == 0) std::this_thread::sleep_for(1ms);
  // At 10 s the gathered summary falls due, and WaitFor waits in real time for the timer thread to
  // show it.
  clock.Advance(kGatherDelay);
  ASSERT_TRUE(sink.WaitFor(1));

  // A later failure is held for the rest of the minute, and then shown.
  clock.Advance(5s);
  // At 15 s one more failure arrives. The last summary was shown at 10 s, so this one is due at 70
  // s, the interval's end, rather than at 15 s + kGatherDelay.
  notifications.Observe("mapping:status-changed", Status(1, 3));
  // Both conditions are awaited so that the advance below finds the timer already waiting for the
  // new due time.
  while (notifications.NextDue() != kStart + kGatherDelay + kFailureInterval ||
         clock.PendingTimers() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  // 15 s + 55 s = 70 s, exactly the due time.
  clock.Advance(kFailureInterval - 5s);
  ASSERT_TRUE(sink.WaitFor(2));

  // Cancelling ends RunTimer so the join returns.
  run.cancel();
  timer.join();
  EXPECT_EQ(sink.Shown_(), (std::vector<Shown>{
                               {10, "2 files failed to upload in Documents", kDetails},
                               {70, "1 file failed to upload in Documents", kDetails},
                           }));
}

TEST(NotificationsTest, FailureTitles) {
  struct TitleCase {
    int64_t count;
    std::optional<std::string> name;
    std::string want;
  };
  const TitleCase cases[] = {
      {1, "Documents", "1 file failed to upload in Documents"},
      {2, "Documents", "2 files failed to upload in Documents"},
      {1, std::nullopt, "1 file failed to upload"},
      {3, "", "3 files failed to upload"},
  };
  // An empty name is treated like no name, and a count of 1 takes the singular "file".
  for (const TitleCase& c : cases) EXPECT_EQ(FailureTitle(c.count, c.name), c.want);
}

}  // namespace
}  // namespace tarvel::notify
