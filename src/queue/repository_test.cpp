/*
 * Tests Repository against a database prepared by the QueueTest fixture, whose clock moves only
 * when a test advances or sets it. Most tests build jobs with NewJob or Add and drive them through
 * the repository's operations. They then compare raw column text read back with RowOf, so they
 * check both what is returned and what was written. Table-driven cases clear sync_jobs with Exec
 * before each case, so one case's rows cannot change another's claim.
 */
#include "queue/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/ulid.h"
#include "queue/test_fixture.h"

namespace tarvel::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;
using testing::T;

// Ten minutes, so a lease ends 600 s after its claim time, as the expected expiry texts show.
constexpr base::Duration kLease = 600s;

// Covers all five states: only completed and failed count as terminal.
TEST(JobTest, IsTerminal) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kStateQueued, false},   {kStateUploading, false}, {kStateRetryWait, false},
      {kStateCompleted, true}, {kStateFailed, true},
  };
  for (const auto& [state, terminal] : cases) {
    Job job;
    job.State = state;
    EXPECT_EQ(job.IsTerminal(), terminal) << state;
  }
}

// Enqueue must overwrite the caller's state and attempt count and fill every column, leaving NULL
// in the ones only claims and outcomes set.
TEST_F(QueueTest, EnqueueAssignsAnIdAndStoresAQueuedJob) {
  Job job = NewJob(1, "key-1");
  job.State = "failed";  // whatever the caller left, the job starts queued
  job.AttemptCount = 5;
  ASSERT_TRUE(repo_->Enqueue(job));

  EXPECT_TRUE(base::IsUlid(job.ID)) << job.ID;
  // The id's time part is the clock's millisecond.
  base::UlidGenerator reference;
  // A ULID's first ten characters carry its time, so a reference id drawn at the same clock
  // reading must share them.
  EXPECT_EQ(job.ID.substr(0, 10), reference.Next(clock_.Now()).substr(0, 10));
  EXPECT_EQ(job.State, "queued");
  EXPECT_EQ(job.AttemptCount, 0);

  auto row = RowOf(job.ID);
  // Values other than id and state come from NewJob. created_at and updated_at are the fixture
  // clock's reading at enqueue.
  std::map<std::string, std::string> want = {
      {"id", job.ID},
      {"mapping_id", "1"},
      {"sync_file_id", std::to_string(job.SyncFileID)},
      {"relative_path", "Docs/key-1.txt"},
      {"operation", "upload"},
      {"state", "queued"},
      {"idempotency_key", "key-1"},
      {"expected_size", "1234"},
      {"expected_sha256", std::string(64, 'e')},
      {"attempt_count", "0"},
      {"next_retry_at", "NULL"},
      {"lease_owner", "NULL"},
      {"lease_expires_at", "NULL"},
      {"last_error_code", "NULL"},
      {"last_error_message", "NULL"},
      {"created_at", "2025-01-31T08:05:09.120000000Z"},
      {"updated_at", "2025-01-31T08:05:09.120000000Z"},
      {"completed_at", "NULL"},
  };
  EXPECT_EQ(row, want);
}

// A preset id must survive Enqueue untouched. Ids drawn while the clock stands still must still
// increase, which the claim's tie-break by id relies on.
TEST_F(QueueTest, EnqueueKeepsAPresetIdAndIdsIncreaseWithinOneMillisecond) {
  Job preset = NewJob(1, "preset");
  preset.ID = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  ASSERT_TRUE(repo_->Enqueue(preset));
  EXPECT_EQ(preset.ID, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(RowOf(preset.ID)["idempotency_key"], "preset");

  std::string previous;
  for (int i = 0; i < 20; ++i) {
    Job job = Add(1, "k" + std::to_string(i));
    // Compares as text; the empty string before the first round is below any id.
    EXPECT_GT(job.ID, previous);
    previous = job.ID;
  }
}

// Claiming the first job changes its row, so the equality at the end proves the refused insert
// neither overwrote nor reset it.
TEST_F(QueueTest, DuplicateKeyIsJobAlreadyExistsAndLeavesTheFirstJob) {
  Job first = Add(1, "same");
  clock_.Advance(5s);
  ASSERT_TRUE(repo_->Claim(1, "w1", kLease, clock_.Now())->has_value());
  auto before = RowOf(first.ID);

  clock_.Advance(5s);
  Job second = NewJob(1, "same");
  // Enqueue gives `second` an id before the insert fails, so RowOf on that id must find nothing.
  auto status = repo_->Enqueue(second);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), kErrJobAlreadyExists));
  EXPECT_EQ(status.error().Message(), "queue: job already exists");
  EXPECT_EQ(RowOf(first.ID), before);
  EXPECT_TRUE(RowOf(second.ID).empty());
}

