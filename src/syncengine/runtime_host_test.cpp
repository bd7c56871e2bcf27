// A mapping runtime run by a host that is not the supervisor: what it asks
// of the engine goes through runtimeHost alone.
#include "syncengine/runtime_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/path_key.h"
#include "syncengine/runtime.h"
#include "syncengine/test_fixture.h"
#include "uploader/backoff.h"
#include "uploader/checksum.h"
#include "uploader/uploader.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

// The fixture's dependencies, an uploader of its own, fixed counts, and a
// record of the auth flag and of the uploads the runtime reports.
class RecordingHost : public runtimeHost {
 public:
  RecordingHost(Deps deps, std::pair<int64_t, int64_t> counts)
      : deps_(std::move(deps)),
        up_(*deps_.API, *deps_.Jobs, *deps_.Manifest, *deps_.Clock, uploader::ProcessJitter(),
            deps_.PathKey),
        counts_(counts) {}

  const Deps& deps() const override { return deps_; }
  uploader::Uploader& up() override { return up_; }
  base::Clock& clock() const override { return *deps_.Clock; }
  bool AuthRequired() const override { return auth_.load(); }
  void setAuthRequired() override {
    auth_ = true;
    ++auth_raised_;
  }
  void clearAuthRequired() override { auth_ = false; }
  void disabledOnServer() override {}
  std::pair<int64_t, int64_t> counts(int64_t) const override { return counts_; }
  void uploadStarted(base::TimePoint claimed_at) override {
    std::lock_guard lock(mu_);
    in_flight_.insert(claimed_at);
    ++started_;
  }
  void uploadFinished(base::TimePoint claimed_at) override {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(claimed_at);
    ASSERT_NE(it, in_flight_.end()) << "an upload finished that never started";
    in_flight_.erase(it);
    ++finished_;
  }
  waitGroup& wg() override { return wg_; }

  int auth_raised() const { return auth_raised_.load(); }
  // (claims started, claims finished, still in flight)
  std::tuple<int, int, size_t> uploads() const {
    std::lock_guard lock(mu_);
    return {started_, finished_, in_flight_.size()};
  }

 private:
  const Deps deps_;
  uploader::Uploader up_;
  const std::pair<int64_t, int64_t> counts_;
  std::atomic<bool> auth_{false};
  std::atomic<int> auth_raised_{0};
  mutable std::mutex mu_;
  std::multiset<base::TimePoint> in_flight_;
  int started_ = 0;
  int finished_ = 0;
  waitGroup wg_;
};

class RuntimeHostTest : public EngineTest {};

TEST_F(RuntimeHostTest, RuntimeSyncsReportsAndEndsThroughItsHostAlone) {
  const int64_t id = AddMapping("docs", /*stable_seconds=*/0);
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}};
  std::vector<std::string> rels;
  for (const auto& [rel, content] : files) {
    WriteSource(id, rel, content);
    rels.push_back(rel);
  }
  RecordingHost host(EngineDeps(/*workers=*/2, /*queue_cap=*/100000, &platform::PathKey), {7, 3});
  auto m = mappings_->Get(id);
  ASSERT_TRUE(m);
  auto rt = std::make_shared<mappingRuntime>(&host, base::Context::Background(), *m);
  host.wg().Add(1);
  rt->publishSnapshot();
  rt->start();

  // First sight starts the stable wait; the next cycle queues and uploads.
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, rels, "waiting_stable"); }));
  rt->poke();
  ASSERT_TRUE(WaitFor([&] { return AllStatus(id, rels, "synced"); }));
  auto docs = Documents(id);
  ASSERT_EQ(docs.size(), files.size());
  for (const auto& [rel, content] : files) {
    EXPECT_EQ(docs[rel].sha256, uploader::SHA256Hex(content)) << rel;
  }
  // Each claim, empty or not, is bracketed by the host's lease bookkeeping;
  // the two jobs took a claim each.
  ASSERT_TRUE(WaitFor([&] {
    auto [started, finished, in_flight] = host.uploads();
    return in_flight == 0 && started == rt->claimsForTest();
  }));
  auto [started, finished, in_flight] = host.uploads();
  EXPECT_GE(started, 2);
  EXPECT_EQ(finished, started);

  // Every published status carries the host's counts.
  const std::vector<MappingStatus> statuses = notifier_->Statuses(id);
  ASSERT_FALSE(statuses.empty());
  for (const MappingStatus& s : statuses) {
    EXPECT_EQ(std::pair(s.PendingFiles, s.FailedFiles), (std::pair<int64_t, int64_t>{7, 3}));
  }

  // A rejected sign-in raises the host's flag; a list poll that succeeds
  // clears it.
  tokens_->SetLoginRequired(true);
  rt->poke();
  ASSERT_TRUE(WaitFor([&] { return host.AuthRequired(); }));
  EXPECT_EQ(host.auth_raised(), 1);
  tokens_->SetLoginRequired(false);
  rt->poke();
  ASSERT_TRUE(WaitFor([&] { return !host.AuthRequired(); }));

  // Stopping ends the run task, which gives back its count.
  rt->stop();
  std::future<void> drained = std::async(std::launch::async, [&] { host.wg().Wait(); });
  EXPECT_EQ(drained.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
