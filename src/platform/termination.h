#ifndef TARVEL_PLATFORM_TERMINATION_H_
#define TARVEL_PLATFORM_TERMINATION_H_

#include <atomic>
#include <functional>
#include <thread>

namespace tarvel::platform {

// Keeps SIGINT and SIGTERM from ending the process so that
// WaitForTermination can take them instead. Call it before any thread is
// started: threads inherit the mask of the thread that creates them.
void HoldTerminationSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal's number.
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
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_TERMINATION_H_