// Four jobs: a fresh key, a key already stored, a manifest row that does not exist, and a job of
// another mapping. Only the two constraint refusals fail, and the batch goes on past them.
TEST_F(QueueTest, EnqueueBatchStoresEveryJobItCanAndNamesEachRefusal) {
  Job existing = Add(1, "taken");
  clock_.Advance(5s);
  Job gone_row = NewJob(1, "orphan");
  gone_row.SyncFileID = 999999;
  std::vector<Job> jobs = {NewJob(1, "first"), NewJob(1, "taken"), gone_row, NewJob(2, "last")};
  std::vector<base::Status> results = repo_->EnqueueBatch(jobs);

  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]) << results[0].error().Message();
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(base::Is(results[1].error(), kErrJobAlreadyExists));
  ASSERT_FALSE(results[2]);
  // A foreign key failure has primary code SQLITE_CONSTRAINT, so EnqueueBatch reports it for that
  // job instead of rolling back.
  EXPECT_EQ(results[2].error().Message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(results[3]) << results[3].error().Message();

  for (size_t i : {0u, 3u}) {
    auto row = RowOf(jobs[i].ID);
    EXPECT_EQ(row["state"], kStateQueued);
    EXPECT_EQ(row["idempotency_key"], jobs[i].IdempotencyKey);
    // Both stored jobs carry the batch's single timestamp, the clock reading 5 s after `existing`.
    EXPECT_EQ(row["created_at"], base::FormatFixedUTC(clock_.Now()));
  }
  // Ids follow the batch's order, so claims do too.
  EXPECT_LT(jobs[0].ID, jobs[3].ID);
  EXPECT_EQ(repo_->GetByIdempotencyKey("taken")->value().ID, existing.ID);
  EXPECT_EQ(repo_->GetByIdempotencyKey("orphan")->has_value(), false);
  // `existing` was created 5 s before the batch, so it is claimed first, then jobs[0], the only
  // mapping-1 job the batch stored.
  EXPECT_EQ(repo_->Claim(1, "w", kLease, clock_.Now() + 1s)->value().ID, existing.ID);
  EXPECT_EQ(repo_->Claim(1, "w", kLease, clock_.Now() + 1s)->value().ID, jobs[0].ID);
}

// Insert errors other than a duplicate key must not be translated: the message and extended code
// stay the database's own.
TEST_F(QueueTest, OtherInsertErrorsAreTheDatabaseError) {
  struct Case {
    std::string name;
    std::function<Job()> make;
    std::string message;
    int extended_code;
  };
  Add(1, "taken");
  // Reading the stored id back lets the first case build a duplicate of the id under a fresh key.
  std::string taken_id = repo_->GetByIdempotencyKey("taken")->value().ID;
  const std::vector<Case> cases = {
      {"duplicate id",
       [&] {
         Job j = NewJob(1, "fresh");
         j.ID = taken_id;
         return j;
       },
       "UNIQUE constraint failed: sync_jobs.id", 1555},
      {"unknown manifest row",
       [&] {
         Job j = NewJob(1, "orphan");
         j.SyncFileID = 999999;
         return j;
       },
       "FOREIGN KEY constraint failed", 787},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = c.make();
    auto status = repo_->Enqueue(job);
    ASSERT_FALSE(status);
    EXPECT_FALSE(base::Is(status.error(), kErrJobAlreadyExists));
    EXPECT_EQ(status.error().Message(), c.message);
    const auto* code = base::As<storage::SqliteError>(status.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->extended_code, c.extended_code);
  }
}

// Two mapping-1 jobs 2 ms apart, with a mapping-2 job between them. Claims must stay within the
// mapping and go oldest first until nothing is ready.
TEST_F(QueueTest, ClaimLeasesTheOldestReadyJobOfTheMapping) {
  EXPECT_FALSE(repo_->Claim(1, "w1", kLease, clock_.Now())->has_value());

  Job older = Add(1, "older");
  clock_.Advance(1ms);
  Add(2, "other-mapping");
  clock_.Advance(1ms);
  Job newer = Add(1, "newer");

  // After the adds, the clock is 2 ms past its start, so now is 3.002 s past it. The lease expiry
  // below is that plus 600 s, and created_at stays at the start.
  base::TimePoint now = clock_.Now() + 3s;
  auto first = repo_->Claim(1, "w1", kLease, now);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  Job want = older;
  want.State = "uploading";
  // The returned job equals the enqueued one except for its state, so Claim must read back every
  // field.
  EXPECT_EQ(**first, want);

  auto row = RowOf(older.ID);
  EXPECT_EQ(row["state"], "uploading");
  EXPECT_EQ(row["lease_owner"], "w1");
  EXPECT_EQ(row["lease_expires_at"], "2025-01-31T08:15:12.122000000Z");
  EXPECT_EQ(row["updated_at"], "2025-01-31T08:05:12.122000000Z");
  EXPECT_EQ(row["created_at"], "2025-01-31T08:05:09.120000000Z");

  auto second = repo_->Claim(1, "w2", kLease, now);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->ID, newer.ID);
  EXPECT_EQ(RowOf(newer.ID)["lease_owner"], "w2");

  auto third = repo_->Claim(1, "w1", kLease, now);
  ASSERT_TRUE(third) << third.error().Message();
  // A claim with nothing ready reports nullopt, not an error.
  EXPECT_FALSE(third->has_value());
}

