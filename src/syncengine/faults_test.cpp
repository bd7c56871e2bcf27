// The engine against a failing server: faults injected through the
// development server's /_dev/ admin API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/timefmt.h"
#include "mapping/repository.h"
#include "syncengine/test_fixture.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const char kUploads[] = "/api/v1/sync/uploads";
const char kMappings[] = "/api/v1/sync/mappings";

class FaultsTest : public EngineTest {
 protected:
  base::TimePoint NextRetryAt(const queue::Job& job) {
    auto t = base::ParseRFC3339(JobColumn(job.IdempotencyKey, "next_retry_at"));
    EXPECT_TRUE(t);
    return t ? *t : base::TimePoint{};
  }
  std::optional<queue::Job> WaitJobState(int64_t id, const std::string& rel,
                                         const std::string& state, int attempts) {
    std::optional<queue::Job> job;
    EXPECT_TRUE(WaitFor([&] {
      job = JobOf(id, rel);
      return job && job->State == state && job->AttemptCount == attempts;
    })) << rel
        << " never reached " << state << "/" << attempts;
    return job;
  }
  // Upload requests that reached the server, refused and dropped ones included.
  int64_t UploadRequests() {
    return server_->State().counters.requests["POST /api/v1/sync/uploads"];
  }
};

TEST_F(FaultsTest, ServerErrorsAndDroppedConnectionsRetryOnTheBackoffTable) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "a.txt", "retried content");
  AddFault({{"method", "POST"}, {"path_prefix", kUploads}, {"status", 503}, {"count", 1}});
  // Without a limit: the HTTP layer may quietly re-send a request whose
  // reused connection died, so one dropped connection need not fail it.
  const int64_t drop =
      AddFault({{"method", "POST"}, {"path_prefix", kUploads}, {"action", "drop"}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));

  // First failure: 503 without a body.
  auto job = WaitJobState(id, "a.txt", "retry_wait", 1);
  ASSERT_TRUE(job);
  EXPECT_EQ(JobColumn(job->IdempotencyKey, "last_error_code"), "ERR_UNKNOWN");
  base::TimePoint next = NextRetryAt(*job);
  EXPECT_GE(next - clock_.Now(), 60s);
  EXPECT_LT(next - clock_.Now(), 75s);
  EXPECT_EQ(Row(id, "a.txt")->Status, "queued");

  // Not claimed a moment before its time, although the workers look.
  clock_.Set(next - 1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(UploadRequests(), 1);

  // Second failure: the connection drops without an answer. (The workers
  // looked at next - 1 s and look again every 2 s.)
  clock_.Set(next + 1s);
  job = WaitJobState(id, "a.txt", "retry_wait", 2);
  ASSERT_TRUE(job);
  EXPECT_EQ(JobColumn(job->IdempotencyKey, "last_error_code"), "");
  base::TimePoint second = NextRetryAt(*job);
  EXPECT_GE(second - (next + 1s), 5min);
  EXPECT_LT(second - (next + 1s), 6min + 15s);

  Admin("DELETE", "/_dev/faults/" + std::to_string(drop));
  clock_.Set(second);
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"a.txt"}, "synced"); }));
  sup->Stop();

  EXPECT_EQ(JobOf(id, "a.txt")->State, "completed");
  EXPECT_EQ(server_->State().counters.uploads_stored, 1);
  auto docs = Documents(id);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs["a.txt"].sha256, uploader::SHA256Hex("retried content"));
}

TEST_F(FaultsTest, InvalidInputFailsForGoodUntilTheFileChanges) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "bad.txt", "refused");
  AddFault({{"method", "POST"},
            {"path_prefix", kUploads},
            {"status", 400},
            {"code", "ERR_INVALID_INPUT"},
            {"message", "no"},
            {"count", 1}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  // The row is settled before the job is closed: wait for both.
  ASSERT_TRUE(WaitFor([&] {
    auto closed = JobOf(id, "bad.txt");
    return AllStatus(id, {"bad.txt"}, "failed") && closed && closed->State != "uploading";
  }));
  auto job = JobOf(id, "bad.txt");
  EXPECT_EQ(job->State, "failed");
  EXPECT_EQ(job->AttemptCount, 0);
  EXPECT_EQ(JobColumn(job->IdempotencyKey, "last_error_code"), "ERR_INVALID_INPUT");
  EXPECT_EQ(JobColumn(job->IdempotencyKey, "last_error_message"),
            "remoteapi: 400 ERR_INVALID_INPUT: no");
  ASSERT_TRUE(WaitFor([&] {
    auto st = Status(*sup, id);
    return st && st->FailedFiles == 1 && st->PendingFiles == 0;
  }));

  // Later scans and retry times leave it alone.
  WaitQuiet(*sup, id);
  clock_.Advance(13h);
  ScanAndWait(*sup, id);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(UploadRequests(), 1);
  EXPECT_EQ(Row(id, "bad.txt")->Status, "failed");

  // A change makes it a new candidate.
  WriteSource(id, "bad.txt", "accepted now");
  clock_.Advance(1s);
  ScanAndWait(*sup, id);
  EXPECT_EQ(Row(id, "bad.txt")->Status, "waiting_stable");
  clock_.Advance(1s);
  sup->ScanNow(id);
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, {"bad.txt"}, "synced"); }));
  sup->Stop();
  EXPECT_EQ(Documents(id)["bad.txt"].sha256, uploader::SHA256Hex("accepted now"));
}

