/*
 * Tests the single-instance lock across processes and within one. Holder runs the lock_holder
 * helper with pipes on its stdin and stdout, so a test reads its one-line report and ends a hold
 * by closing stdin. Plain AcquireFile calls in the test process act as further contenders, because
 * flock locks taken through separate open calls conflict even inside one process. SteppingClock
 * drives the retry loop without real waiting, and the directory tests set XDG_RUNTIME_DIR and
 * XDG_DATA_HOME and check the captured WARN lines.
 */
#include "singleinstance/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "applog/applog.h"
#include "base/timefmt.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace tarvel::singleinstance {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array; the directory
    // it makes has mode 0700 and belongs to the test user.
    char tmpl[] = "/tmp/tarvel-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/TarvelSyncAgent.lock";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::string path_;
};

// A started lock_holder with a pipe to its stdin and one from its stdout.
class Holder {
 public:
  Holder(const char* mode, const std::string& path) {
    int in[2], out[2];
    // Both pipes are close-on-exec so the parent's ends never reach the child; the dup2 copies
    // made on descriptors 0 and 1 do not carry the flag, so they are the only ones that survive
    // the exec.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string exe = TARVEL_LOCK_HOLDER;
    std::string mode_arg = mode;
    std::string path_arg = path;
    char* argv[] = {exe.data(), mode_arg.data(), path_arg.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so closing stdin_ gives the child end of input and the
    // child's exit gives ReadLine end of file; a kept write end would hold either pipe open.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // stdin is closed first so a hold child may end on its own; a child not yet waited for is then
  // killed and reaped, and Wait sets pid_ to -1 so a reaped child is not signalled again.
  ~Holder() {
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The next line of output, or nullopt when none came within `timeout`
  // (a guard against hanging, not a speed check).
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Output may arrive split across reads or as several lines at once; anything after the first
      // newline stays in buffered_ for the next call.
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Kill() { kill(pid_, SIGKILL); }
  // The exit status (or -1 when killed by a signal).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Example: a hold child killed with SIGKILL is not WIFEXITED, so the result is -1, as
    // KilledHolderLeavesTheLockFree expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

constexpr std::chrono::seconds kGuard{20};

TEST_F(LockTest, SecondProcessSeesTheLockHeld) {
  Holder first("hold", path_);
  ASSERT_EQ(first.ReadLine(kGuard), "acquired");

  Holder second("try", path_);
  EXPECT_EQ(second.ReadLine(kGuard), "not-acquired");
  EXPECT_EQ(second.Wait(), 0);

  // This process is just another contender too.
  Lock here = AcquireFile(path_);
  EXPECT_FALSE(here.acquired);
  here.release();  // harmless when not taken

  // Once the holder releases (twice, see lock_holder) and exits, it is free.
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  Lock after = AcquireFile(path_);
  EXPECT_TRUE(after.acquired);
  after.release();
}

TEST_F(LockTest, RetryingProcessGetsTheLockWhenTheHolderExits) {
  Holder first("hold", path_);
  ASSERT_EQ(first.ReadLine(kGuard), "acquired");

  // The 700 ms read below ends long before the 5 s retry window, so a missing line means the
  // retrier is still trying.
  Holder retrier("retry", path_);
  // Still waiting while the first process holds the lock.
  EXPECT_EQ(retrier.ReadLine(std::chrono::milliseconds(700)), std::nullopt);

  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(retrier.ReadLine(kGuard), "acquired");
  EXPECT_EQ(retrier.Wait(), 0);
}

TEST_F(LockTest, RetryingProcessGivesUpWhileTheHolderStays) {
  Holder first("hold", path_);
  ASSERT_EQ(first.ReadLine(kGuard), "acquired");
  Holder retrier("retry", path_);
  EXPECT_EQ(retrier.ReadLine(kGuard), "not-acquired");
  EXPECT_EQ(retrier.Wait(), 0);
}

TEST_F(LockTest, KilledHolderLeavesTheLockFree) {
  Holder first("hold", path_);
  ASSERT_EQ(first.ReadLine(kGuard), "acquired");
  // SIGKILL skips the helper's release calls; the kernel closes the descriptor when the process
  // ends, and that alone drops the flock.
  first.Kill();
  EXPECT_EQ(first.Wait(), -1);
  Lock lock = AcquireFile(path_);
  EXPECT_TRUE(lock.acquired);
  lock.release();
}

TEST_F(LockTest, StartedProgramsDoNotInheritTheLock) {
  std::string line;
  {
    // Scoped so the spawner's pipes are closed and its process reaped before the lock is tried,
    // while its sleep child keeps running.
    Holder spawner("hold-spawn", path_);
    auto got = spawner.ReadLine(kGuard);
    ASSERT_TRUE(got.has_value());
    line = *got;
    EXPECT_EQ(spawner.Wait(), 0);
  }
  ASSERT_TRUE(line.starts_with("acquired ")) << line;
  // substr(9) skips "acquired "; a line "acquired 4242" gives pid 4242.
  pid_t sleeper = static_cast<pid_t>(std::stol(line.substr(9)));
  ASSERT_GT(sleeper, 0);
  ASSERT_EQ(kill(sleeper, 0), 0) << "the started program should still run";
  // The lock is free although a child of the holder still runs, because the descriptor was
  // close-on-exec and the child's exec dropped it.
  Lock lock = AcquireFile(path_);
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(lock.acquired);
  lock.release();
}

TEST_F(LockTest, ReleaseClosesOnlyOnce) {
  Lock first = AcquireFile(path_);
  ASSERT_TRUE(first.acquired);
  // The copy captures the same shared atomic as the original, so a call through either one sees
  // the other's exchange to -1.
  ReleaseFunc copy = first.release;
  // A second descriptor in this same process conflicts with the first one's flock.
  EXPECT_FALSE(AcquireFile(path_).acquired);
  first.release();

  // The next holder likely reuses the same descriptor number; further calls
  // of the old release (or its copy) must not close it.
  Lock second = AcquireFile(path_);
  ASSERT_TRUE(second.acquired);
  // The shared state is already -1, so exchange returns -1 and neither call closes anything.
  first.release();
  copy();
  // Still refused, so second's descriptor was not closed by the stale calls.
  EXPECT_FALSE(AcquireFile(path_).acquired);
  second.release();
  EXPECT_TRUE(AcquireFile(path_).acquired);
}

// A clock whose sleeps return at once, moving its time to the wake-up time;
// it counts the sleeps and can run an action at a given one.
class SteppingClock : public base::Clock {
 public:
  base::TimePoint Now() const override { return now_; }
  base::Status SleepUntil(const base::Context&, base::TimePoint until) override {
    // Each sleep the retry loop asks for must end exactly kRetryStep after the current time.
    EXPECT_EQ(until - now_, kRetryStep);
    now_ = until;
    ++sleeps_;
    // sleeps_ is counted first, so At(n) runs its action during the n-th sleep, after time has
    // moved.
    if (sleeps_ == action_at_ && action_) action_();
    return {};
  }
  void At(int sleep, std::function<void()> action) {
    action_at_ = sleep;
    action_ = std::move(action);
  }
  int sleeps() const { return sleeps_; }

 private:
  base::TimePoint now_ = *base::ParseRFC3339("2024-05-01T00:00:00Z");
  int sleeps_ = 0;
  int action_at_ = -1;
  std::function<void()> action_;
};

TEST_F(LockTest, RetryStepsEvery100msForFiveSeconds) {
  Lock holder = AcquireFile(path_);
  ASSERT_TRUE(holder.acquired);
  SteppingClock clock;
  Lock result = AcquireFileWithRetry(path_, clock);
  EXPECT_FALSE(result.acquired);
  // The deadline is start + 5 s; after the failed attempt at 5.0 s, Now() equals the deadline, so
  // the loop returns without a 51st sleep.
  EXPECT_EQ(clock.sleeps(), 50);  // attempts at 0, 0.1, ..., 5.0 s
  holder.release();
}

TEST_F(LockTest, RetrySucceedsOnTheStepAfterRelease) {
  Lock holder = AcquireFile(path_);
  ASSERT_TRUE(holder.acquired);
  SteppingClock clock;
  // The release runs in the 12th sleep, at start + 1.2 s; the attempt right after it succeeds, so
  // no 13th sleep happens.
  clock.At(12, [&] { holder.release(); });
  Lock result = AcquireFileWithRetry(path_, clock);
  EXPECT_TRUE(result.acquired);
  EXPECT_EQ(clock.sleeps(), 12);
  result.release();
}

TEST_F(LockTest, LockFileThatCannotBeCreatedCountsAsAcquired) {
  // The parent directory does not exist, so open fails with ENOENT and AcquireFile turns the
  // nullopt into an acquired lock.
  std::string missing = dir_ + "/no-such-dir/TarvelSyncAgent.lock";
  applog::CaptureForTest log;
  Lock lock = AcquireFile(missing);
  EXPECT_TRUE(lock.acquired);
  lock.release();
  lock.release();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" level=WARN msg=\"create single-instance mutex\" error=\"open " +
                                 missing + ": No such file or directory\""))
      << lines[0];
}

TEST_F(LockTest, LockPathPrefersTheRuntimeDirectory) {
  // The mkdtemp directory is the user's own with mode 0700, so it qualifies as the runtime
  // directory.
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1), 0);
  EXPECT_EQ(LockPath(), path_);
  Lock lock = Acquire();
  EXPECT_TRUE(lock.acquired);
  EXPECT_TRUE(std::filesystem::exists(path_));
  // Fails because a second descriptor in this process conflicts with the held flock.
  EXPECT_FALSE(AcquireWithRetry().acquired);  // the real clock: gives up after 5 s
  lock.release();

  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1), 0);
  EXPECT_EQ(LockPath(), dir_ + "/data/Tarvel/SyncAgent/TarvelSyncAgent.lock");
}

