#ifndef TARVEL_SYNCENGINE_RUNTIME_HOST_H_
#define TARVEL_SYNCENGINE_RUNTIME_HOST_H_

#include <cstdint>
#include <utility>

#include "base/clock.h"
#include "syncengine/deps.h"
#include "syncengine/signals.h"
#include "uploader/uploader.h"

namespace tarvel::syncengine {

// What a mappingRuntime needs from the engine that runs it: the shared
// dependencies and uploader, the engine-wide auth flag, the lease
// bookkeeping and the wait group of run tasks. The host outlives its
// runtimes; every call may come from any runtime thread.
class runtimeHost {
 public:
  virtual ~runtimeHost() = default;

  virtual const Deps& deps() const = 0;
  virtual uploader::Uploader& up() = 0;
  virtual base::Clock& clock() const = 0;
  // The server rejected the sign-in or the device; no uploads anywhere until
  // a list poll succeeds.
  virtual bool AuthRequired() const = 0;
  virtual void setAuthRequired() = 0;
  // Clears the flag; the workers it held back are woken.
  virtual void clearAuthRequired() = 0;
  // A poll found the mapping disabled on the server and stored it so; the
  // runtime is about to end.
  virtual void disabledOnServer() = 0;
  // (pending, failed) manifest rows of the mapping; (0, 0) when unreadable.
  virtual std::pair<int64_t, int64_t> counts(int64_t mapping_id) const = 0;
  // Claim times of the jobs the workers of this process hold right now, so
  // that a lease sweep leaves their jobs alone.
  virtual void uploadStarted(base::TimePoint claimed_at) = 0;
  virtual void uploadFinished(base::TimePoint claimed_at) = 0;
  // One count per runtime run task; the run task marks it done as it ends.
  virtual waitGroup& wg() = 0;
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_RUNTIME_HOST_H_
