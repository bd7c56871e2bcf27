/*
 * Runs the sync engine. Start returns leases left by an earlier run, launches the lease-sweep and
 * enable-watch threads, then reconciles so that each enabled, unpaused mapping has one
 * mappingRuntime. Stop cancels the shared context, stops the runtimes and joins the threads.
 * reconcile compares the mapping store with runtimes_ under mu_, then stops and starts runtimes
 * outside that lock, and publishes a resting status for each mapping whose runtime went away. The
 * public lifecycle calls serialize on lifecycleMu_, while mu_ guards the runtime map, the flags,
 * the start fault and the kept scan times. Workers report uploads through uploadStarted and
 * uploadFinished, so that the sweep only returns leases that ran out before the oldest upload
 * still in flight.
 */
#include "syncengine/supervisor.h"

#include <algorithm>
#include <thread>

#include "applog/applog.h"
#include "storage/locked_retry.h"
#include "syncengine/runtime.h"

namespace tarvel::syncengine {

namespace {

constexpr char kDetailLockedRetrying[] = "local database is locked by another program; retrying";
// Taken from the error itself, so the detail shown after giving up matches the error's own message
// text.
constexpr std::string_view kDetailLocked = storage::kErrLockedByAnotherProgram.message;
// How long the enable watch waits between tries of the lifecycle lock, each
// after it looked whether the engine is stopping. (A timed lock would do,
// but ThreadSanitizer does not see the clocked lock it is built on here.)
constexpr auto kLifecycleTry = std::chrono::milliseconds(100);

// A non-positive interval means the default: 0 gives kDefaultScanInterval, while 60 gives 60 s.
base::Duration ScanInterval(const mapping::Mapping& m) {
  if (m.ScanIntervalSeconds <= 0) return kDefaultScanInterval;
  return std::chrono::seconds(m.ScanIntervalSeconds);
}

}  // namespace

std::unique_ptr<Supervisor> NewSupervisor(Deps deps) {
  return std::make_unique<Supervisor>(std::move(deps));
}

Supervisor::Supervisor(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Notify) deps_.Notify = std::make_shared<noopNotifier>();
  if (deps_.WorkersPerMapping < 1) deps_.WorkersPerMapping = 2;
  if (deps_.QueueCap < 1) deps_.QueueCap = 100000;
  if (deps_.Clock == nullptr) deps_.Clock = &base::SystemClock();
  if (deps_.PathKey == nullptr) deps_.PathKey = &platform::PathKey;
  // Built after the defaults above because it takes the clock and PathKey. API, Jobs and Manifest
  // have no default and are dereferenced here.
  up_ = std::make_unique<uploader::Uploader>(*deps_.API, *deps_.Jobs, *deps_.Manifest, *deps_.Clock,
                                             uploader::ProcessJitter(), deps_.PathKey);
}

Supervisor::~Supervisor() { Stop(); }

// lifecycleMu_ stays held for the whole call, including the lease recovery that may wait on a
// locked database.
base::Status Supervisor::Start(const base::Context& parent) {
  std::lock_guard lifecycle(lifecycleMu_);
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    // A second Start succeeds without doing anything.
    if (running_) return {};
    base::CancelableContext scope = base::WithCancel(parent);
    ctx_ = scope.ctx;
    cancel_ = scope.cancel;
    running_ = true;
    ctx = scope.ctx;
  }
  // Runs before any runtime exists, so no lease it returns can belong to a live upload here.
  base::Status recovered = recoverOrphanedLeases(ctx);
  // The threads start even when recovery failed. running_ stays true, so a later Stop still
  // cancels and joins them.
  std::thread sweeper([this, ctx] { leaseSweep(ctx); });
  std::thread enable_watch([this, ctx] { enableWatch(ctx); });
  {
    std::lock_guard lock(mu_);
    sweeper_ = std::move(sweeper);
    enableWatch_ = std::move(enable_watch);
  }
  // Each start tells the notifier the pause setting it starts with.
  publishPausedAll();
  // On failure the engine stays running with no runtimes until Stop.
  if (!recovered) return base::Fail(base::Wrap(recovered.error(), "syncengine: recover leases"));
  return reconcile();
}

