/*
 * Keeps a mapping's shown state and detail under mu_ and publishes each change through the host's
 * notifier, adding pending and failed counts and the bytes of uploads in flight. Work states (idle
 * or syncing, from active_) give way to a current fault, shown as error, and to offline mode.
 * showLocalFault clears only an error whose detail starts with the local-fault prefix.
 * progressLoop gathers the notes from noteProgress into at most one flush and publication per
 * tick.
 */
#include <algorithm>

#include "syncengine/runtime.h"
#include "syncengine/runtime_host.h"
#include "syncengine/signals.h"

namespace tarvel::syncengine {

std::string mappingRuntime::workState() const {
  std::lock_guard lock(mu_);
  return workStateLocked();
}

// An active_ of zero or below reads as idle; an active_ of 2 reads as syncing.
std::string mappingRuntime::workStateLocked() const {
  return active_ <= 0 ? kStateIdle : kStateSyncing;
}

void mappingRuntime::setWorkState() {
  std::string state, detail;
  {
    std::lock_guard lock(mu_);
    state = workStateLocked();
    detail = workDetail_;
  }
  // Starting or finishing a job never hides a fault state.
  applyState(state, detail, {{kStateStarting, kStateScanning, kStateIdle, kStateSyncing}});
}

void mappingRuntime::setCycleWorkState(std::string_view detail) {
  {
    std::lock_guard lock(mu_);
    // Stored before the state is worked out, so a later setWorkState repeats this same detail.
    workDetail_ = detail;
  }
  setCycleState(workState(), detail);
}

void mappingRuntime::setCycleState(std::string_view state, std::string_view detail) {
  // Precedence: a current fault wins over offline, and offline wins over the given state.
  if (std::optional<std::string> fault = faults_.Current()) {
    applyState(kStateError, *fault, std::nullopt);
    return;
  }
  if (!offline_.load()) {
    applyState(state, detail, std::nullopt);
    return;
  }
  std::string offline_detail(detail);
  // Offline with no detail of its own falls back to the stored offline reason.
  if (offline_detail.empty()) {
    std::lock_guard lock(mu_);
    offline_detail = offlineReason_;
  }
  applyState(kStateOffline, offline_detail, std::nullopt);
}

void mappingRuntime::setState(std::string_view state, std::string_view detail) {
  applyState(state, detail, std::nullopt);
}

void mappingRuntime::showLocalFault(const std::optional<std::string>& fault) {
  if (fault) {
    setState(kStateError, *fault);
    return;
  }
  MappingStatus status;
  {
    std::lock_guard lock(mu_);
    // Only an error raised as a local fault is cleared here; any other error stays shown.
    if (state_ != kStateError || !detail_.starts_with(kLocalFaultPrefix)) return;
    if (offline_.load()) {
      state_ = kStateOffline;
      detail_ = offlineReason_;
    } else {
      state_ = workStateLocked();
      detail_ = workDetail_;
    }
    status = statusLocked();
  }
  publish(std::move(status));
}

void mappingRuntime::applyState(std::string_view state, std::string_view detail,
                                std::optional<std::initializer_list<std::string_view>> allowed) {
  MappingStatus status;
  {
    std::lock_guard lock(mu_);
    // When allowed is given, it lists the only current states this call may replace.
    if (allowed && std::find(allowed->begin(), allowed->end(), state_) == allowed->end()) return;
    // An unchanged state and detail publishes nothing, so repeated calls do not resend the same
    // status.
    if (state_ == state && detail_ == detail) return;
    state_ = state;
    detail_ = detail;
    status = statusLocked();
  }
  publish(std::move(status));
}

MappingStatus mappingRuntime::statusLocked() const {
  MappingStatus status;
  status.MappingID = m_.ID;
  status.State = state_;
  status.LastScanAt = lastScanAt_;
  status.Detail = detail_;
  return status;
}

void mappingRuntime::addSending(MappingStatus& status) const {
  for (const std::unique_ptr<workerSlot>& slot : slots_) {
    const int64_t size = slot->size.load();
    // Only slots with a positive size count; sent is capped at size, so a slot at 120 of 100 bytes
    // adds 100 sent.
    if (size <= 0) continue;
    status.UploadBytesTotal += size;
    status.UploadBytesSent += std::min(slot->sent.load(), size);
  }
}

void mappingRuntime::publish(MappingStatus status) const {
  // Counts and sending bytes are added outside mu_, since callers release the lock before
  // publishing.
  std::tie(status.PendingFiles, status.FailedFiles) = host_->counts(status.MappingID);
  addSending(status);
  host_->deps().Notify->MappingStatusChanged(status);
}

std::optional<base::TimePoint> mappingRuntime::lastScanAt() const {
  std::lock_guard lock(mu_);
  return lastScanAt_;
}

void mappingRuntime::setLastScanAt(base::TimePoint at) {
  std::lock_guard lock(mu_);
  lastScanAt_ = at;
}

MappingStatus mappingRuntime::snapshot() const {
  MappingStatus status;
  {
    std::lock_guard lock(mu_);
    status = statusLocked();
  }
  std::tie(status.PendingFiles, status.FailedFiles) = host_->counts(status.MappingID);
  addSending(status);
  return status;
}

void mappingRuntime::publishSnapshot() const {
  MappingStatus status;
  {
    std::lock_guard lock(mu_);
    status = statusLocked();
  }
  publish(std::move(status));
}

void mappingRuntime::progressLoop() {
  // Sleeps until counts may have changed, then lets changes gather for one
  // tick: at most one publication per tick, and no timer while nothing
  // happens.
  for (;;) {
    // A failed Receive ends the loop, but progress noted so far is still flushed once.
    if (!progressWake_.Receive(ctx_)) {
      flushProgress();
      return;
    }
    base::CancelableContext tick = clock().WithDeadlineAt(ctx_, now() + kProgressTick);
    // Returns at the tick deadline or earlier if ctx_ ends; the deadline is then cancelled before
    // flushing.
    WaitDone(tick.ctx);
    tick.cancel();
    flushProgress();
    if (ctx_.Done()) return;
  }
}

void mappingRuntime::flushProgress() {
  // The flag is cleared before flushing, so a note arriving mid-flush sets it again and is
  // published at the next tick.
  if (!progressDirty_.exchange(false)) return;
  for (const std::unique_ptr<workerSlot>& slot : slots_) {
    host_->up().FlushRecords(ctx_, slot->held, faults_);
  }
  publishSnapshot();
}

void mappingRuntime::noteProgress() {
  // The flag is set before the wake, so the loop that wakes finds it set.
  progressDirty_.store(true);
  progressWake_.TrySend(true);
}

std::vector<std::optional<workerSleep>> mappingRuntime::workerSleepsForTest() const {
  std::lock_guard lock(mu_);
  return workerSleeps_;
}

std::pair<std::string, std::string> mappingRuntime::stateForTest() const {
  std::lock_guard lock(mu_);
  return {state_, detail_};
}

}  // namespace tarvel::syncengine