TEST_F(FaultsTest, RejectedSignInStopsAllClaimsUntilAPollSucceeds) {
  const int64_t m1 = AddMapping("one", /*stable_seconds=*/0);
  const int64_t m2 = AddMapping("two", /*stable_seconds=*/0);
  WriteSource(m1, "a.txt", "one");
  WriteSource(m2, "b.txt", "two");
  // Both uploads are held until both are in flight, then refused.
  AddFault({{"method", "POST"},
            {"path_prefix", kUploads},
            {"status", 403},
            {"code", "ERR_DEVICE_REVOKED"},
            {"message", "device has been revoked"},
            {"delay_ms", 500},
            {"count", 2}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    auto a = JobOf(m1, "a.txt");
    auto b = JobOf(m2, "b.txt");
    return UploadRequests() == 2 && a && a->State == "queued" && b && b->State == "queued" &&
           sup->AuthRequired();
  }));
  EXPECT_EQ(notifier_->AuthRequiredCalls(), 1);
  EXPECT_EQ(JobOf(m1, "a.txt")->AttemptCount, 0);
  ASSERT_TRUE(WaitFor([&] { return Status(*sup, m1)->State == "auth_required"; }));
  EXPECT_EQ(Status(*sup, m1)->Detail, "sign-in required");

  // The faults are spent, but no worker of either mapping claims while the
  // flag is set, however often they look.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(3s);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(UploadRequests(), 2);
  EXPECT_EQ(JobOf(m2, "b.txt")->State, "queued");

  // A 401 on the list poll (any code) keeps it so, without a second notice.
  int64_t fault = AddFault({{"method", "GET"},
                            {"path_prefix", kMappings},
                            {"status", 401},
                            {"code", "ERR_TOKEN_REVOKED"},
                            {"message", "expired"}});
  WaitQuiet(*sup, m1);
  ScanAndWait(*sup, m1);
  EXPECT_TRUE(sup->AuthRequired());
  EXPECT_EQ(Status(*sup, m1)->State, "auth_required");
  EXPECT_EQ(notifier_->AuthRequiredCalls(), 1);
  Admin("DELETE", "/_dev/faults/" + std::to_string(fault));

  // One successful poll, in either runtime, lifts it for both and wakes
  // the workers of both at once.
  ScanAndWait(*sup, m1);
  EXPECT_FALSE(sup->AuthRequired());
  EXPECT_THAT(Status(*sup, m1)->State, ::testing::AnyOf("idle", "syncing"));
  EXPECT_EQ(Status(*sup, m2)->State, "auth_required");  // until its own next cycle
  ASSERT_TRUE(WaitFor([&] { return AllStatus(m1, {"a.txt"}, "synced"); }));
  ASSERT_TRUE(WaitFor([&] { return AllStatus(m2, {"b.txt"}, "synced"); }));
  EXPECT_EQ(notifier_->AuthRequiredCalls(), 1);

  // A sign-in that can no longer be refreshed is the same condition anew.
  tokens_->SetLoginRequired(true);
  WaitQuiet(*sup, m2);
  ScanAndWait(*sup, m2);
  EXPECT_TRUE(sup->AuthRequired());
  EXPECT_EQ(Status(*sup, m2)->State, "auth_required");
  EXPECT_EQ(notifier_->AuthRequiredCalls(), 2);
  sup->Stop();
}