void Supervisor::Stop() {
  // A Start waiting for a locked database holds lifecycleMu_ until it gives
  // up; ending its scope first makes it give up now.
  base::CancelFunc cancel_start;
  {
    std::lock_guard lock(mu_);
    if (running_) cancel_start = cancel_;
  }
  // Called before taking lifecycleMu_, which a waiting Start holds; taking the lock first would
  // block until the Start gave up.
  if (cancel_start) cancel_start();

  std::lock_guard lifecycle(lifecycleMu_);
  base::CancelFunc cancel;
  std::map<int64_t, std::shared_ptr<mappingRuntime>> taken;
  std::thread sweeper;
  std::thread enable_watch;
  {
    std::lock_guard lock(mu_);
    // The Start above may have failed or been cancelled, yet running_ is still true; only a second
    // Stop returns here.
    if (!running_) return;
    running_ = false;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    ctx_.reset();
    startFault_.reset();
    // The map is moved out so that the runtimes are stopped without holding mu_.
    taken.swap(runtimes_);
    sweeper = std::move(sweeper_);
    enable_watch = std::move(enableWatch_);
  }
  // This ends the runtimes' shared context and wakes the sweeper and the enable watch.
  if (cancel) cancel();
  for (auto& [id, rt] : taken) {
    rt->stop();
    keepLastScan(*rt);
  }
  // startRuntime adds one count per runtime under mu_, so every runtime that was in runtimes_ is
  // covered.
  wg_.Wait();
  // The enable watch may be spinning on lifecycleMu_, which this call holds. It sees ctx done and
  // returns, so the join ends.
  if (sweeper.joinable()) sweeper.join();
  if (enable_watch.joinable()) enable_watch.join();
}

base::Status Supervisor::Refresh() {
  std::lock_guard lifecycle(lifecycleMu_);
  // The mapping store may hold a disabled mapping the watch does not know of.
  enableCheck_.TrySend(true);
  return reconcile();
}

// Callers hold lifecycleMu_. The store is listed before mu_ is taken, so no database call runs
// under mu_.
base::Status Supervisor::reconcile() {
  base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List();
  if (!mappings) return base::Fail(base::Wrap(mappings.error(), "syncengine: list mappings"));

  std::vector<std::shared_ptr<mappingRuntime>> stop_list;
  std::vector<mapping::Mapping> start_list;
  {
    std::lock_guard lock(mu_);
    if (!running_) return {};
    std::map<int64_t, mapping::Mapping> desired;
    // With everything paused nothing is desired, so every runtime is stopped.
    if (!pausedAll_) {
      for (const mapping::Mapping& m : *mappings) {
        if (m.Enabled && !m.Paused) desired.emplace(m.ID, m);
      }
    }
    for (auto it = runtimes_.begin(); it != runtimes_.end();) {
      auto want = desired.find(it->first);
      // A runtime is kept only if its mapping is still desired, it has not ended (for example on a
      // server-side disable) and its config is equal. Reordering exclusion patterns counts as a
      // change and replaces it.
      if (want != desired.end() && !it->second->finished() &&
          it->second->config() == want->second) {
        desired.erase(want);
        ++it;
      } else {
        stop_list.push_back(it->second);
        it = runtimes_.erase(it);
      }
    }
    // What is left in desired has no runtime yet.
    for (auto& [id, m] : desired) start_list.push_back(std::move(m));
  }

  std::set<int64_t> stopped;
  for (auto& rt : stop_list) {
    rt->stop();
    keepLastScan(*rt);
    stopped.insert(rt->config().ID);
  }
  for (const mapping::Mapping& m : start_list) {
    stopped.erase(m.ID);  // restarted: its new runtime publishes
    startRuntime(m);
  }
  publishStopped(*mappings, stopped);

  std::vector<std::shared_ptr<mappingRuntime>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, rt] : runtimes_) all.push_back(rt);
  }
  // Every runtime, kept or new, runs a cycle now.
  for (auto& rt : all) rt->poke();
  return {};
}

