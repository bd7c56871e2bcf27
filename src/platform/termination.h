#ifndef TARVEL_PLATFORM_TERMINATION_H_
#define TARVEL_PLATFORM_TERMINATION_H_

namespace tarvel::platform {

// Keeps SIGINT and SIGTERM from ending the process so that
// WaitForTermination can take them instead. Call it before any thread is
// started: threads inherit the mask of the thread that creates them.
void HoldTerminationSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal's number.
int WaitForTermination();

}  // namespace tarvel::platform

#endif  // TARVEL_PLATFORM_TERMINATION_H_