// Each case isolates one readiness rule for a single job, and all cases claim at the same fixed
// now.
TEST_F(QueueTest, ClaimReadyRules) {
  // Each case holds one job of mapping 1, put into a state, and claims at now.
  struct Case {
    std::string name;
    std::function<void(const Job&)> prepare;
    bool claimed;
  };
  base::TimePoint now = T("2025-02-01T00:00:00Z");
  const std::vector<Case> cases = {
      {"queued", [](const Job&) {}, true},
      {"retry_wait due one second later",
       [&](const Job& j) { ASSERT_TRUE(repo_->FailRetryable(j.ID, "c", "m", 1, now + 1s)); },
       false},
      {"retry_wait due one nanosecond later",
       [&](const Job& j) { ASSERT_TRUE(repo_->FailRetryable(j.ID, "c", "m", 1, now + 1ns)); },
       false},
      {"retry_wait due exactly now",
       [&](const Job& j) { ASSERT_TRUE(repo_->FailRetryable(j.ID, "c", "m", 1, now)); }, true},
      {"retry_wait due earlier",
       [&](const Job& j) { ASSERT_TRUE(repo_->FailRetryable(j.ID, "c", "m", 1, now - 1h)); }, true},
      {"uploading",
       [&](const Job&) { ASSERT_TRUE(repo_->Claim(1, "other", kLease, now - 1h)->has_value()); },
       false},
      {"uploading with an expired lease is left to RecoverExpiredLeases",
       [&](const Job&) { ASSERT_TRUE(repo_->Claim(1, "other", 1s, now - 1h)->has_value()); },
       false},
      {"completed", [&](const Job& j) { ASSERT_TRUE(repo_->Complete(j.ID, now)); }, false},
      {"failed", [&](const Job& j) { ASSERT_TRUE(repo_->FailPermanent(j.ID, "c", "m", now)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the table makes the single job the only candidate, so the outcome depends only on
    // the state the case prepared.
    Exec("DELETE FROM sync_jobs");
    Job job = Add(1, "only");
    c.prepare(job);
    // Read before the claim, so a claimed retry can be checked to keep its attempt count.
    int attempts = repo_->GetByIdempotencyKey("only")->value().AttemptCount;
    auto got = repo_->Claim(1, "me", kLease, now);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.claimed);
    if (c.claimed) {
      EXPECT_EQ((*got)->ID, job.ID);
      EXPECT_EQ((*got)->State, "uploading");
      EXPECT_EQ((*got)->AttemptCount, attempts);
      // Claim never fills LastErrorCode, even for a retry that has one stored.
      EXPECT_EQ((*got)->LastErrorCode, "");
      EXPECT_EQ(RowOf(job.ID)["lease_owner"], "me");
    }
  }
}

// The retried job is 1 s older, so it goes first although it was failed later, and it keeps its
// two attempts.
TEST_F(QueueTest, ClaimOrdersReadyRetriesAndQueuedJobsByCreation) {
  Job retried = Add(1, "retried");
  clock_.Advance(1s);
  Job queued = Add(1, "queued");
  base::TimePoint now = clock_.Now() + 1h;
  ASSERT_TRUE(repo_->FailRetryable(retried.ID, "c", "m", 2, now - 1s));

  auto first = repo_->Claim(1, "w", kLease, now);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->ID, retried.ID);
  EXPECT_EQ((*first)->AttemptCount, 2);
  auto second = repo_->Claim(1, "w", kLease, now);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->ID, queued.ID);
}

// Five jobs enqueued without moving the clock share created_at, so only id order decides.
TEST_F(QueueTest, ClaimWithEqualCreationTimesFollowsEnqueueOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Add(1, "k" + std::to_string(i)).ID);
  for (const std::string& id : ids) {
    auto got = repo_->Claim(1, "w", kLease, clock_.Now());
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->ID, id);
  }
}

