#ifndef TARVEL_BENCH_PIPE_LINES_H_
#define TARVEL_BENCH_PIPE_LINES_H_

#include <sys/types.h>

#include <functional>
#include <string>

// Lines of text over a pipe between a benchmark and the engine child it
// forked.
namespace tarvel::bench {

// Writes all of `text`; dies when the pipe fails.
void WriteAll(int fd, const std::string& text);
// Reads one line without its newline; false at end of input.
bool ReadLine(int fd, std::string* line);
// ReadLine that dies at end of input.
std::string ReadLineOrDie(int fd);

// A child process and the two pipes that join it to this one.
struct ChildProcess {
  pid_t pid;
  int to_child;    // this process writes here
  int from_child;  // and reads here
};
// Forks `child`, which gets the other ends (its input, its output) and must
// not return. Call it before this process starts any thread.
ChildProcess ForkChild(const std::function<void(int in, int out)>& child);

}  // namespace tarvel::bench

#endif  // TARVEL_BENCH_PIPE_LINES_H_