// Each place the runtime directory is refused for: the lock goes to the data
// directory, and nothing is created in the runtime directory.
TEST_F(LockTest, TheRuntimeDirectoryIsUsedOnlyWhenItIsTheUsersOwnAndPrivate) {
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
    std::string why;                               // after the directory's path
  };
  const std::string real = dir_ + "/real-runtime";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  const Case cases[] = {
      {"open-to-all",
       [](const std::string& p) {
         // chmod after mkdir sets the mode exactly, since the process umask may narrow what mkdir
         // creates.
         return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0;
       },
       " has mode 0777, not 0700"},
      {"group-readable",
       [](const std::string& p) {
         return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0750) == 0;
       },
       " has mode 0750, not 0700"},
      {"link", [&](const std::string& p) { return symlink(real.c_str(), p.c_str()) == 0; },
       " is a symbolic link"},
      {"someone-elses",
       [](const std::string& p) {
         // Giving a directory to another owner usually needs privilege; when it fails, the case is
         // reported through ADD_FAILURE and skipped.
         return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), 65534, -1) == 0;
       },
       " belongs to user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = dir_ + "/" + c.name;
    if (!c.make(runtime)) {
      ADD_FAILURE() << "could not make the runtime directory: " << strerror(errno);
      continue;
    }
    testutil::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);
    testutil::ScopedEnv data_env("XDG_DATA_HOME", dir_ + "/data-" + c.name);
    const std::string data_lock =
        dir_ + "/data-" + c.name + "/Tarvel/SyncAgent/TarvelSyncAgent.lock";
    EXPECT_EQ(LockPath().value_or("(no path)"), data_lock);
    applog::CaptureForTest log;
    Lock lock = Acquire();
    EXPECT_TRUE(lock.acquired);
    EXPECT_TRUE(std::filesystem::exists(data_lock));
    EXPECT_FALSE(std::filesystem::exists(runtime + "/TarvelSyncAgent.lock"));
    EXPECT_FALSE(std::filesystem::exists(real + "/TarvelSyncAgent.lock"));
    EXPECT_FALSE(AcquireFile(data_lock).acquired);  // really held there
    auto lines = log.Lines();
    // Exactly one line: LockPath asks for the runtime directory without warning, and Acquire warns
    // once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        " level=WARN msg=\"single-instance runtime directory\" error=\"" + runtime + c.why + "\""))
        << lines[0];
    lock.release();
  }
}

