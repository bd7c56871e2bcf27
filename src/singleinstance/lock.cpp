#include "singleinstance/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>

#include "applog/applog.h"
#include "platform/data_dir.h"
#include "platform/private_file.h"

namespace tarvel::singleinstance {

namespace {

constexpr char kLockName[] = "TarvelSyncAgent.lock";

Lock NotTaken(bool acquired) {
  return Lock{[] {}, acquired};
}

Lock Held(int fd) {
  auto state = std::make_shared<std::atomic<int>>(fd);
  return Lock{[state] {
                int owned = state->exchange(-1);
                if (owned >= 0) close(owned);
              },
              true};
}

// What one attempt found.
enum class Attempt { kTaken, kHeldElsewhere, kFailed };

void WarnOpen(const std::string& path, const std::string& why) {
  applog::Warn("create single-instance mutex",
               {{"error", base::Error(fmt::format("open {}: {}", path, why))}});
}

Attempt TryOnce(const std::string& path, int* fd_out) {
  // A link at the lock path is never followed, so nobody can make the agent
  // create or lock a file elsewhere.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    WarnOpen(path, err == ELOOP ? "is a symbolic link, not followed" : strerror(err));
    return Attempt::kFailed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    WarnOpen(path, "not a regular file");
    close(fd);
    return Attempt::kFailed;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    *fd_out = fd;
    return Attempt::kTaken;
  }
  int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return Attempt::kHeldElsewhere;
  applog::Warn("create single-instance mutex",
               {{"error", base::Error(fmt::format("flock {}: {}", path, strerror(err)))}});
  return Attempt::kFailed;
}

// Without a deadline a lock held elsewhere is reported at once; nullopt when
// the lock file cannot be used at all.
std::optional<Lock> acquire(const std::string& path, base::Clock& clock,
                            std::optional<base::TimePoint> deadline) {
  for (;;) {
    int fd = -1;
    switch (TryOnce(path, &fd)) {
      case Attempt::kTaken:
        return Held(fd);
      case Attempt::kFailed:
        return std::nullopt;
      case Attempt::kHeldElsewhere:
        break;
    }
    if (!deadline || clock.Now() >= *deadline) return NotTaken(false);
    (void)clock.SleepFor(base::Context::Background(), kRetryStep);
  }
}

std::string InDir(const std::string& dir) { return dir + "/" + kLockName; }

// The private runtime directory, or "" (after a WARN when the variable
// named one that does not qualify).
std::string PrivateRuntimeDir(bool warn) {
  base::Result<std::string> dir = platform::PrivateRuntimeDir();
  if (!dir) {
    if (warn) applog::Warn("single-instance runtime directory", {{"error", dir.error()}});
    return "";
  }
  return *dir;
}

// The lock in the private runtime directory, else (also when that lock file
// cannot be used) in the data directory; every instance decides alike, so
// two of them always meet at one file. A lock that cannot be used in either
// place counts as taken, so the agent starts rather than refusing to.
Lock AcquireAnywhere(base::Clock& clock, std::optional<base::TimePoint> deadline) {
  if (std::string runtime = PrivateRuntimeDir(true); !runtime.empty()) {
    if (std::optional<Lock> lock = acquire(InDir(runtime), clock, deadline)) return *lock;
  }
  base::Result<std::string> data = platform::DataDir();
  if (!data) {
    applog::Warn("single-instance mutex name", {{"error", data.error()}});
    return NotTaken(true);
  }
  return acquire(InDir(*data), clock, deadline).value_or(NotTaken(true));
}

}  // namespace

base::Result<std::string> LockPath() {
  if (std::string runtime = PrivateRuntimeDir(false); !runtime.empty()) return InDir(runtime);
  TARVEL_ASSIGN_OR_RETURN(std::string data, platform::DataDir());
  return InDir(data);
}

Lock Acquire() { return AcquireAnywhere(base::SystemClock(), std::nullopt); }

Lock AcquireWithRetry() {
  base::Clock& clock = base::SystemClock();
  return AcquireAnywhere(clock, clock.Now() + kRetryWindow);
}

Lock AcquireFile(const std::string& path) {
  return acquire(path, base::SystemClock(), std::nullopt).value_or(NotTaken(true));
}

Lock AcquireFileWithRetry(const std::string& path, base::Clock& clock) {
  return acquire(path, clock, clock.Now() + kRetryWindow).value_or(NotTaken(true));
}

}  // namespace tarvel::singleinstance