// Any runtime still under this id is stopped first, so at most one runs per mapping.
void Supervisor::startRuntime(const mapping::Mapping& m) {
  std::shared_ptr<mappingRuntime> old;
  {
    std::lock_guard lock(mu_);
    auto it = runtimes_.find(m.ID);
    if (it != runtimes_.end()) {
      old = std::move(it->second);
      runtimes_.erase(it);
    }
  }
  if (old) {
    old->stop();
    keepLastScan(*old);
  }

  std::shared_ptr<mappingRuntime> rt;
  {
    std::lock_guard lock(mu_);
    // mu_ was released while the old runtime stopped, so this checks again for a Stop, a pause or
    // a cancelled context.
    if (!running_ || pausedAll_ || !ctx_ || ctx_->Done()) return;
    rt = std::make_shared<mappingRuntime>(this, *ctx_, m);
    // The new runtime starts with the kept scan time, so its first status does not lack one.
    if (auto kept = lastScans_.find(m.ID); kept != lastScans_.end()) {
      rt->setLastScanAt(kept->second);
    }
    runtimes_[m.ID] = rt;
    wg_.Add(1);
  }
  // The first status is published before the runtime starts.
  rt->publishSnapshot();
  rt->start();
}

// With no live runtime, the request goes to the enable watch as a check whether the server
// re-enabled the mapping.
void Supervisor::ScanNow(int64_t mapping_id) {
  std::shared_ptr<mappingRuntime> rt;
  {
    std::lock_guard lock(mu_);
    auto it = runtimes_.find(mapping_id);
    // A runtime that a server-side disable ended stays listed until the
    // next reconciliation.
    if (it == runtimes_.end() || it->second->finished()) {
      enableCheck_.TrySend(true);
      return;
    }
    rt = it->second;
  }
  rt->poke();
}

std::shared_ptr<mappingRuntime> Supervisor::runtimeForTest(int64_t mapping_id) {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(mapping_id);
  return it == runtimes_.end() ? nullptr : it->second;
}

// pausedAll_ is set and the map emptied under one lock, so a concurrent startRuntime sees the
// pause and creates nothing.
void Supervisor::PauseAll() {
  std::lock_guard lifecycle(lifecycleMu_);
  std::map<int64_t, std::shared_ptr<mappingRuntime>> taken;
  {
    std::lock_guard lock(mu_);
    pausedAll_ = true;
    taken.swap(runtimes_);
  }
  std::set<int64_t> stopped;
  for (auto& [id, rt] : taken) {
    rt->stop();
    keepLastScan(*rt);
    stopped.insert(id);
  }
  publishPausedAll();
  // Only mappings that had a runtime get a resting status. If the store can't be read, only an
  // error is logged.
  base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List();
  if (!mappings) {
    applog::Error("syncengine: pause all", {{"error", mappings.error()}});
    return;
  }
  publishStopped(*mappings, stopped);
}

// Clears the flag, then lets reconcile start whichever mappings are desired.
void Supervisor::ResumeAll() {
  std::lock_guard lifecycle(lifecycleMu_);
  {
    std::lock_guard lock(mu_);
    pausedAll_ = false;
  }
  publishPausedAll();
  if (base::Status st = reconcile(); !st) {
    applog::Error("syncengine: resume", {{"error", st.error()}});
  }
}

bool Supervisor::PausedAll() {
  std::lock_guard lock(mu_);
  return pausedAll_;
}

// Called by a runtime; the watch then reads the store again and computes a new wait.
void Supervisor::disabledOnServer() { enableCheck_.TrySend(true); }

void Supervisor::publishPausedAll() { deps_.Notify->PausedAllChanged(PausedAll()); }

// With no scan recorded, any earlier kept time stays as it is.
void Supervisor::keepLastScan(const mappingRuntime& rt) {
  std::optional<base::TimePoint> at = rt.lastScanAt();
  if (!at) return;
  std::lock_guard lock(mu_);
  lastScans_[rt.id()] = *at;
}

std::optional<base::TimePoint> Supervisor::keptLastScan(int64_t mapping_id) {
  std::lock_guard lock(mu_);
  auto it = lastScans_.find(mapping_id);
  if (it == lastScans_.end()) return std::nullopt;
  return it->second;
}

