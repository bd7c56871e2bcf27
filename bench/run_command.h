#ifndef TARVEL_BENCH_RUN_COMMAND_H_
#define TARVEL_BENCH_RUN_COMMAND_H_

#include <string>
#include <vector>

namespace tarvel::bench {

struct CommandResult {
  int status = -1;  // exit status; -1 when it could not start or did not exit
  std::string out;  // standard output
};

// Runs `args` (args[0] looked up in PATH) without a shell, for the
// command-line tools the benchmarks compare against.
CommandResult RunCommand(const std::vector<std::string>& args);

}  // namespace tarvel::bench

#endif  // TARVEL_BENCH_RUN_COMMAND_H_
