// A helper process for the lock tests:
//   lock_holder hold <path>        take the lock, report, keep it until stdin closes
//   lock_holder try <path>         one attempt, report, exit
//   lock_holder retry <path>       retry for the full window, report, exit
//   lock_holder hold-spawn <path>  take the lock, start "sleep 60", report its
//                                  pid, exit without releasing
// Reports are one line on stdout: "acquired" or "not-acquired".
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/clock.h"
#include "singleinstance/lock.h"

extern char** environ;

namespace {

int Report(const tarvel::singleinstance::Lock& lock, const char* extra = "") {
  printf("%s%s\n", lock.acquired ? "acquired" : "not-acquired", extra);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvel::singleinstance;
  if (argc != 3) return 2;
  const char* mode = argv[1];
  const std::string path = argv[2];
  if (strcmp(mode, "try") == 0) return Report(AcquireFile(path));
  if (strcmp(mode, "retry") == 0) {
    return Report(AcquireFileWithRetry(path, tarvel::base::SystemClock()));
  }
  if (strcmp(mode, "hold") == 0) {
    Lock lock = AcquireFile(path);
    Report(lock);
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    lock.release();
    lock.release();
    return 0;
  }
  if (strcmp(mode, "hold-spawn") == 0) {
    Lock lock = AcquireFile(path);
    pid_t pid = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* args[] = {sleep_path, seconds, nullptr};
    if (posix_spawn(&pid, sleep_path, nullptr, nullptr, args, environ) != 0) return 3;
    return Report(lock, (" " + std::to_string(pid)).c_str());
  }
  return 2;
}
