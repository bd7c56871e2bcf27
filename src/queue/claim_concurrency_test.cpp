#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "queue/repository.h"
#include "queue/test_fixture.h"

namespace tarvel::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;

constexpr int kJobs = 2000;
constexpr int kOtherMappingJobs = 100;
constexpr int kThreads = 4;

class ClaimConcurrencyTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < kJobs; ++i) Add(1, "m1-" + std::to_string(i));
    for (int i = 0; i < kOtherMappingJobs; ++i) Add(2, "m2-" + std::to_string(i));
  }

  // Every worker claims batches until nothing is left, completing every
  // second job so that writes of other kinds interleave with the claims.
  // Returns the ids each worker got.
  std::vector<std::vector<std::string>> ClaimAll(const std::vector<Repository*>& repos) {
    std::vector<std::vector<std::string>> claimed(repos.size());
    std::atomic<int> errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < repos.size(); ++w) {
      workers.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        std::string owner = "worker-" + std::to_string(w);
        for (;;) {
          // Batches of up to three, a fair part among the workers.
          auto jobs = repos[w]->ClaimBatch(
              1, owner, 600s, clock_.Now(),
              {.max_jobs = 3, .max_bytes = 1 << 20, .sharers = static_cast<int>(repos.size())});
          if (!jobs) {
            ADD_FAILURE() << jobs.error().Message();
            if (++errors > 10) return;
            continue;
          }
          if (jobs->empty()) return;
          for (const Job& job : *jobs) {
            claimed[w].push_back(job.ID);
            // A moment of "upload" outside the database, as a real worker
            // has; without it one connection can starve the others' busy
            // handlers.
            std::this_thread::sleep_for(200us);
            if (claimed[w].size() % 2 == 0 && !repos[w]->Complete(job.ID, clock_.Now())) {
              ++errors;
            }
          }
        }
      });
    }
    go = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(errors.load(), 0);
    return claimed;
  }

  void ExpectEachJobClaimedOnce(const std::vector<std::vector<std::string>>& claimed) {
    std::map<std::string, int> times;
    size_t total = 0;
    int busy_workers = 0;
    for (size_t w = 0; w < claimed.size(); ++w) {
      total += claimed[w].size();
      if (!claimed[w].empty()) ++busy_workers;
      for (const std::string& id : claimed[w]) {
        ++times[id];
        // The row names the worker that got it.
        auto row = RowOf(id);
        EXPECT_EQ(row["mapping_id"], "1");
        if (row["state"] == "uploading") {
          EXPECT_EQ(row["lease_owner"], "worker-" + std::to_string(w));
        } else {
          EXPECT_EQ(row["state"], "completed");
        }
      }
    }
    EXPECT_EQ(total, static_cast<size_t>(kJobs));
    EXPECT_EQ(times.size(), static_cast<size_t>(kJobs));
    for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id << " was claimed " << n << " times";
    // More than one worker took part, or the test showed nothing.
    EXPECT_GT(busy_workers, 1);
    // Nothing of mapping 2 was touched.
    EXPECT_EQ(*repo_->CountActive(2), kOtherMappingJobs);
    EXPECT_EQ(*repo_->CountActive(1), kJobs - static_cast<int64_t>(CompletedCount()));
  }

  int64_t CompletedCount() {
    storage::Connection conn = db_->Acquire();
    auto stmt = *conn.Prepare("SELECT count(*) FROM sync_jobs WHERE state = 'completed'");
    EXPECT_TRUE(*stmt.Step());
    return stmt.ColumnInt64(0);
  }
};

TEST_F(ClaimConcurrencyTest, WorkersSharingTheConnectionNeverGetTheSameJob) {
  std::vector<Repository*> repos(kThreads, repo_.get());
  ExpectEachJobClaimedOnce(ClaimAll(repos));
}

// The claim is one statement, so it stays exclusive even when every worker
// has its own connection to the file and SQLite's locking decides the order.
TEST_F(ClaimConcurrencyTest, WorkersOnSeparateConnectionsNeverGetTheSameJob) {
  std::vector<std::shared_ptr<storage::Database>> dbs;
  std::vector<std::unique_ptr<Repository>> owned;
  std::vector<Repository*> repos;
  for (int i = 0; i < kThreads; ++i) {
    auto db = storage::Open(path());
    ASSERT_TRUE(db) << db.error().Message();
    dbs.push_back(*db);
    owned.push_back(std::make_unique<Repository>(*db, clock_));
    repos.push_back(owned.back().get());
  }
  ExpectEachJobClaimedOnce(ClaimAll(repos));
}

}  // namespace
}  // namespace tarvel::queue
