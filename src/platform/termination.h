#ifndef TARVEL_PLATFORM_TERMINATION_H_
#define TARVEL_PLATFORM_TERMINATION_H_

#include <atomic>
#include <functional>
#include <thread>

#include "base/error.h"

namespace tarvel::platform {

// SIGINT and SIGTERM never end the process by their default action: a
// handler records each one for WaitForTermination or a TerminationWatch,
// whichever thread the kernel hands it to. Libraries start threads of their
// own with every signal unblocked (the toolkit does), so which thread takes
// a signal is not ours to choose.
//
// Call it before any thread is started. It also blocks the two signals in
// the calling thread, and so in every thread it starts later: their system
// calls are not interrupted; the waiting thread unblocks them for itself
// while it waits. Idempotent. An error when the handler cannot be set up;
// the signals then keep their default action.
base::Status HoldTerminationSignals();

// Waits until SIGINT or SIGTERM has arrived; returns the signal's number. A
// signal that arrived before the call (since HoldTerminationSignals) is
// returned at once. One waiter at a time: two would share the signals.
int WaitForTermination();

// Waits for SIGINT or SIGTERM on a thread of its own while another thread
// runs an event loop, and calls `on_signal` with the signal's number there,
// at most once. Needs HoldTerminationSignals first. The destructor stops the
// waiting (no call after it returns) and joins the thread.
class TerminationWatch {
 public:
  explicit TerminationWatch(std::function<void(int)> on_signal);
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  int stop_fd_ = -1;  // readable once the destructor runs
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_TERMINATION_H_
