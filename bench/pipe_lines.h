#ifndef TARVEL_BENCH_PIPE_LINES_H_
#define TARVEL_BENCH_PIPE_LINES_H_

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

}  // namespace tarvel::bench

#endif  // TARVEL_BENCH_PIPE_LINES_H_