// The shortest scan interval among locally disabled mappings. Disabled mappings with 60 and 0 give
// min(60 s, kDefaultScanInterval). None disabled gives nullopt.
std::optional<base::Duration> Supervisor::enableCheckWait() {
  base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List();
  // Unreadable now: looked at again after the default interval.
  if (!mappings) return kDefaultScanInterval;
  std::optional<base::Duration> wait;
  for (const mapping::Mapping& m : *mappings) {
    if (m.Enabled) continue;
    wait = wait ? std::min(*wait, ScanInterval(m)) : ScanInterval(m);
  }
  return wait;
}

void Supervisor::enableWatch(base::Context ctx) {
  for (;;) {
    const std::optional<base::Duration> wait = enableCheckWait();
    if (wait) {
      base::CancelableContext timer = clock().WithDeadlineAt(ctx, clock().Now() + *wait);
      enableCheck_.Receive(timer.ctx);
      // Releases the timer once a request or the deadline has ended the wait.
      timer.cancel();
    } else {
      enableCheck_.Receive(ctx);
    }
    if (ctx.Done()) return;
    std::set<int64_t> enabled = mirrorServerEnable(ctx);
    if (enabled.empty()) continue;
    // Polled rather than locked, because Stop holds lifecycleMu_ while it joins this thread; a
    // blocking lock would never return.
    while (!lifecycleMu_.try_lock()) {
      if (ctx.Done()) return;
      std::this_thread::sleep_for(kLifecycleTry);
    }
    // The guard ends with this iteration, including on continue.
    std::lock_guard lifecycle(lifecycleMu_, std::adopt_lock);
    if (base::Status st = reconcile(); !st) {
      applog::Error("syncengine: start mappings enabled on server", {{"error", st.error()}});
      continue;
    }
    // One that stays paused gets no runtime to say it is no longer
    // disabled.
    {
      std::lock_guard lock(mu_);
      // Mappings that got a runtime publish their own status. The rest, still paused locally or by
      // PauseAll, get a resting status here, so "disabled" changes to "paused".
      std::erase_if(enabled, [&](int64_t id) { return runtimes_.contains(id); });
    }
    if (enabled.empty()) continue;
    if (base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List(); mappings) {
      publishStopped(*mappings, enabled);
    }
  }
}

// Only mappings disabled locally are looked up on the server. A failed listing returns an empty
// set.
std::set<int64_t> Supervisor::mirrorServerEnable(const base::Context& ctx) {
  base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List();
  if (!mappings) {
    applog::Error("syncengine: list mappings", {{"error", mappings.error()}});
    return {};
  }
  std::set<int64_t> disabled;
  for (const mapping::Mapping& m : *mappings) {
    if (!m.Enabled) disabled.insert(m.ID);
  }
  // With nothing disabled, the server is not asked.
  if (disabled.empty()) return {};
  // Failures are not shown: the mapping stays "disabled" and the runtimes'
  // own polls report the server's reachability.
  base::Result<std::vector<remoteapi::Mapping>> remote = deps_.API->ListMappings(ctx);
  if (!remote) {
    // A failure caused by the engine stopping is not logged.
    if (!ctx.Done()) {
      applog::Debug("syncengine: look for mappings enabled on server", {{"error", remote.error()}});
    }
    return {};
  }
  std::set<int64_t> enabled;
  for (const remoteapi::Mapping& r : *remote) {
    if (!r.Enabled || !disabled.contains(r.ID)) continue;
    // If the local write fails, the id is left out and the mapping stays disabled until the next
    // look.
    if (base::Status st = deps_.Mappings->SetEnabled(r.ID, true); !st) {
      applog::Error("syncengine: mirror remote enable", {{"mapping", r.ID}, {"error", st.error()}});
      continue;
    }
    applog::Info("syncengine: mapping enabled on server", {{"mapping", r.ID}});
    enabled.insert(r.ID);
  }
  return enabled;
}

// Mappings with a runtime report its snapshot; the others get a resting status built from flags
// copied under one lock.
std::optional<std::vector<MappingStatus>> Supervisor::Statuses() {
  base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List();
  if (!mappings) {
    applog::Error("syncengine: statuses", {{"error", mappings.error()}});
    return std::nullopt;
  }
  std::map<int64_t, std::shared_ptr<mappingRuntime>> runtimes;
  bool running;
  bool paused_all;
  std::optional<StartFault> start_fault;
  {
    std::lock_guard lock(mu_);
    // A copy is taken so that the snapshot calls run outside mu_.
    runtimes = runtimes_;
    running = running_;
    paused_all = pausedAll_;
    start_fault = startFault_;
  }
  std::vector<MappingStatus> out;
  out.reserve(mappings->size());
  for (const mapping::Mapping& m : *mappings) {
    if (auto it = runtimes.find(m.ID); it != runtimes.end()) {
      out.push_back(it->second->snapshot());
      continue;
    }
    out.push_back(restingStatus(m, paused_all, running, start_fault));
  }
  return out;
}

