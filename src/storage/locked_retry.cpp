/*
 * Retries a database operation while SQLite reports the database locked. It waits on the injected
 * clock, doubling each wait up to 16 seconds, and gives up once kLockedRetryWindow has passed.
 * IsLocked classifies an error by SQLite's primary result code. WaitUntil turns each wait into a
 * clock timer, so that either the clock reaching the deadline or the context ending finishes it.
 */
#include "storage/locked_retry.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "storage/database.h"

namespace tarvel::storage {

namespace {

constexpr base::Duration kFirstWait = std::chrono::seconds(1);
constexpr base::Duration kLongestWait = std::chrono::seconds(16);

// Waits until `clock` reaches `until` or ctx ends; ctx's error then.
base::Status WaitUntil(base::Clock& clock, const base::Context& ctx, base::TimePoint until) {
  // A clock timer rather than SleepUntil, so a test clock can tell when the
  // wait is over.
  base::CancelableContext timer = clock.WithDeadlineAt(ctx, until);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so this returns only when timer.ctx ends, whether by its deadline
  // or because ctx ended.
  timer.ctx.Wait(cv, lock, [] { return false; });
  timer.cancel();
  // Only the parent ctx's error is returned, so a wait that merely reached its deadline yields
  // success and the loop tries again.
  return ctx.Err();
}

}  // namespace

bool IsLocked(const base::Error& err) {
  const SqliteError* sqlite = err.As<SqliteError>();
  if (sqlite == nullptr) return false;
  // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT (517) & 0xff
  // gives 5, which is SQLITE_BUSY.
  const int code = sqlite->code & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

base::Status RetryWhileLocked(base::Clock& clock, const base::Context& ctx,
                              const std::function<base::Status()>& op,
                              const std::function<void(const base::Error&)>& waiting) {
  const base::TimePoint give_up_at = clock.Now() + kLockedRetryWindow;
  base::Duration wait = kFirstWait;
  for (bool first = true;; first = false) {
    base::Status status = op();
    if (status || !IsLocked(status.error())) return status;
    const base::TimePoint now = clock.Now();
    if (now >= give_up_at) {
      return base::Fail(base::Error::WrapAs(kErrLockedByAnotherProgram, status.error()));
    }
    if (first && waiting) waiting(status.error());
    // The wait is clamped to give_up_at, so the last attempt lands exactly at the window's end.
    // With waits of 1, 2, 4, 8, 16 and 16, attempts fall at 0, 1, 3, 7, 15, 31 and 47, then at 60
    // rather than 63.
    TARVEL_RETURN_IF_ERROR(WaitUntil(clock, ctx, std::min(now + wait, give_up_at)));
    wait = std::min(wait * 2, kLongestWait);
  }
}

}  // namespace tarvel::storage
