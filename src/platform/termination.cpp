#include "platform/termination.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace tarvel::platform {
namespace {

// The handler writes each signal's number as one byte; the waiters read
// them. Both ends never block: a full pipe already holds a signal to act on.
int signal_pipe[2] = {-1, -1};
// The process that set the handler up. A child between fork and exec runs
// the same handler on the same pipe, and its signals are not ours.
pid_t owner = 0;

void OnTermination(int sig) {
  if (getpid() != owner) return;
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  const ssize_t ignored = write(signal_pipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

base::Status SetUpHandler() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(std::string("termination signals: pipe: ") + strerror(errno));
  }
  owner = getpid();
  struct sigaction action = {};
  action.sa_handler = &OnTermination;
  action.sa_mask = TerminationSignals();
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (sigaction(sig, &action, nullptr) != 0) {
      return base::Fail(std::string("termination signals: sigaction: ") + strerror(errno));
    }
  }
  return {};
}

// Takes the next recorded signal; 0 when `stop_fd` became readable or
// `stopping` was set first. The signals are unblocked in this thread while
// it waits, so that one arriving while every other thread blocks them (or
// one left pending from before) reaches the handler here.
int AwaitSignal(int stop_fd, const std::atomic<bool>* stopping) {
  const sigset_t set = TerminationSignals();
  sigset_t previous;
  pthread_sigmask(SIG_UNBLOCK, &set, &previous);
  int sig = 0;
  while (sig == 0 && (stopping == nullptr || !stopping->load())) {
    pollfd fds[2] = {{.fd = signal_pipe[0], .events = POLLIN, .revents = 0},
                     {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    // Without a descriptor to be woken by, a stop is noticed within 100 ms.
    const int timeout_ms = stop_fd < 0 && stopping != nullptr ? 100 : -1;
    if (poll(fds, 2, timeout_ms) < 0) continue;  // EINTR: the handler ran here
    if ((fds[1].revents & POLLIN) != 0) break;
    unsigned char number = 0;
    if ((fds[0].revents & POLLIN) != 0 && read(signal_pipe[0], &number, 1) == 1) sig = number;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return sig;
}

}  // namespace

base::Status HoldTerminationSignals() {
  static std::once_flag once;
  static base::Status set_up;
  std::call_once(once, [] { set_up = SetUpHandler(); });
  if (!set_up) return set_up;
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return {};
}

int WaitForTermination() { return AwaitSignal(-1, nullptr); }

TerminationWatch::TerminationWatch(std::function<void(int)> on_signal)
    : stop_fd_(eventfd(0, EFD_CLOEXEC)), thread_([this, on_signal = std::move(on_signal)] {
        const int sig = AwaitSignal(stop_fd_, &stopping_);
        if (sig != 0 && !stopping_.load()) on_signal(sig);
      }) {}

TerminationWatch::~TerminationWatch() {
  stopping_.store(true);
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    const ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
  }
  thread_.join();
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace tarvel::platform
