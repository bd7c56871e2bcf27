// The server list poll and offline handling, driven one cycle at a time on a
// runtime whose tasks are not started.
#include <gtest/gtest.h>

#include "remoteapi/errors.h"
#include "syncengine/runtime.h"
#include "syncengine/test_fixture.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

// Runtimes are built directly from stored mappings and never started, so each cycle() call is one
// synchronous poll-and-scan pass on the test thread.
class PollTest : public EngineTest {
 protected:
  std::unique_ptr<mappingRuntime> Runtime(Supervisor& sup, int64_t id) {
    auto m = mappings_->Get(id);
    EXPECT_TRUE(m);
    return std::make_unique<mappingRuntime>(&sup, base::Context::Background(), *m);
  }
  // Counts list requests at the test server; a change in this count is how a test tells whether a
  // cycle polled.
  int64_t ListRequests() { return server_->State().counters.requests["GET /api/v1/sync/mappings"]; }
};

TEST_F(PollTest, UnreachableServerBacksOffFrom15To300SecondsWhileScansGoOn) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "a.txt", "queued while offline");
  // The drop fault on the list path makes every list call fail, and each failure is handled as
  // offline.
  const int64_t fault =
      AddFault({{"method", "GET"}, {"path_prefix", "/api/v1/sync/mappings"}, {"action", "drop"}});
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);

  // Backoff after each consecutive failure: doubled from 15 s and capped at 300 s, so the last two
  // entries are both 300 s.
  const std::vector<base::Duration> want = {15s, 30s, 60s, 120s, 240s, 300s, 300s};
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    const base::TimePoint polled_at = clock_.Now();
    const int64_t polls = ListRequests();
    // Offline does not stop the runtime, so cycle returns false; a request was made, and
    // nextListAt_ is the poll time plus the new backoff.
    EXPECT_FALSE(rt->cycle());
    EXPECT_GT(ListRequests(), polls);
    EXPECT_TRUE(rt->offlineForTest());
    EXPECT_EQ(rt->backoffForTest(), want[k]);
    EXPECT_EQ(rt->nextListAtForTest(), polled_at + want[k]);
    auto [state, detail] = rt->stateForTest();
    EXPECT_EQ(state, "offline");
    EXPECT_NE(detail, "");

    // A cycle before the poll is due scans without polling.
    clock_.Advance(want[k] - 1s);
    const int64_t before = ListRequests();
    EXPECT_FALSE(rt->cycle());
    EXPECT_EQ(ListRequests(), before);
    EXPECT_EQ(rt->backoffForTest(), want[k]);
    EXPECT_EQ(rt->stateForTest().first, "offline");
    clock_.Advance(1s);
  }
  // Scanning, hashing and queuing went on all the while.
  EXPECT_EQ(Row(id, "a.txt")->Status, "queued");
  EXPECT_EQ(JobOf(id, "a.txt")->State, "queued");

  // One success resets everything.
  Admin("DELETE", "/_dev/faults/" + std::to_string(fault));
  // With the fault removed the poll succeeds: clearOffline zeroes the backoff and clears the due
  // time, and the state returns to idle with an empty detail.
  EXPECT_FALSE(rt->cycle());
  EXPECT_FALSE(rt->offlineForTest());
  EXPECT_EQ(rt->backoffForTest(), 0s);
  EXPECT_EQ(rt->nextListAtForTest(), std::nullopt);
  EXPECT_EQ(rt->stateForTest(), (std::pair<std::string, std::string>{"idle", ""}));
}

TEST_F(PollTest, ListErrorsAreSortedIntoSignInClientErrorAndOffline) {
  struct Case {
    const char* name;
    nlohmann::json fault;  // on GET /api/v1/sync/mappings; null: the sign-in is gone
    pollResult want;
    const char* state;
    const char* detail;
    base::Duration backoff;
    bool auth_required;
  };
  // A 5xx in the server's format goes offline with a 15 s backoff. A 404 with a server code is an
  // error with no backoff. A 404 whose body is not in the server's format reads as ERR_UNKNOWN and
  // goes offline. A revoked 403 and any 401 need sign-in.
  const Case cases[] = {
      {"503 in the server's format",
       {{"status", 503}, {"code", "ERR_INTERNAL"}, {"message", "boom"}},
       pollResult::pollOffline,
       "offline",
       "remoteapi: 503 ERR_INTERNAL: boom",
       15s,
       false},
      {"404 in the server's format",
       {{"status", 404}, {"code", "ERR_ITEM_NOT_FOUND"}, {"message", "gone"}},
       pollResult::pollSkip,
       "error",
       "remoteapi: 404 ERR_ITEM_NOT_FOUND: gone",
       0s,
       false},
      {"404 not in the server's format",
       {{"status", 404}, {"body", "<html>proxy</html>"}, {"content_type", "text/html"}},
       pollResult::pollOffline,
       "offline",
       "remoteapi: 404 ERR_UNKNOWN: ",
       15s,
       false},
      {"device revoked with 403",
       {{"status", 403}, {"code", "ERR_DEVICE_REVOKED"}, {"message", "revoked"}},
       pollResult::pollSkip,
       "auth_required",
       "sign-in required",
       15s,
       true},
      {"401 with any code",
       {{"status", 401}, {"code", "ERR_SESSION_ENDED"}, {"message", "no"}},
       pollResult::pollSkip,
       "auth_required",
       "sign-in required",
       15s,
       true},
      {"login required", nullptr, pollResult::pollSkip, "auth_required", "sign-in required", 15s,
       true},
  };
  const int64_t id = AddMapping("docs", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh faults, login state, supervisor and runtime, so the backoff starts at
    // zero and no auth flag carries over from the last case.
    ClearFaults();
    // A null fault means no server fault is added; the tokens report login required instead.
    tokens_->SetLoginRequired(c.fault.is_null());
    if (!c.fault.is_null()) {
      nlohmann::json rule = c.fault;
      rule["method"] = "GET";
      rule["path_prefix"] = "/api/v1/sync/mappings";
      AddFault(rule);
    }
    auto sup = MakeSupervisor();
    auto rt = Runtime(*sup, id);
    EXPECT_EQ(rt->pollMappingList(), c.want);
    EXPECT_EQ(rt->stateForTest(), (std::pair<std::string, std::string>{c.state, c.detail}));
    EXPECT_EQ(rt->backoffForTest(), c.backoff);
    EXPECT_EQ(sup->AuthRequired(), c.auth_required);
    // Only pollOffline sets the offline flag; the sign-in cases back off without going offline.
    EXPECT_EQ(rt->offlineForTest(), c.want == pollResult::pollOffline);
  }
}

