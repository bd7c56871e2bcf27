#include "syncengine/local_faults.h"

#include <utility>
#include <vector>

#include "applog/applog.h"
#include "storage/fault.h"

namespace tarvel::syncengine {

LocalFaults::LocalFaults(int64_t mapping_id, base::Clock& clock, ChangedFunc changed)
    : mapping_id_(mapping_id), clock_(clock), changed_(std::move(changed)) {}

void LocalFaults::WriteFailed(std::string_view what, const base::Error& err) {
  const std::optional<std::string> local = storage::LocalFault(err);
  const base::TimePoint now = clock_.Now();
  int64_t count = 0;
  bool log = false;
  bool began = false;
  {
    std::lock_guard lock(mu_);
    auto [it, first] = repeats_.try_emplace({std::string(what), err.Message()});
    Repeat& repeat = it->second;
    count = ++repeat.count;
    if (first || now - repeat.logged_at >= kRepeatLogInterval) {
      repeat.logged_at = now;
      log = true;
    }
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
  if (!any_.load()) return;
  const base::TimePoint now = clock_.Now();
  std::vector<std::pair<std::string, int64_t>> cleared;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (now - last_failure_at_ < kFaultSettle) return;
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
