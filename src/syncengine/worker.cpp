#include <fmt/format.h>

#include "syncengine/runtime.h"
#include "syncengine/runtime_host.h"

namespace tarvel::syncengine {

void mappingRuntime::worker(int index) {
  const std::string owner = fmt::format("m{}-w{}", id(), index);
  // A worker stays busy from its first job until it runs out of work, so
  // the state does not flip to idle and back (each flip publishes, and
  // counts the manifest) between two jobs of a backlog.
  bool busy = false;
  auto goIdle = [&] {
    if (busy) jobFinished();
    busy = false;
  };
  while (!ctx_.Done()) {
    // Whatever ends the block (a list poll that works again, a sign-in)
    // wakes the workers.
    if (uploadsBlocked()) {
      goIdle();
      if (!workerSleepUntil(index, std::nullopt)) break;
      continue;
    }
    const base::TimePoint claimed_at = now();
    host_->uploadStarted(claimed_at);
    claims_.fetch_add(1);
    base::Result<std::optional<queue::Job>> job =
        host_->deps().Jobs->Claim(id(), owner, kLease, claimed_at);
    if (job && *job && uploadsBlocked()) {
      // Blocked since the check above (the server went away while this
      // worker waited for the database): the job waits too, attempts kept.
      if (base::Status st = host_->deps().Jobs->Requeue((*job)->ID); !st) {
        faults_.WriteFailed("syncengine: requeue blocked job", st.error());
      }
      host_->uploadFinished(claimed_at);
      continue;
    }
    if (job && *job) {
      if (!busy) jobStarted();
      busy = true;
      faults_.WriteSucceeded();
      uploader::Outcome outcome = host_->up().Process(ctx_, **job, sourcePath(), faults_,
                                                      [this] { return sourcePresent(); });
      applyOutcome(outcome, **job);
      host_->uploadFinished(claimed_at);
      noteProgress();
      continue;
    }
    host_->uploadFinished(claimed_at);
    goIdle();
    if (!job) {
      faults_.WriteFailed("syncengine: claim job", job.error());
      if (!workerSleepUntil(index, now() + kWorkerIdle)) break;
      continue;
    }
    // Nothing to claim: a new job comes with a wake-up from the cycle or
    // the lease sweep, a retry is due at its time.
    if (!workerSleepUntil(index, nextRetryDue())) break;
  }
  goIdle();
}

workerSleep mappingRuntime::nextRetryDue() {
  base::Result<std::optional<base::TimePoint>> due = host_->deps().Jobs->NextRetryAt(id());
  if (!due) {
    faults_.WriteFailed("syncengine: read next retry time", due.error());
    return now() + kWorkerIdle;
  }
  return *due;
}

bool mappingRuntime::workerSleepUntil(int index, workerSleep until) {
  {
    std::lock_guard lock(mu_);
    workerSleeps_[index] = until;
  }
  std::optional<bool> signal;
  if (until) {
    base::CancelableContext timer = clock().WithDeadlineAt(ctx_, *until);
    signal = wake_.Receive(timer.ctx);
    timer.cancel();
  } else {
    signal = wake_.Receive(ctx_);
  }
  {
    std::lock_guard lock(mu_);
    workerSleeps_[index].reset();
  }
  return signal.has_value() || !ctx_.Done();
}

bool mappingRuntime::uploadsBlocked() const {
  return host_->AuthRequired() || offline_.load() || targetGone_.load() || sourceUnmounted_.load();
}

void mappingRuntime::applyOutcome(uploader::Outcome outcome, const queue::Job& job) {
  switch (outcome) {
    case uploader::OutcomeAuthRequired:
      host_->setAuthRequired();
      setState(kStateAuthRequired, "sign-in required");
      break;
    case uploader::OutcomeTargetGone:
      targetGone_.store(true);
      poke();
      break;
    case uploader::OutcomeCanceled:
      // Stopping: a job this leaves leased comes back when its lease runs
      // out or when the engine next starts.
      if (base::Status st = host_->deps().Jobs->Requeue(job.ID); !st) {
        faults_.WriteFailed("syncengine: requeue canceled job", st.error());
      }
      break;
    case uploader::OutcomeSourceUnavailable:
      // The job waits, attempts kept, until the source is mounted again.
      if (base::Status st = host_->deps().Jobs->Requeue(job.ID); !st) {
        faults_.WriteFailed("syncengine: requeue job of unmounted source", st.error());
      }
      break;
    default:
      break;
  }
}

void mappingRuntime::jobStarted() {
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  setWorkState();
}

void mappingRuntime::jobFinished() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  setWorkState();
}

}  // namespace tarvel::syncengine