TEST_F(LockTest, ALinkPlantedAtTheLockPathIsNeverFollowed) {
  struct Case {
    std::string name;
    bool target_exists;
  };
  // A dangling link would let O_CREAT make its target, and a link to a file would lock that file;
  // O_NOFOLLOW makes open fail with ELOOP in both cases.
  for (const Case& c : {Case{"to-nothing", false}, Case{"to-a-file", true}}) {
    SCOPED_TRACE(c.name);
    const std::string runtime = dir_ + "/runtime-" + c.name;
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string target = dir_ + "/target-" + c.name;
    if (c.target_exists) testutil::WriteFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), (runtime + "/TarvelSyncAgent.lock").c_str()), 0);
    testutil::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);
    testutil::ScopedEnv data_env("XDG_DATA_HOME", dir_ + "/data-" + c.name);
    const std::string data_lock =
        dir_ + "/data-" + c.name + "/Tarvel/SyncAgent/TarvelSyncAgent.lock";

    applog::CaptureForTest log;
    Lock lock = Acquire();
    EXPECT_TRUE(lock.acquired);
    EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(testutil::ReadFile(target), "precious");
      EXPECT_TRUE(AcquireFile(target).acquired) << "the link's target was locked";
    }
    EXPECT_FALSE(AcquireFile(data_lock).acquired) << "the lock is not held in the data directory";
    // A second instance meets the first at the same place.
    EXPECT_FALSE(Acquire().acquired);
    auto lines = log.Lines();
    // At least one line, since the second Acquire logs its own ELOOP warning.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with(" level=WARN msg=\"create single-instance mutex\" error=\"open " +
                           runtime + "/TarvelSyncAgent.lock: is a symbolic link, not followed\""))
        << lines[0];
    lock.release();
  }
}

TEST_F(LockTest, UnknownLockPathCountsAsAcquired) {
  ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(unsetenv("XDG_DATA_HOME"), 0);
  // With XDG_DATA_HOME and HOME both unset, DataDir fails and Acquire falls back to an acquired
  // lock whose release does nothing.
  ASSERT_EQ(unsetenv("HOME"), 0);
  applog::CaptureForTest log;
  Lock lock = Acquire();
  EXPECT_TRUE(lock.acquired);
  lock.release();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " level=WARN msg=\"single-instance mutex name\" error=\"neither XDG_DATA_HOME nor HOME "
      "is set\""))
      << lines[0];
}

}  // namespace
}  // namespace tarvel::singleinstance