// Precedence: disabled, then auth_required, then paused, then start fault, then idle. A mapping
// that is enabled and paused while auth is required shows auth_required.
MappingStatus Supervisor::restingStatus(const mapping::Mapping& m, bool paused_all, bool running,
                                        const std::optional<StartFault>& start_fault) {
  MappingStatus st;
  st.MappingID = m.ID;
  std::tie(st.PendingFiles, st.FailedFiles) = counts(m.ID);
  st.LastScanAt = keptLastScan(m.ID);
  if (!m.Enabled) {
    // Only the server disables a mapping: the local flag mirrors it.
    st.State = kStateDisabled;
    st.Detail = kDetailDisabledOnServer;
  } else if (AuthRequired()) {
    st.State = kStateAuthRequired;
  } else if (m.Paused || paused_all || !running) {
    st.State = kStatePaused;
  } else if (start_fault) {
    st.State = start_fault->State;
    st.Detail = start_fault->Detail;
  } else {
    st.State = kStateIdle;
  }
  return st;
}

// The engine flags are read once under mu_ and used for every listed mapping.
void Supervisor::publishStopped(const std::vector<mapping::Mapping>& mappings,
                                const std::set<int64_t>& stopped) {
  if (stopped.empty()) return;
  bool running;
  bool paused_all;
  std::optional<StartFault> start_fault;
  {
    std::lock_guard lock(mu_);
    running = running_;
    paused_all = pausedAll_;
    start_fault = startFault_;
  }
  for (const mapping::Mapping& m : mappings) {
    if (!stopped.contains(m.ID)) continue;
    deps_.Notify->MappingStatusChanged(restingStatus(m, paused_all, running, start_fault));
  }
}

// Notifies only on the false-to-true change, so repeated rejections notify once.
void Supervisor::setAuthRequired() {
  bool expected = false;
  if (authRequired_.compare_exchange_strong(expected, true)) deps_.Notify->AuthRequired();
}

void Supervisor::clearAuthRequired() {
  // Workers are woken only if the flag was set, since they may be holding off uploads.
  if (authRequired_.exchange(false)) wakeAllWorkers();
}

void Supervisor::wakeAllWorkers() {
  std::vector<std::shared_ptr<mappingRuntime>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, rt] : runtimes_) all.push_back(rt);
  }
  for (auto& rt : all) rt->wakeAllWorkers();
}

// Returns (pending, failed), where pending is waiting_stable plus queued: 3, 2 and 1 give (5, 1).
// A failed count is logged and returns (0, 0).
std::pair<int64_t, int64_t> Supervisor::counts(int64_t mapping_id) const {
  static constexpr std::string_view kCounted[] = {manifest::kStatusWaitingStable,
                                                  manifest::kStatusQueued, manifest::kStatusFailed};
  base::Result<std::map<std::string, int64_t>> by_status =
      deps_.Manifest->CountByStatus(mapping_id, kCounted);
  if (!by_status) {
    applog::Error("syncengine: count manifest",
                  {{"mapping", mapping_id}, {"error", by_status.error()}});
    return {0, 0};
  }
  auto get = [&](const char* status) -> int64_t {
    auto it = by_status->find(status);
    return it == by_status->end() ? 0 : it->second;
  };
  return {get(manifest::kStatusWaitingStable) + get(manifest::kStatusQueued),
          get(manifest::kStatusFailed)};
}

// A multiset, because two uploads can share a claim time.
void Supervisor::uploadStarted(base::TimePoint claimed_at) {
  std::lock_guard lock(leaseMu_);
  inFlight_.insert(claimed_at);
}

