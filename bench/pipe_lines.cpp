/*
 * Moves newline-ended text between a process and a child it forks. ForkChild makes two pipes and
 * leaves each side one read end and one write end, and the two sides then talk through WriteAll
 * and ReadLine.
 */
#include "bench/pipe_lines.h"

#include <unistd.h>

#include "bench/engine_setup.h"

namespace tarvel::bench {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) Die("write to pipe");
    done += static_cast<size_t>(n);
  }
}

bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    // Input that ends without a newline still yields its last partial line; only an empty line
    // gives false.
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    line->push_back(c);
  }
}

std::string ReadLineOrDie(int fd) {
  std::string line;
  if (!ReadLine(fd, &line)) Die("pipe closed early");
  return line;
}

ChildProcess ForkChild(const std::function<void(int in, int out)>& child) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    child(to_child[0], from_child[1]);
    Die("child returned");
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

}  // namespace tarvel::bench
