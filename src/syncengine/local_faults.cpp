/*
 * Tracks one mapping's failing writes and uploads, throttles their log lines and reports when the
 * local database starts or stops failing. WriteFailed and UploadFailed count each failure by its
 * key under mu_. WriteSucceeded clears the write failures and the fault once kFaultSettle has
 * passed since the last failure. After a change, announce calls the callback with the state it
 * reads afresh, outside mu_.
 */
#include "syncengine/local_faults.h"

#include <utility>
#include <vector>

#include "applog/applog.h"
#include "storage/fault.h"

namespace tarvel::syncengine {

LocalFaults::LocalFaults(int64_t mapping_id, base::Clock& clock, ChangedFunc changed)
    : mapping_id_(mapping_id), clock_(clock), changed_(std::move(changed)) {}

// Only an error that storage::LocalFault maps to text can start the fault, and only while none is
// set, so the first such error's text stays until the fault ends. Logging and announce run after
// mu_ is released.
void LocalFaults::WriteFailed(std::string_view what, const base::Error& err) {
  const std::optional<std::string> local = storage::LocalFault(err);
  const base::TimePoint now = clock_.Now();
  int64_t count = 0;
  bool log = false;
  bool began = false;
  {
    std::lock_guard lock(mu_);
    log = noteRepeat(repeats_, {std::string(what), err.Message()}, now, count);
    if (local && !fault_) {
      fault_ = std::string(kLocalFaultPrefix) + *local;
      began = true;
    }
    last_failure_at_ = now;
    any_.store(true);
  }
  if (log) applog::Error(what, {{"mapping", mapping_id_}, {"failures", count}, {"error", err}});
  if (began) announce();
}

void LocalFaults::WriteSucceeded() {
  // With nothing recorded, any_ lets the common success return without taking the lock.
  if (!any_.load()) return;
  const base::TimePoint now = clock_.Now();
  std::vector<std::pair<std::string, int64_t>> cleared;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    // With the test's numbers, a success 4 s after the last failure keeps everything, and one at 5
    // s clears it. uploads_ is never cleared here.
    if (now - last_failure_at_ < kFaultSettle) return;
    // Each kind's total is kept so that its cleared line can report it, as failures=102 in the
    // test.
    for (const auto& [key, repeat] : repeats_) cleared.emplace_back(key.first, repeat.count);
    repeats_.clear();
    ended = fault_.has_value();
    fault_.reset();
    any_.store(false);
  }
  for (const auto& [what, count] : cleared) {
    applog::Info("syncengine: failure cleared",
                 {{"mapping", mapping_id_}, {"failure", what}, {"failures", count}});
  }
  if (ended) announce();
}

void LocalFaults::UploadFailed(const queue::Job& job, std::string_view code,
                               std::string_view message, bool retrying) {
  const base::TimePoint now = clock_.Now();
  int64_t count = 0;
  bool log = false;
  {
    std::lock_guard lock(mu_);
    // Entries of files that stopped failing go, so the map holds only the
    // files failing now.
    if (!uploads_.contains({job.RelativePath, std::string(message)})) {
      // The sweep runs only when a key is new, and drops entries whose last failure is at least
      // kRepeatLogInterval old, so a known key repeating skips it.
      std::erase_if(uploads_, [&](const auto& entry) {
        return now - entry.second.last_at >= kRepeatLogInterval;
      });
    }
    log = noteRepeat(uploads_, {job.RelativePath, std::string(message)}, now, count);
  }
  if (!log) return;
  applog::Warn(uploader::UploadFailureMessage(retrying), {{"mapping", mapping_id_},
                                                          {"path", job.RelativePath},
                                                          {"code", code},
                                                          {"attempt", job.AttemptCount + 1},
                                                          {"failures", count},
                                                          {"error", message}});
}

bool LocalFaults::noteRepeat(Repeats& repeats, std::pair<std::string, std::string> key,
                             base::TimePoint now, int64_t& count) {
  // A new key gets a zeroed Repeat and is always logged. A known key is logged again once
  // kRepeatLogInterval has passed since its last log. With failures every 0.5 s from 0 s, lines
  // come at 0 s and at the first failure at or after 60 s, and `count` includes the unlogged ones.
  auto [it, first] = repeats.try_emplace(std::move(key));
  Repeat& repeat = it->second;
  count = ++repeat.count;
  repeat.last_at = now;
  if (!first && now - repeat.logged_at < kRepeatLogInterval) return false;
  repeat.logged_at = now;
  return true;
}

std::optional<std::string> LocalFaults::Current() const {
  std::lock_guard lock(mu_);
  return fault_;
}

void LocalFaults::announce() {
  // Reads the state afresh under the ordering lock, so that of two changes
  // racing here the later one is what the caller is left with.
  std::lock_guard order(announce_mu_);
  changed_(Current());
}

}  // namespace tarvel::syncengine
