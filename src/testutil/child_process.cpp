/*
 * Starts a test's child program with posix_spawn and tracks it by pid until it is reaped. The
 * constructor wires a pipe to the child's standard input, optionally redirects its output to a
 * file, and builds the environment from the test's own plus overrides. It then writes the input
 * and closes the pipe. Running, Stop and Wait reap with waitpid, store the status in status_ and
 * set pid_ to -1, so later calls return the stored status without waiting.
 */
#include "testutil/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

extern char** environ;

namespace tarvel::testutil {
namespace {

int ExitStatus(int status) {
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  int pipe_fds[2];
  if (options.argv.empty() || pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  // Every named variable is dropped from the inherited environment, so an empty value removes it
  // and any other value replaces it.
  std::set<std::string> replaced;
  for (const auto& [name, value] : options.env) {
    replaced.insert(name);
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr && !replaced.contains(std::string(*e, static_cast<size_t>(eq - *e))))
      env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's read end lets the child see end of input once the write end closes below.
  close(pipe_fds[0]);
  if (pid_ > 0 && !options.input.empty() &&
      write(pipe_fds[1], options.input.data(), options.input.size()) !=
          static_cast<ssize_t>(options.input.size())) {
    Kill();
  }
  close(pipe_fds[1]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill();
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  status_ = ExitStatus(status);
  pid_ = -1;
  return false;
}

void ChildProcess::Kill() { Stop(SIGKILL); }

int ChildProcess::Stop(int signal) {
  if (pid_ > 0) kill(pid_, signal);
  return Wait();
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = ExitStatus(status);
  pid_ = -1;
  return status_;
}

}  // namespace tarvel::testutil
