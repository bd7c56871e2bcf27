#include "platform/detached.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvel::platform {
namespace {

base::Error StartError(const std::string& program, int err) {
  return base::Error(fmt::format("start {}: {}", program, strerror(err)));
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
// `report` is the pipe on which an exec failure is written as its errno.
[[noreturn]] void ExecDetached(char* const* argv, char* const* envp, const char* working_dir,
                               int dev_null, int report) {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  dup2(dev_null, 0);
  dup2(dev_null, 1);
  dup2(dev_null, 2);
  // The report pipe moves to descriptor 3 (close-on-exec); everything above
  // it is closed, so the program holds none of our sockets or files open.
  if (report != 3) {
    dup3(report, 3, O_CLOEXEC);
  } else {
    fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  close_range(4, ~0U, 0);
  int err = 0;
  if (working_dir != nullptr && chdir(working_dir) != 0) {
    err = errno;
  } else {
    execvpe(argv[0], argv, envp);
    err = errno;
  }
  ssize_t ignored = write(3, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

base::Status StartDetached(const std::vector<std::string>& argv) {
  return StartDetached(argv, DetachedOptions());
}

base::Status StartDetached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  if (argv.empty() || argv[0].empty()) return base::Fail("start: no program given");
  // Everything the child needs is prepared before fork: a child of a
  // threaded process may not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : options.extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  int dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (dev_null < 0) return base::Fail(StartError(argv[0], errno));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(dev_null);
    return base::Fail(StartError(argv[0], err));
  }

  pid_t child = fork();
  if (child == 0) {
    // The intermediate child leads a new session and exits at once, so the
    // program is nobody's child here and never becomes our zombie.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) ExecDetached(args.data(), env.data(), working_dir, dev_null, report[1]);
    if (grandchild < 0) {
      int err = errno;
      ssize_t ignored = write(report[1], &err, sizeof err);
      (void)ignored;
    }
    _exit(0);
  }
  int fork_err = errno;
  close(report[1]);
  close(dev_null);
  if (child < 0) {
    close(report[0]);
    return base::Fail(StartError(argv[0], fork_err));
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // End of file: the program was executed (the pipe closed on exec).
  int exec_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_err, sizeof exec_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) return base::Fail(StartError(argv[0], exec_err));
  return {};
}

}  // namespace tarvel::platform
