#include "singleinstance/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>

#include "applog/applog.h"
#include "platform/data_dir.h"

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

Attempt TryOnce(const std::string& path, int* fd_out) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    applog::Warn("create single-instance mutex",
                 {{"error", base::Error(fmt::format("open {}: {}", path, strerror(errno)))}});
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

// Without a deadline a lock held elsewhere is reported at once.
Lock acquire(const std::string& path, base::Clock& clock, std::optional<base::TimePoint> deadline) {
  for (;;) {
    int fd = -1;
    switch (TryOnce(path, &fd)) {
      case Attempt::kTaken:
        return Held(fd);
      case Attempt::kFailed:
        return NotTaken(true);
      case Attempt::kHeldElsewhere:
        break;
    }
    if (!deadline || clock.Now() >= *deadline) return NotTaken(false);
    (void)clock.SleepFor(base::Context::Background(), kRetryStep);
  }
}

// A lock path that cannot be worked out is treated like a lock that cannot be
// created: logged, and the agent starts.
std::optional<std::string> ResolvedPath() {
  auto path = LockPath();
  if (!path) {
    applog::Warn("single-instance mutex name", {{"error", path.error()}});
    return std::nullopt;
  }
  return *path;
}

}  // namespace

base::Result<std::string> LockPath() {
  std::string dir = platform::RuntimeDir();
  if (dir.empty()) {
    TARVEL_ASSIGN_OR_RETURN(dir, platform::DataDir());
  }
  return dir + "/" + kLockName;
}

Lock Acquire() {
  auto path = ResolvedPath();
  if (!path) return NotTaken(true);
  return AcquireFile(*path);
}

Lock AcquireWithRetry() {
  auto path = ResolvedPath();
  if (!path) return NotTaken(true);
  return AcquireFileWithRetry(*path, base::SystemClock());
}

Lock AcquireFile(const std::string& path) {
  return acquire(path, base::SystemClock(), std::nullopt);
}

Lock AcquireFileWithRetry(const std::string& path, base::Clock& clock) {
  return acquire(path, clock, clock.Now() + kRetryWindow);
}

}  // namespace tarvel::singleinstance