// Sizes are per job in enqueue order, and limits are {max_jobs, max_bytes, sharers}. Worked cases:
// 20 ready with 8 jobs and 2 sharers reads 16 and takes 8; 5 ready with 2 sharers takes ceil(5 /
// 2) = 3; sizes of 400 under a 1000-byte limit take three, since the sum before the fourth is
// 1200.
TEST_F(QueueTest, ClaimBatchTakesItsPartOfTheOldestReadyJobs) {
  // Each case enqueues jobs of mapping 1 with the given sizes, in order (the
  // first is the oldest), and claims one batch.
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    Repository::ClaimLimits limits;
    std::vector<int> want;  // indexes into sizes, oldest first
  };
  const std::vector<Case> cases = {
      {"nothing ready", {}, {8, 1 << 20, 2}, {}},
      {"a long backlog: max_jobs",
       std::vector<int64_t>(20, 10),
       {8, 1 << 20, 2},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"two ready, two sharers: one each", {10, 10}, {8, 1 << 20, 2}, {0}},
      {"five ready, two sharers: three", {10, 10, 10, 10, 10}, {8, 1 << 20, 2}, {0, 1, 2}},
      {"one sharer takes all it may", {10, 10, 10}, {8, 1 << 20, 1}, {0, 1, 2}},
      {"bytes before a job under the limit", {400, 400, 400, 400}, {8, 1000, 1}, {0, 1, 2}},
      {"a first job over the limit alone", {5000, 10, 10}, {8, 1000, 1}, {0}},
      {"a large job last in its batch", {10, 10, 5000, 10}, {8, 1000, 1}, {0, 1, 2}},
      {"Claim's limits: one job", {10, 10}, {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sync_jobs");
    std::vector<Job> jobs;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Job job = NewJob(1, c.name + std::to_string(i));
      job.ExpectedSize = c.sizes[i];
      ASSERT_TRUE(repo_->Enqueue(job));
      jobs.push_back(job);
    }
    // A ready job of another mapping must never enter mapping 1's batch.
    Add(2, c.name + "other mapping");
    auto got = repo_->ClaimBatch(1, "w", kLease, clock_.Now(), c.limits);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> got_ids, want_ids;
    for (const Job& job : *got) {
      got_ids.push_back(job.ID);
      EXPECT_EQ(job.State, "uploading");
      EXPECT_EQ(RowOf(job.ID)["lease_owner"], "w");
    }
    for (int i : c.want) want_ids.push_back(jobs[i].ID);
    EXPECT_EQ(got_ids, want_ids);
    // Every case wants a prefix of the jobs, so the rest must still be queued and unleased.
    for (size_t i = c.want.size(); i < jobs.size(); ++i) {
      EXPECT_EQ(RowOf(jobs[i].ID)["state"], "queued") << i;
    }
  }
}

// Six jobs 1 s apart. Jobs 1 and 3 wait for retries due before now and job 5 for one due after it,
// so the batch must be jobs 0 to 4 in creation order across both states.
TEST_F(QueueTest, ClaimBatchMergesDueRetriesAndQueuedJobsByCreation) {
  base::TimePoint now = clock_.Now() + 1h;
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    Job job = Add(1, "k" + std::to_string(i));
    clock_.Advance(1s);
    // Odd jobs wait for a retry: due ones join the batch in creation order,
    // the one not yet due stays out.
    if (i % 2 == 1) {
      ASSERT_TRUE(repo_->FailRetryable(job.ID, "c", "m", 1, i == 5 ? now + 1s : now - 1s));
    }
    if (i != 5) want.push_back(job.ID);
  }
  // max_jobs 8 and sharers 1 put no count limit on the five ready jobs.
  auto got = repo_->ClaimBatch(1, "w", kLease, now, {8, 1 << 20, 1});
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> got_ids;
  for (const Job& job : *got) got_ids.push_back(job.ID);
  EXPECT_EQ(got_ids, want);
}

