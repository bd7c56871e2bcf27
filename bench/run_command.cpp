/*
 * Runs an external command with posix_spawnp, gathers everything it writes to standard output
 * through a pipe, and waits for its exit status.
 */
#include "bench/run_command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvel::bench {

CommandResult RunCommand(const std::vector<std::string>& args) {
  CommandResult result;
  int out[2];
  // Empty args or a failed pipe give status -1 and no output.
  if (args.empty() || pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or read would never see end of input once the
  // child exits.
  close(out[1]);
  if (started) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  close(out[0]);
  return result;
}

}  // namespace tarvel::bench
