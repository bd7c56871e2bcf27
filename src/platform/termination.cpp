#include "platform/termination.h"

#include <pthread.h>
#include <signal.h>

namespace tarvel::platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HoldTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTermination() {
  const sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

TerminationWatch::TerminationWatch(std::function<void(int)> on_signal)
    : thread_([this, on_signal = std::move(on_signal)] {
        const int sig = WaitForTermination();
        if (!stopping_.load()) on_signal(sig);
      }) {}

TerminationWatch::~TerminationWatch() {
  stopping_.store(true);
  // A signal aimed at the waiting thread alone ends its sigwait; a real one
  // that arrived first has ended it already, and this one then stays pending
  // for a thread that no longer exists, which is harmless.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace tarvel::platform