// Each operation is applied to a leased job with three earlier attempts. The expected row is the
// row before plus exactly the listed changes, and a sibling job must stay as it was.
TEST_F(QueueTest, OutcomeOperationsSetTheirColumns) {
  struct Case {
    std::string name;
    std::function<base::Status(const std::string&)> op;
    std::map<std::string, std::string> changes;
  };
  // The job is leased at 08:05:09.12 and has failed three times before; the
  // clock reads 08:06:00 when the operation runs.
  const std::vector<Case> cases = {
      {"Complete",
       [&](const std::string& id) { return repo_->Complete(id, T("2025-01-31T09:00:00Z")); },
       {{"state", "completed"},
        {"completed_at", "2025-01-31T09:00:00.000000000Z"},
        {"updated_at", "2025-01-31T09:00:00.000000000Z"},
        {"lease_owner", "NULL"},
        {"lease_expires_at", "NULL"}}},
      {"FailRetryable",
       [&](const std::string& id) {
         return repo_->FailRetryable(id, "server_error", "HTTP 503", 4,
                                     T("2025-01-31T10:00:00.5Z"));
       },
       {{"state", "retry_wait"},
        {"attempt_count", "4"},
        {"next_retry_at", "2025-01-31T10:00:00.500000000Z"},
        {"last_error_code", "server_error"},
        {"last_error_message", "HTTP 503"},
        {"updated_at", "2025-01-31T08:06:00.000000000Z"},
        {"lease_owner", "NULL"},
        {"lease_expires_at", "NULL"}}},
      {"FailPermanent",
       [&](const std::string& id) {
         return repo_->FailPermanent(id, "rejected", "too large", T("2025-01-31T09:30:00Z"));
       },
       {{"state", "failed"},
        {"last_error_code", "rejected"},
        {"last_error_message", "too large"},
        {"completed_at", "2025-01-31T09:30:00.000000000Z"},
        {"updated_at", "2025-01-31T09:30:00.000000000Z"},
        {"lease_owner", "NULL"},
        {"lease_expires_at", "NULL"}}},
      {"Requeue keeps attempts, retry time and last error",
       [&](const std::string& id) { return repo_->Requeue(id); },
       {{"state", "queued"},
        {"updated_at", "2025-01-31T08:06:00.000000000Z"},
        {"lease_owner", "NULL"},
        {"lease_expires_at", "NULL"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sync_jobs");
    clock_.Set(T("2025-01-31T08:05:09.12Z"));
    Job job = Add(1, "target");
    Job other = Add(1, "other");
    // Making the target a retry due at the current reading lets the next claim pick it. Both jobs
    // share created_at, and the target's id is the smaller, so it is claimed with attempt_count 3.
    ASSERT_TRUE(repo_->FailRetryable(job.ID, "timeout", "slow", 3, T("2025-01-31T08:05:09.12Z")));
    ASSERT_TRUE(repo_->Claim(1, "w1", kLease, clock_.Now())->has_value());
    auto before = RowOf(job.ID);
    ASSERT_EQ(before["state"], "uploading");
    ASSERT_EQ(before["attempt_count"], "3");
    auto other_before = RowOf(other.ID);

    // Moving the clock separates operations that stamp updated_at from the clock (FailRetryable,
    // Requeue) from those that take their argument (Complete, FailPermanent).
    clock_.Set(T("2025-01-31T08:06:00Z"));
    ASSERT_TRUE(c.op(job.ID));
    auto want = before;
    for (const auto& [column, value] : c.changes) want[column] = value;
    EXPECT_EQ(RowOf(job.ID), want);
    EXPECT_EQ(RowOf(other.ID), other_before);

    // An unknown id is no error and changes nothing.
    ASSERT_TRUE(c.op("01J00000000000000000000000"));
    EXPECT_EQ(RowOf(job.ID), want);
    EXPECT_EQ(RowOf(other.ID), other_before);
  }
}

// Deleting the same id twice is no error, and the freed idempotency key can be enqueued again.
TEST_F(QueueTest, DeleteRemovesOneJobAndUnknownIdsAreNoError) {
  Job a = Add(1, "a");
  Job b = Add(1, "b");
  ASSERT_TRUE(repo_->Delete(a.ID));
  EXPECT_TRUE(RowOf(a.ID).empty());
  EXPECT_FALSE(RowOf(b.ID).empty());
  EXPECT_TRUE(repo_->Delete(a.ID));
  // The key is free again.
  Job again = NewJob(1, "a");
  EXPECT_TRUE(repo_->Enqueue(again));
}

// Three leases with different ends, plus a retry_wait job and a completed one. Recovery must move
// only uploading jobs whose lease ended strictly before the given time.
TEST_F(QueueTest, RecoverExpiredLeasesReturnsOnlyLeasesThatEnded) {
  base::TimePoint t0 = T("2025-01-31T08:00:00Z");
  Job expiring = Add(1, "expiring");
  Job later = Add(1, "later");
  Job waiting = Add(1, "waiting");
  Job done = Add(2, "done");
  ASSERT_TRUE(repo_->Claim(1, "w1", kLease, t0)->has_value());       // expiring: t0+600s
  ASSERT_TRUE(repo_->Claim(1, "w2", kLease, t0 + 1s)->has_value());  // later: t0+601s
  // `waiting` is in retry_wait, not uploading, so no lease recovery may touch it.
  ASSERT_TRUE(repo_->FailRetryable(waiting.ID, "c", "m", 1, t0));
  ASSERT_TRUE(repo_->Claim(2, "w3", kLease, t0)->has_value());
  ASSERT_TRUE(repo_->Complete(done.ID, t0));
  base::TimePoint expiry = t0 + kLease;

  // At exactly t0 + 600 s the first lease has not ended, because the comparison is strict.
  auto none = repo_->RecoverExpiredLeases(expiry);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(RowOf(expiring.ID)["state"], "uploading");

  // One nanosecond later it has, and updated_at records that time to the nanosecond.
  auto one = repo_->RecoverExpiredLeases(expiry + 1ns);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  auto row = RowOf(expiring.ID);
  EXPECT_EQ(row["state"], "queued");
  EXPECT_EQ(row["lease_owner"], "NULL");
  EXPECT_EQ(row["lease_expires_at"], "NULL");
  EXPECT_EQ(row["updated_at"], "2025-01-31T08:10:00.000000001Z");
  EXPECT_EQ(RowOf(later.ID)["state"], "uploading");
  EXPECT_EQ(RowOf(waiting.ID)["state"], "retry_wait");
  EXPECT_EQ(RowOf(done.ID)["state"], "completed");

  // An hour later, the second lease, ending at t0 + 601 s, has ended too. The first job is already
  // queued and is not counted again.
  auto rest = repo_->RecoverExpiredLeases(expiry + 1h);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1);
  EXPECT_EQ(RowOf(later.ID)["state"], "queued");
}

// Leases far ahead, long past, and a leased retry with attempts and an error all return to queued;
// nothing in any other state changes.
TEST_F(QueueTest, RecoverAllLeasesReturnsEveryLeasedJobAndTouchesNothingElse) {
  base::TimePoint t0 = T("2025-01-31T08:00:00Z");
  Job fresh = Add(1, "fresh");      // leased just now, lease far ahead
  Job retried = Add(1, "retried");  // a retry in progress, lease far ahead
  Job expired = Add(2, "expired");  // lease ran out long ago
  Job queued = Add(1, "queued");
  Job waiting = Add(2, "waiting");
  Job done = Add(2, "done");
  Job failed = Add(1, "failed");
  // Each claim takes the oldest ready job of its mapping at that moment, so the order of these
  // calls decides which job ends in which state; the trailing comments name it.
  ASSERT_TRUE(repo_->Claim(2, "m2-w0", kLease, t0 - 2h)->has_value());  // expired
  ASSERT_TRUE(repo_->Claim(1, "m1-w0", 24h, t0)->has_value());          // fresh
  ASSERT_TRUE(repo_->FailRetryable(retried.ID, "E_NET", "reset", 3, t0 - 1s));
  ASSERT_TRUE(repo_->Claim(1, "m1-w1", 24h, t0)->has_value());  // retried
  ASSERT_TRUE(repo_->FailRetryable(waiting.ID, "c", "m", 1, t0 + 1h));
  ASSERT_TRUE(repo_->Claim(2, "m2-w1", kLease, t0)->has_value());  // done
  ASSERT_TRUE(repo_->Complete(done.ID, t0));
  ASSERT_TRUE(repo_->Claim(1, "m1-w0", kLease, t0)->has_value());  // queued
  ASSERT_TRUE(repo_->Requeue(queued.ID));
  ASSERT_TRUE(repo_->FailPermanent(failed.ID, "c", "m", t0));

  const std::vector<Job> all = {fresh, retried, expired, queued, waiting, done, failed};
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const Job& j : all) before[j.ID] = RowOf(j.ID);
  ASSERT_EQ(before[fresh.ID]["state"], "uploading");
  ASSERT_EQ(before[retried.ID]["state"], "uploading");
  ASSERT_EQ(before[expired.ID]["state"], "uploading");

  clock_.Set(T("2025-01-31T08:00:05Z"));
  auto recovered = repo_->RecoverAllLeases();
  ASSERT_TRUE(recovered) << recovered.error().Message();
  // fresh, retried and expired were uploading; the other four are left alone.
  EXPECT_EQ(*recovered, 3);

  for (const Job& j : all) {
    SCOPED_TRACE(j.IdempotencyKey);
    std::map<std::string, std::string> want = before[j.ID];
    if (want["state"] == "uploading") {
      // Only the lease goes; attempts and the last error stay for the retry.
      want["state"] = "queued";
      want["lease_owner"] = "NULL";
      want["lease_expires_at"] = "NULL";
      want["updated_at"] = base::FormatFixedUTC(T("2025-01-31T08:00:05Z"));
    }
    EXPECT_EQ(RowOf(j.ID), want);
  }
  // The retry's attempt count and error code survive recovery for its next attempt.
  EXPECT_EQ(RowOf(retried.ID)["attempt_count"], "3");
  EXPECT_EQ(RowOf(retried.ID)["last_error_code"], "E_NET");

  // Nothing leased is left: a second call changes nothing.
  auto again = repo_->RecoverAllLeases();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// Mapping 1 ends with one uploading, one queued and one retry_wait job plus a completed and a
// failed one, so 3. Mapping 2 has one queued and one completed job, so 1, and the backlog over
// both is 4.
TEST_F(QueueTest, CountsIncludeOnlyActiveJobs) {
  EXPECT_EQ(*repo_->TotalBacklog(), 0);
  EXPECT_EQ(*repo_->CountActive(1), 0);

  base::TimePoint now = clock_.Now();
  Add(1, "queued");
  ASSERT_TRUE(repo_->Claim(1, "w", kLease, now)->has_value());  // uploading
  Add(1, "queued-2");
  Job retry = Add(1, "retry");
  ASSERT_TRUE(repo_->FailRetryable(retry.ID, "c", "m", 1, now + 1h));
  Job done = Add(1, "done");
  ASSERT_TRUE(repo_->Complete(done.ID, now));
  Job failed = Add(1, "failed");
  ASSERT_TRUE(repo_->FailPermanent(failed.ID, "c", "m", now));
  Add(2, "elsewhere");
  Job elsewhere_done = Add(2, "elsewhere-done");
  ASSERT_TRUE(repo_->Complete(elsewhere_done.ID, now));

  auto active = repo_->CountActive(1);
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(*active, 3);
  EXPECT_EQ(*repo_->CountActive(2), 1);
  // A mapping with no jobs counts zero rather than failing.
  EXPECT_EQ(*repo_->CountActive(3), 0);
  auto backlog = repo_->TotalBacklog();
  ASSERT_TRUE(backlog) << backlog.error().Message();
  EXPECT_EQ(*backlog, 4);
}

// Only the mapping's jobs waiting for a retry count, whatever their order of
// creation; the time comes back exactly as stored.
TEST_F(QueueTest, NextRetryAtIsTheEarliestRetryOfTheMapping) {
  const base::TimePoint now = clock_.Now();
  auto none = repo_->NextRetryAt(1);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, std::nullopt);

  Add(1, "queued");
  Job late = Add(1, "late");
  ASSERT_TRUE(repo_->FailRetryable(late.ID, "c", "m", 1, now + 2h));
  Job early = Add(1, "early");
  ASSERT_TRUE(repo_->FailRetryable(early.ID, "c", "m", 1, now + 10min + 123ns));
  // This job gets the earliest retry time and is then completed, so its time must not count.
  Job done = Add(1, "done");
  ASSERT_TRUE(repo_->FailRetryable(done.ID, "c", "m", 1, now + 1min));
  ASSERT_TRUE(repo_->Complete(done.ID, now));
  Job elsewhere = Add(2, "elsewhere");
  ASSERT_TRUE(repo_->FailRetryable(elsewhere.ID, "c", "m", 1, now + 1s));

  auto next = repo_->NextRetryAt(1);
  ASSERT_TRUE(next) << next.error().Message();
  // The extra 123 ns checks that the fixed-width text keeps nanoseconds through the round trip.
  EXPECT_EQ(*next, now + 10min + 123ns);
  EXPECT_EQ(*repo_->NextRetryAt(2), now + 1s);
  EXPECT_EQ(*repo_->NextRetryAt(3), std::nullopt);
}

// The struct must round-trip through the row. After a retryable and then a permanent failure, it
// shows the permanent code and the two attempts from the retry, since FailPermanent leaves
// attempt_count alone.
TEST_F(QueueTest, GetByIdempotencyKeyReadsEveryField) {
  auto none = repo_->GetByIdempotencyKey("nothing");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  Job job = Add(2, "k");
  auto fresh = repo_->GetByIdempotencyKey("k");
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_EQ(**fresh, job);  // LastErrorCode NULL reads as empty

  ASSERT_TRUE(repo_->FailRetryable(job.ID, "conflict", "busy", 2, clock_.Now()));
  ASSERT_TRUE(repo_->FailPermanent(job.ID, "too_large", "no", clock_.Now()));
  auto failed = repo_->GetByIdempotencyKey("k");
  ASSERT_TRUE(failed && failed->has_value());
  Job want = job;
  want.State = "failed";
  want.AttemptCount = 2;
  want.LastErrorCode = "too_large";
  EXPECT_EQ(**failed, want);
  EXPECT_TRUE((*failed)->IsTerminal());
}

// Deleting a manifest row or a mapping cascades to its jobs, and the backlog then counts only the
// mapping-2 job.
TEST_F(QueueTest, JobsGoWithTheirManifestRowAndMapping) {
  Job a = Add(1, "a");
  Job b = Add(1, "b");
  Job c = Add(2, "c");
  Exec("DELETE FROM sync_files WHERE id = " + std::to_string(a.SyncFileID));
  EXPECT_TRUE(RowOf(a.ID).empty());
  EXPECT_FALSE(RowOf(b.ID).empty());
  Exec("DELETE FROM sync_mappings WHERE id = 1");
  EXPECT_TRUE(RowOf(b.ID).empty());
  EXPECT_FALSE(RowOf(c.ID).empty());
  EXPECT_EQ(*repo_->TotalBacklog(), 1);
}

// One file failed twice, so its row must show the later failure's code and message. A waiting
// retry is listed with its path and next retry time, and a failed file with no job is listed with
// an empty reason.
TEST_F(QueueTest, ProblemsListFailedRowsWithTheirLatestReasonAndWaitingRetries) {
  // A file that failed with older content and then with its current one.
  Job old_content = Add(1, "old");
  Job failed = NewJob(1, "failed");
  // Sharing old_content's manifest row makes two failed jobs for one file, one minute apart by
  // updated_at.
  failed.SyncFileID = old_content.SyncFileID;
  ASSERT_TRUE(repo_->Enqueue(failed));
  ASSERT_TRUE(repo_->FailPermanent(old_content.ID, "ERR_INVALID_INPUT", "older",
                                   T("2025-01-31T08:00:00Z")));
  ASSERT_TRUE(repo_->FailPermanent(failed.ID, "ERR_FILE_TYPE_NOT_SUPPORTED",
                                   "upload: HTTP 415: type not accepted",
                                   T("2025-01-31T08:01:00Z")));
  Job retrying = Add(1, "retrying");
  ASSERT_TRUE(
      repo_->FailRetryable(retrying.ID, "", "upload: HTTP 503", 3, T("2025-01-31T09:00:00Z")));
  // By path, byte order. A failed row whose job record did not get written:
  // listed, reason unknown.
  const int64_t unexplained = AddFile(1);
  Add(1, "queued");
  Job other = Add(2, "other");
  ASSERT_TRUE(repo_->FailRetryable(other.ID, "", "elsewhere", 1, T("2025-01-31T09:00:00Z")));
  Exec("UPDATE sync_files SET status = 'failed' WHERE id IN (" + std::to_string(failed.SyncFileID) +
       ", " + std::to_string(unexplained) + ")");
  Exec("UPDATE sync_files SET relative_path = 'a/failed.txt' WHERE id = " +
       std::to_string(failed.SyncFileID));
  Exec("UPDATE sync_files SET relative_path = 'z.txt' WHERE id = " + std::to_string(unexplained));

  auto problems = repo_->Problems(1);
  ASSERT_TRUE(problems) << problems.error().Message();
  // Byte order puts upper-case "Docs/" before "a/" and "z.txt". The retry's At is the clock
  // reading, because FailRetryable stamps updated_at from the clock.
  std::vector<Problem> want = {
      {.SyncFileID = retrying.SyncFileID,
       .RelativePath = "Docs/retrying.txt",
       .State = kStateRetryWait,
       .ErrorMessage = "upload: HTTP 503",
       .At = clock_.Now(),
       .AttemptCount = 3,
       .NextRetryAt = T("2025-01-31T09:00:00Z")},
      {.SyncFileID = failed.SyncFileID,
       .RelativePath = "a/failed.txt",
       .State = kStateFailed,
       .ErrorCode = "ERR_FILE_TYPE_NOT_SUPPORTED",
       .ErrorMessage = "upload: HTTP 415: type not accepted",
       .At = T("2025-01-31T08:01:00Z")},
      {.SyncFileID = unexplained, .RelativePath = "z.txt", .State = kStateFailed},
  };
  EXPECT_EQ(*problems, want);

  // A mapping with no rows gives an empty list, not an error.
  auto none = repo_->Problems(7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Jobs in every state across two mappings. Only failed and retry_wait jobs of mapping 1 may go,
// first those of one file, then the rest.
TEST_F(QueueTest, DropForRetryDeletesOnlyFailedAndWaitingJobsOfTheMappingOrFile) {
  Job failed = Add(1, "failed");
  ASSERT_TRUE(repo_->FailPermanent(failed.ID, "X", "x", clock_.Now()));
  Job retrying = Add(1, "retrying");
  ASSERT_TRUE(repo_->FailRetryable(retrying.ID, "", "y", 1, clock_.Now() + 1h));
  Job queued = Add(1, "queued");
  Job completed = Add(1, "completed");
  ASSERT_TRUE(repo_->Complete(completed.ID, clock_.Now()));
  Job other = Add(2, "other");
  ASSERT_TRUE(repo_->FailPermanent(other.ID, "X", "x", clock_.Now()));
  Job uploading = Add(1, "uploading");
  // Both queued jobs of mapping 1 are claimed here, while the retry is due only an hour later, so
  // they are uploading when the drops run.
  auto claimed =
      repo_->ClaimBatch(1, "w", kLease, clock_.Now(), {.max_jobs = 8, .max_bytes = 1 << 30});
  ASSERT_TRUE(claimed);

  // One file: only its job.
  auto one = repo_->DropForRetry(1, retrying.SyncFileID);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
  EXPECT_TRUE(RowOf(retrying.ID).empty());
  EXPECT_FALSE(RowOf(failed.ID).empty());

  // Only `failed` is left to drop in mapping 1; the failed job of mapping 2 stays.
  auto all = repo_->DropForRetry(1, std::nullopt);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, 1);
  EXPECT_TRUE(RowOf(failed.ID).empty());
  EXPECT_FALSE(RowOf(completed.ID).empty());
  EXPECT_FALSE(RowOf(other.ID).empty());
  EXPECT_EQ(RowOf(queued.ID)["state"], "uploading");  // claimed above, still leased
  EXPECT_EQ(RowOf(uploading.ID)["state"], "uploading");
}

}  // namespace
}  // namespace tarvel::queue
