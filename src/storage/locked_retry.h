#ifndef TARVEL_STORAGE_LOCKED_RETRY_H_
#define TARVEL_STORAGE_LOCKED_RETRY_H_

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tarvel::storage {

// What a wait for another program's lock ends in when the lock outlasted
// it; the database's own error stays as the cause.
inline constexpr base::Sentinel kErrLockedByAnotherProgram{
    "local database is locked by another program"};

// How long an operation is retried while the database stays locked.
inline constexpr base::Duration kLockedRetryWindow = std::chrono::minutes(1);

// True when the error is SQLite's "database is locked" (SQLITE_BUSY or
// SQLITE_LOCKED): another connection holds a lock past the busy timeout.
bool IsLocked(const base::Error& err);

// Runs `op`; while it fails because the database is locked, runs it again
// after 1, 2, 4, 8, 16, 16, … seconds of `clock`, the last time when
// kLockedRetryWindow has passed since the first attempt. Returns op's
// success or first other error at once; ctx's error when ctx ends during a
// wait; and, when the window ran out, the last error as
// kErrLockedByAnotherProgram. `waiting` (may be null) is called once with
// the first locked error, before the first wait.
base::Status RetryWhileLocked(base::Clock& clock, const base::Context& ctx,
                              const std::function<base::Status()>& op,
                              const std::function<void(const base::Error&)>& waiting = nullptr);

}  // namespace tarvel::storage

#endif  // TARVEL_STORAGE_LOCKED_RETRY_H_
