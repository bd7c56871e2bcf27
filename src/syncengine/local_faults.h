#ifndef TARVEL_SYNCENGINE_LOCAL_FAULTS_H_
#define TARVEL_SYNCENGINE_LOCAL_FAULTS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "uploader/write_observer.h"

namespace tarvel::syncengine {

// Starts the status detail of a mapping whose local database is failing:
// "local database: database or disk is full".
inline constexpr std::string_view kLocalFaultPrefix = "local database: ";
// A failure that keeps repeating is logged again at most this often.
inline constexpr base::Duration kRepeatLogInterval = std::chrono::minutes(1);
// A fault ends with a success that comes at least this long after its last
// failure: a database refusing one write in five is failing, not healed on
// every write in between.
inline constexpr base::Duration kFaultSettle = std::chrono::seconds(5);

// One mapping's failing local reads and writes: whether its database is
// failing now, for the status, and the log. A full disk fails every file of
// every cycle alike, so each kind of failure (what failed, with which error)
// is logged once when it starts, then at most once a minute with the count
// so far, and once when writes work again. Used by the run task and the
// workers at once.
class LocalFaults final : public uploader::WriteObserver {
 public:
  // `changed` is told the current fault text (nullopt: none) whenever the
  // database starts or stops failing; calls are made one at a time and
  // outside this object's lock.
  using ChangedFunc = std::function<void(const std::optional<std::string>&)>;
  LocalFaults(int64_t mapping_id, base::Clock& clock, ChangedFunc changed);

  void WriteFailed(std::string_view what, const base::Error& err) override;
  void WriteSucceeded() override;

  // "local database: …" while the database is failing.
  std::optional<std::string> Current() const;

 private:
  struct Repeat {
    int64_t count = 0;
    base::TimePoint logged_at;
  };
  void announce();

  const int64_t mapping_id_;
  base::Clock& clock_;
  const ChangedFunc changed_;
  std::atomic<bool> any_{false};  // whether repeats_ holds anything; read without the lock
  std::mutex announce_mu_;        // keeps `changed_` calls in order; taken before mu_
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Repeat> repeats_;  // by what and error text
  std::optional<std::string> fault_;
  base::TimePoint last_failure_at_;
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_LOCAL_FAULTS_H_
