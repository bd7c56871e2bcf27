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
// so far, and once when writes work again. Failed uploads are logged the
// same way, one line per file and error at WARN: a file the server keeps
// refusing, or a server that keeps answering 503, repeats at most once a
// minute. Used by the run task and the workers at once.
class LocalFaults final : public uploader::WriteObserver {
 public:
  // `changed` is told the current fault text (nullopt: none) whenever the
  // database starts or stops failing; calls are made one at a time and
  // outside this object's lock.
  using ChangedFunc = std::function<void(const std::optional<std::string>&)>;
  LocalFaults(int64_t mapping_id, base::Clock& clock, ChangedFunc changed);

  void WriteFailed(std::string_view what, const base::Error& err) override;
  void WriteSucceeded() override;
  void UploadFailed(const queue::Job& job, std::string_view code, std::string_view message,
                    bool retrying) override;

  // "local database: …" while the database is failing.
  std::optional<std::string> Current() const;

 private:
  struct Repeat {
    int64_t count = 0;
    base::TimePoint logged_at;
    base::TimePoint last_at;
  };
  // By what failed (a write, a file's path) and the error text.
  using Repeats = std::map<std::pair<std::string, std::string>, Repeat>;
  // Counts one more failure of `key`; whether it is to be logged now, with
  // the count so far in `count`. Called with mu_ held.
  bool noteRepeat(Repeats& repeats, std::pair<std::string, std::string> key, base::TimePoint now,
                  int64_t& count);
  void announce();

  const int64_t mapping_id_;
  base::Clock& clock_;
  const ChangedFunc changed_;
  std::atomic<bool> any_{false};  // whether repeats_ holds anything; read without the lock
  std::mutex announce_mu_;        // keeps `changed_` calls in order; taken before mu_
  mutable std::mutex mu_;
  Repeats repeats_;
  // Failed uploads; an entry goes once its file has not failed for a while.
  Repeats uploads_;
  std::optional<std::string> fault_;
  base::TimePoint last_failure_at_;
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_LOCAL_FAULTS_H_
