#include <fmt/format.h>

#include "syncengine/runtime.h"
#include "syncengine/runtime_host.h"

namespace tarvel::syncengine {

void mappingRuntime::worker(int index) {
  const std::string owner = fmt::format("m{}-w{}", id(), index);
  queue::Repository::ClaimLimits limits = kClaimLimits;
  limits.sharers = host_->deps().WorkersPerMapping;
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
    base::Result<std::vector<queue::Job>> jobs =
        host_->deps().Jobs->ClaimBatch(id(), owner, kLease, claimed_at, limits);
    if (jobs && !jobs->empty()) {
      if (!busy) jobStarted();
      busy = true;
      faults_.WriteSucceeded();
      uploadBatch(*jobs, *slots_[index]);
      host_->uploadFinished(claimed_at);
      continue;
    }
    host_->uploadFinished(claimed_at);
    goIdle();
    if (!jobs) {
      faults_.WriteFailed("syncengine: claim job", jobs.error());
      if (!workerSleepUntil(index, now() + kWorkerIdle)) break;
      continue;
    }
    // Nothing to claim: a new job comes with a wake-up from the cycle or
    // the lease sweep, a retry is due at its time.
    if (!workerSleepUntil(index, nextRetryDue())) break;
  }
  goIdle();
}

void mappingRuntime::uploadBatch(std::span<const queue::Job> jobs, workerSlot& slot) {
  uploader::RecordBatch& held = slot.held;
  // The records of the batch's small uploads share one commit. Every
  // finished upload notes progress: the progress task writes what is still
  // held before it counts, so a publication includes them even while the
  // next upload takes its time.
  auto flush = [&] {
    if (held.empty()) return;
    host_->up().FlushRecords(ctx_, held, faults_);
    noteProgress();
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (ctx_.Done() || uploadsBlocked()) {
      flush();
      // Stopping, or blocked since the claim (the server went away, a job of
      // this batch needed a sign-in): the rest of the batch waits in the
      // queue, attempts kept.
      for (const queue::Job& job : jobs.subspan(i)) requeue(job, "syncengine: requeue blocked job");
      return;
    }
    // A large upload does not keep the records of the uploads before it
    // waiting.
    if (held.bytes() + jobs[i].ExpectedSize > kClaimLimits.max_bytes) flush();
    // A large file's bytes are published as they go; a small one's upload
    // is over before the next tick anyway.
    const bool large = jobs[i].ExpectedSize > kClaimLimits.max_bytes;
    slot.sent.store(0);
    slot.size.store(jobs[i].ExpectedSize);
    uploader::Outcome outcome = host_->up().Process(
        ctx_, jobs[i], sourcePath(), faults_, [this] { return sourcePresent(); }, &held,
        [&](int64_t sent) {
          slot.sent.store(sent);
          if (large) noteProgress();
        });
    slot.size.store(0);
    slot.sent.store(0);
    applyOutcome(outcome, jobs[i]);
    noteProgress();
  }
  flush();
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
    case uploader::OutcomeRetry:
      // A refusal that may pass (a server error, a lost connection) is a
      // reason to check the server now rather than at the next interval: if
      // it is down, the list poll shows the mapping offline with its answer.
      poke();
      break;
    case uploader::OutcomeCanceled:
      // Stopping: a job this leaves leased comes back when its lease runs
      // out or when the engine next starts.
      requeue(job, "syncengine: requeue canceled job");
      break;
    case uploader::OutcomeSourceUnavailable:
      // The job waits, attempts kept, until the source is mounted again.
      requeue(job, "syncengine: requeue job of unmounted source");
      break;
    default:
      break;
  }
}

void mappingRuntime::requeue(const queue::Job& job, std::string_view what) {
  if (base::Status st = host_->deps().Jobs->Requeue(job.ID); !st) {
    faults_.WriteFailed(what, st.error());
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
