#ifndef TARVEL_TESTUTIL_CHILD_PROCESS_H_
#define TARVEL_TESTUTIL_CHILD_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarvel::testutil {

// A program started by a test, killed when the object goes away.
struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Variables set on top of the test's own environment; an empty value
  // removes the variable.
  std::map<std::string, std::string> env;
  // Standard output and error are appended to this file.
  std::string output;
  // Written to the child's standard input, which is then closed.
  std::string input;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the process has ended.
  bool Running();
  void Kill();
  // Sends `signal` and waits; the exit status, or 128 + the signal that
  // ended it.
  int Stop(int signal);
  // Waits for the end; the exit status as Stop gives it.
  int Wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_CHILD_PROCESS_H_