TEST_F(FaultsTest, ASignInNeededMidBatchSendsTheRestOfTheBatchBackToTheQueue) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const std::string& rel : files) WriteSource(id, rel, rel);
  // Every upload is held, then refused, so that the workers hold their
  // batches while the first refusal arrives.
  AddFault({{"method", "POST"},
            {"path_prefix", kUploads},
            {"status", 403},
            {"code", "ERR_DEVICE_REVOKED"},
            {"message", "device has been revoked"},
            {"delay_ms", 500}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  // More jobs were leased than the two uploads running...
  ASSERT_TRUE(WaitFor([&] { return JobsInState(id, files, "uploading") > 2; }));
  // ...and once a refusal has set the flag, no job is left leased and no
  // further upload was tried.
  ASSERT_TRUE(WaitFor([&] {
    return sup->AuthRequired() &&
           JobsInState(id, files, "queued") == static_cast<int>(files.size());
  }));
  EXPECT_LE(UploadRequests(), 2);
  for (const std::string& rel : files) {
    auto job = JobOf(id, rel);
    EXPECT_EQ(job->AttemptCount, 0) << rel;
    EXPECT_EQ(JobColumn(job->IdempotencyKey, "lease_owner"), "") << rel;
  }
  sup->Stop();
}

TEST_F(FaultsTest, ServerSideEndsOfAMappingEndItsRuntime) {
  struct Case {
    const char* name;
    std::string admin_method;
    std::string admin_path;  // %d: mapping id
    const char* state;
    const char* detail;
    bool enabled_after;
  };
  const Case cases[] = {
      {"deleted", "DELETE", "/_dev/mappings/%d", "error", "mapping deleted on server", true},
      {"disabled", "POST", "/_dev/mappings/%d/disable", "disabled", "disabled on server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = AddMapping(c.name, 0);
    auto sup = MakeSupervisor();
    ASSERT_TRUE(sup->Start(base::Context::Background()));
    WaitQuiet(*sup, id);
    std::string path = c.admin_path;
    path.replace(path.find("%d"), 2, std::to_string(id));
    Admin(c.admin_method, path);

    std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
    sup->ScanNow(id);
    ASSERT_TRUE(WaitFor([&] { return rt->finished(); }));
    EXPECT_EQ(Status(*sup, id)->State, c.state);
    EXPECT_EQ(Status(*sup, id)->Detail, c.detail);
    EXPECT_EQ(mappings_->Get(id)->Enabled, c.enabled_after);

    // A reconciliation starts a new runtime only for the one still enabled
    // locally, which ends the same way at its first poll.
    ASSERT_TRUE(sup->Refresh());
    std::shared_ptr<mappingRuntime> next = sup->runtimeForTest(id);
    if (c.enabled_after) {
      ASSERT_TRUE(next);
      EXPECT_NE(next, rt);
      ASSERT_TRUE(WaitFor([&] { return next->finished(); }));
      EXPECT_EQ(Status(*sup, id)->Detail, c.detail);
    } else {
      EXPECT_FALSE(next);
      EXPECT_EQ(Status(*sup, id)->State, "disabled");
      EXPECT_EQ(Status(*sup, id)->Detail, "disabled on server");
    }
    sup->Stop();
  }
}

TEST_F(FaultsTest, DestinationGoneOnUploadEndsTheRuntimeAtTheNextPoll) {
  const int64_t id = AddMapping("docs", 0);
  WriteSource(id, "a.txt", "alpha");
  AddFault({{"method", "POST"},
            {"path_prefix", kUploads},
            {"status", 404},
            {"code", "ERR_DIRECTORY_NOT_FOUND"},
            {"message", "folder gone"},
            {"count", 1}});
  // One worker: a second one could claim the requeued job in the moment
  // before the first has raised the runtime's flag, and (the fault spent)
  // upload it; harmless, but then there is no job left to keep.
  auto sup = MakeSupervisor(/*workers=*/1);
  std::shared_ptr<mappingRuntime> rt;
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  rt = sup->runtimeForTest(id);
  ASSERT_TRUE(WaitFor([&] { return rt->finished(); }));
  EXPECT_TRUE(rt->targetGoneForTest());
  EXPECT_EQ(Status(*sup, id)->State, "error");
  EXPECT_EQ(Status(*sup, id)->Detail, "remote destination unavailable");
  auto job = JobOf(id, "a.txt");
  EXPECT_EQ(job->State, "queued");  // kept for when the mapping runs again
  EXPECT_EQ(job->AttemptCount, 0);
  sup->Stop();
}

TEST_F(FaultsTest, UnreachableServerPutsTheMappingOfflineWhileScansGoOn) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  WriteSource(id, "a.txt", "made while offline");
  int64_t fault = AddFault({{"method", "GET"}, {"path_prefix", kMappings}, {"action", "drop"}});
  auto sup = MakeSupervisor();
  ASSERT_TRUE(sup->Start(base::Context::Background()));
  WaitQuiet(*sup, id);

  // The file was scanned, hashed and queued, but no upload was tried.
  std::shared_ptr<mappingRuntime> rt = sup->runtimeForTest(id);
  EXPECT_TRUE(rt->offlineForTest());
  EXPECT_EQ(Row(id, "a.txt")->Status, "queued");
  EXPECT_EQ(JobOf(id, "a.txt")->State, "queued");
  std::optional<MappingStatus> st = Status(*sup, id);
  EXPECT_EQ(st->State, "offline");
  EXPECT_NE(st->Detail, "");
  EXPECT_EQ(st->PendingFiles, 1);
  clock_.Advance(2s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->State().counters.requests["POST /api/v1/sync/uploads"], 0);

  Admin("DELETE", "/_dev/faults/" + std::to_string(fault));
  ScanAndWait(*sup, id);
  EXPECT_FALSE(rt->offlineForTest());
  // Idle workers look again when their 2-second wait ends. The clock moves
  // on until they have: a worker that a loaded machine let run late starts
  // its wait from a later time than the one the test saw.
  ASSERT_TRUE(WaitFor([&] {
    clock_.Advance(1s);
    return AllStatus(id, {"a.txt"}, "synced");
  }));
  ASSERT_TRUE(WaitFor([&] { return Idle(*sup, id); }));
  sup->Stop();
}

}  // namespace
}  // namespace tarvel::syncengine::testing