void Supervisor::uploadFinished(base::TimePoint claimed_at) {
  std::lock_guard lock(leaseMu_);
  // Erasing by iterator removes one entry, so an equal claim time still in flight stays.
  if (auto it = inFlight_.find(claimed_at); it != inFlight_.end()) inFlight_.erase(it);
}

base::Status Supervisor::recoverOrphanedLeases(const base::Context& ctx) {
  // The single-instance lock is held and no runtime exists yet, so nothing
  // can be uploading: every lease left is an earlier run's.
  int64_t recovered = 0;
  base::Status status = storage::RetryWhileLocked(
      clock(), ctx,
      [&]() -> base::Status {
        TARVEL_ASSIGN_OR_RETURN(recovered, deps_.Jobs->RecoverAllLeases());
        return {};
      },
      [&](const base::Error& err) {
        applog::Warn("syncengine: local database is locked by another program; retrying",
                     {{"error", err}});
        setStartFault(StartFault{kStateStarting, kDetailLockedRetrying});
      });
  if (!status) {
    // Giving up while still locked shows the lock error. Any other failure, including a cancelling
    // Stop, clears the fault.
    if (base::Is(status.error(), storage::kErrLockedByAnotherProgram)) {
      setStartFault(StartFault{kStateError, std::string(kDetailLocked)});
    } else {
      setStartFault(std::nullopt);
    }
    return status;
  }
  setStartFault(std::nullopt);
  if (recovered > 0) {
    applog::Info("syncengine: requeued jobs leased by an earlier run", {{"count", recovered}});
  }
  return {};
}

void Supervisor::setStartFault(std::optional<StartFault> fault) {
  bool paused_all;
  {
    std::lock_guard lock(mu_);
    // No fault before and none now: nothing changes.
    if (!startFault_ && !fault) return;
    startFault_ = fault;
    // A Stop on its way has nothing to show: it reports every mapping as
    // paused.
    if (!running_ || (ctx_ && ctx_->Done())) return;
    paused_all = pausedAll_;
  }
  // Only the change to a fault is published; the runtimes that start next
  // publish their own status.
  if (!fault) return;
  base::Result<std::vector<mapping::Mapping>> mappings = deps_.Mappings->List();
  if (!mappings) return;  // the status query cannot read them either
  for (const mapping::Mapping& m : *mappings) {
    // Only mappings due to run show the fault: enabled, not paused, and not while everything is
    // paused.
    if (!m.Enabled || m.Paused || paused_all) continue;
    deps_.Notify->MappingStatusChanged(restingStatus(m, paused_all, /*running=*/true, fault));
  }
}

base::Result<int64_t> Supervisor::recoverLeases() {
  // A job this process is still uploading may have outlived its lease (leases
  // are not renewed); recovering it would hand it to a second worker. So
  // only leases that ran out before the oldest in-flight claim's lease did
  // are recovered.
  base::TimePoint cutoff = clock().Now();
  {
    std::lock_guard lock(leaseMu_);
    // With the oldest claim at t and now at t+700 s, a 600 s kLease gives a cutoff of t+600 s.
    // Later-expiring leases stay put, including that upload's own.
    if (!inFlight_.empty()) cutoff = std::min(cutoff, *inFlight_.begin() + kLease);
  }
  base::Result<int64_t> n = deps_.Jobs->RecoverExpiredLeases(cutoff);
  if (n && *n > 0) {
    applog::Info("syncengine: requeued jobs with expired leases", {{"count", *n}});
    // Returned jobs can be claimed again, so idle workers are woken.
    wakeAllWorkers();
  }
  return n;
}

// Every kLeaseSweepInterval on the engine clock until ctx ends. A failure is logged, and the next
// sweep tries again.
void Supervisor::leaseSweep(base::Context ctx) {
  for (;;) {
    base::CancelableContext timer =
        clock().WithDeadlineAt(ctx, clock().Now() + kLeaseSweepInterval);
    WaitDone(timer.ctx);
    timer.cancel();
    // The timer context ends on its deadline and on cancellation, so ctx tells the two apart.
    if (ctx.Done()) return;
    if (base::Result<int64_t> n = recoverLeases(); !n) {
      applog::Error("syncengine: recover expired leases", {{"error", n.error()}});
    }
  }
}

}  // namespace tarvel::syncengine