TEST_F(PollTest, WhileSignInIsRequiredCyclesWithoutADuePollDoNotScan) {
  const int64_t id = AddMapping("docs", 0);
  WriteSource(id, "a.txt", "x");
  tokens_->SetLoginRequired(true);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  EXPECT_FALSE(rt->cycle());
  EXPECT_TRUE(sup->AuthRequired());
  // At 5 s the poll is not due, so cycle takes the AuthRequired branch and returns before
  // scanning, which is why no manifest row exists for a.txt.
  clock_.Advance(5s);  // the next poll is due only 15 s after the failure
  EXPECT_FALSE(rt->cycle());
  EXPECT_EQ(rt->stateForTest().first, "auth_required");
  EXPECT_EQ(Row(id, "a.txt"), std::nullopt);

  tokens_->SetLoginRequired(false);
  // Now 15 s after the failure the poll is due; its success clears the auth flag and the scan
  // runs, so a.txt appears waiting to be stable.
  clock_.Advance(10s);
  EXPECT_FALSE(rt->cycle());
  EXPECT_FALSE(sup->AuthRequired());
  EXPECT_EQ(Row(id, "a.txt")->Status, "waiting_stable");
  EXPECT_EQ(rt->stateForTest().first, "idle");
}

TEST_F(PollTest, PokeMakesThePollDueDespiteTheBackoff) {
  const int64_t id = AddMapping("docs", 0);
  AddFault({{"method", "GET"}, {"path_prefix", "/api/v1/sync/mappings"}, {"status", 502}});
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  // The first cycle goes offline with a 15 s backoff, so nothing is due until poke sets
  // listRequested_; the second poll fails again and the backoff doubles to 30 s.
  EXPECT_FALSE(rt->cycle());
  EXPECT_FALSE(rt->listDue());
  rt->poke();
  EXPECT_TRUE(rt->listDue());
  EXPECT_FALSE(rt->cycle());
  EXPECT_EQ(rt->backoffForTest(), 30s);
}

TEST_F(PollTest, PokeDuringAFailingPollIsNotSwallowedByItsBackoff) {
  const int64_t id = AddMapping("docs", 0);
  auto sup = MakeSupervisor();
  auto rt = Runtime(*sup, id);
  // One sign-in failure and one offline failure, each fed straight to handleListError after a
  // poke.
  const std::vector<remoteapi::APIError> failures = {
      {.Status = 403, .Code = std::string(remoteapi::kCodeDeviceRevoked), .Message = "revoked"},
      {.Status = 502, .Code = "ERR_BAD_GATEWAY", .Message = "down"},
  };
  for (const remoteapi::APIError& failure : failures) {
    SCOPED_TRACE(failure.Text());
    // The poke lands while the list call is in flight; its failure then
    // sets the backoff.
    rt->poke();
    // The failure pushes nextListAt_ into the future, but listRequested_ from the poke stays set
    // because only pollMappingList clears it, so the poll is still due.
    rt->handleListError(failure.ToError());
    EXPECT_NE(rt->nextListAtForTest(), std::nullopt);
    EXPECT_TRUE(rt->listDue());
    const int64_t before = ListRequests();
    // The server has no fault, so the cycle polls exactly once, and that success clears the auth
    // flag and offline state left by the injected failure.
    EXPECT_FALSE(rt->cycle());
    EXPECT_EQ(ListRequests(), before + 1);
    EXPECT_FALSE(sup->AuthRequired());
    EXPECT_FALSE(rt->offlineForTest());
  }
}

}  // namespace
}  // namespace tarvel::syncengine::testing
