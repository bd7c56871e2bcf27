#ifndef TARVEL_SYNCENGINE_RUNTIME_H_
#define TARVEL_SYNCENGINE_RUNTIME_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "manifest/file.h"
#include "mapping/model.h"
#include "queue/repository.h"
#include "remoteapi/records.h"
#include "scanner/ignorefile.h"
#include "scanner/scanner.h"
#include "syncengine/local_faults.h"
#include "syncengine/notifier.h"
#include "syncengine/scan_plan.h"
#include "syncengine/signals.h"
#include "syncengine/tree_watcher.h"
#include "uploader/outcome.h"
#include "uploader/record_batch.h"

namespace tarvel::syncengine {

class runtimeHost;

// What a server list poll tells the cycle to do.
enum class pollResult {
  pollContinue,  // mapping exists and is enabled: scan
  pollStop,      // the runtime must end
  pollSkip,      // sign-in required or a client error: no scan this cycle
  pollOffline,   // server unreachable: scan anyway
};

// Lease of a claimed job. Not renewed while the job runs.
inline constexpr base::Duration kLease = std::chrono::seconds(600);
// What one worker leases at a time (its fair part of the ready jobs among
// the mapping's workers, up to these limits): a batch saves a commit per
// job on a backlog of small files, and the byte limit keeps large files
// spread over the workers.
inline constexpr queue::Repository::ClaimLimits kClaimLimits{.max_jobs = 8, .max_bytes = 1 << 20};
// A worker whose claim or look at the retry times failed tries again after
// this long. Otherwise idle workers sleep until they are woken or the
// earliest retry is due.
inline constexpr base::Duration kWorkerIdle = std::chrono::seconds(2);
// Count changes are published at most this often per runtime.
inline constexpr base::Duration kProgressTick = std::chrono::milliseconds(500);
// Scan interval when the mapping gives none.
inline constexpr base::Duration kDefaultScanInterval = std::chrono::seconds(120);
// List-poll backoff while the server is unreachable: 15 s doubling to 300 s.
inline constexpr base::Duration kFirstBackoff = std::chrono::seconds(15);
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(300);
// A burst of changes in a watched tree is scanned once it has been quiet
// this long, or once it has lasted kWatchBurstCap.
inline constexpr base::Duration kWatchQuiet = std::chrono::seconds(1);
inline constexpr base::Duration kWatchBurstCap = std::chrono::seconds(30);

// What an idle worker sleeps until besides a wake-up: nullopt when only a
// wake-up (or cancellation) ends its sleep.
using workerSleep = std::optional<base::TimePoint>;

// The engine's work for one enabled, unpaused mapping: one run task that
// scans and plans, WorkersPerMapping worker tasks that upload, one
// progress task that publishes count changes, and, when the source tree can
// be watched, one watch task that asks for a scan after changes. Created, started and stopped
// by its host, the Supervisor; a changed mapping gets a new runtime.
//
// Locking: `mu_` guards the fields marked below and is only ever held to copy
// or assign them (and to queue a cycle's wake-up or look at the queue with them),
// never across a database, scanner, network, hash or notifier call. It comes
// after the supervisor's mutexes in the lock order; nothing here takes a
// supervisor lock.
class mappingRuntime {
 public:
  // A runtime for `m`, run for `host`, under the scope `parent`; state
  // "starting". Nothing runs until start().
  mappingRuntime(runtimeHost* host, const base::Context& parent, mapping::Mapping m);
  ~mappingRuntime();
  mappingRuntime(const mappingRuntime&) = delete;
  mappingRuntime& operator=(const mappingRuntime&) = delete;

  // Starts the run task.
  void start();
  // Cancels the runtime and waits until its run task has ended.
  void stop();
  // Whether the run task has ended (non-blocking).
  bool finished() const { return exited_.Closed(); }

  // An immediate cycle that also polls the server list.
  void poke();
  // Wakes every idle worker: jobs may be claimable again.
  void wakeAllWorkers();

  mapping::Mapping config() const;
  int64_t id() const;
  std::string sourcePath() const;
  int64_t stableSeconds() const;
  base::Duration cycleWait() const;

  // The current status with counts, without publishing.
  MappingStatus snapshot() const;
  // Publishes the current status.
  void publishSnapshot() const;
  // The start of the last completed scan; nullopt before the first.
  std::optional<base::TimePoint> lastScanAt() const;
  // Before start(): the last scan of the mapping's previous runtime, shown
  // until this one completes a scan of its own.
  void setLastScanAt(base::TimePoint at);

  // --- scan cycle (runtime.cpp) ---
  void run();
  // Asks the run task for a cycle now; requests made while a wake-up is
  // queued make one cycle.
  void requestCycle();
  // Counts the cycle that the run task begins.
  void beginCycle();
  // Waits until a cycle is requested or due, and begins it; false when the
  // runtime is cancelled first.
  bool waitForNextCycle();
  bool cycle();
  // Frees the mapping's rows marked queued whose job is gone, so that the
  // planner looks at them again.
  void releaseOrphanedRows();
  // The exclusions of one scan, and a note for the status detail about
  // ignore rules that cannot be used (empty when there is none).
  struct exclusions {
    std::vector<std::string> patterns;
    std::string note;
  };
  exclusions excludes() const;
  // The rules of the source's ignore file, with the same kind of note.
  struct ignoreRules {
    std::vector<std::string> patterns;
    std::string note;
  };
  ignoreRules ignorePatterns() const;
  // The planning of a scan that started at `scan_start`.
  scanPlan beginPlan(base::TimePoint scan_start);
  // Hashes a ready file and stages its job. `row` describes the file as
  // this scan observed it; `key` is its manifest key. Returns the number of
  // jobs queued by a flush of the staged jobs this call made.
  int hashAndQueue(const manifest::File& row, const std::string& rel_path, const std::string& key);
  // Enqueues the staged jobs and marks their rows queued, a transaction for
  // each, and wakes a worker per job; returns how many were queued.
  int flushStagedJobs();
  base::Status resolveDuplicateJob(queue::Job& job);
  void wakeWorkers(int count);

  // --- the source folder as a mount point (source_mount.cpp) ---
  // Reads what the last complete scan remembered, once; run task only.
  void loadMountMemory();
  // False, with "source_unavailable" shown, when the source folder was a
  // mount point (at the last complete scan, or when this cycle began) and is
  // not one now: its file system went away and the folder reads as empty.
  // `mounted` gets what was found; nullopt when the folder cannot be
  // examined, which the scan then reports.
  bool sourceMounted(std::optional<bool>* mounted);
  // After a complete scan: remembers, across restarts, whether the source
  // folder was a mount point.
  void rememberMount(bool mounted);
  // For the uploader, when a file cannot be found: whether the source folder
  // is still mounted if it should be. Shows "source_unavailable" when not.
  bool sourcePresent();
  // --- watching (watch.cpp) ---
  // Starts watching the source tree when the engine has a watcher; logs
  // the outcome. Before the first cycle, so no change can fall between the
  // scan and the watch.
  void startWatching();
  void watchLoop();
  // Back to interval scans, with one warning.
  void stopWatching(const base::Error& err);
  // The folder predicate of the mapping's exclusion patterns.
  ExcludedDirFunc excludedDirs() const;

  // --- workers (worker.cpp) ---
  void worker(int index);
  // Sleeps until woken, cancelled or `until`; false only when cancelled.
  bool workerSleepUntil(int index, workerSleep until);
  // When the earliest job waiting for a retry is due; nullopt when none is.
  workerSleep nextRetryDue();
  bool uploadsBlocked() const;
  void applyOutcome(uploader::Outcome outcome, const queue::Job& job);
  // Hands the job back to the queue, attempts kept; a failure is reported
  // as `what`.
  void requeue(const queue::Job& job, std::string_view what);
  // What one worker is in the middle of, for the progress task.
  struct workerSlot {
    // The records of finished uploads it holds back.
    uploader::RecordBatch held;
    // The upload it is sending: bytes read so far and the file's size (0:
    // none).
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> size{0};
  };
  // Uploads a claimed batch in order, holding the records of small uploads
  // in the slot; what is left when the runtime stops or uploads are blocked
  // goes back to the queue.
  void uploadBatch(std::span<const queue::Job> jobs, workerSlot& slot);
  void jobStarted();
  void jobFinished();

  // --- state and status (status.cpp) ---
  std::string workState() const;
  std::string workStateLocked() const;
  // The work state, with the detail the last cycle left for it.
  void setWorkState();
  // The cycle's end (or a cycle that stops at the queue cap): the work state
  // with `detail`, which stays while jobs start and finish, until the next
  // cycle.
  void setCycleWorkState(std::string_view detail);
  void setCycleState(std::string_view state, std::string_view detail);
  void setState(std::string_view state, std::string_view detail);
  // Shows a failing local database ("error" with its text), or, with
  // nullopt, returns from that to the work state, unless another state has
  // been shown since.
  void showLocalFault(const std::optional<std::string>& fault);
  // A read or write of the cycle that failed: logged through faults_ and
  // remembered, so that the cycle does not count as a success.
  void cycleStoreFailed(std::string_view what, const base::Error& err);
  // Changes state and detail and publishes, unless `allowed` is given and
  // the current state is not in it, or nothing would change.
  void applyState(std::string_view state, std::string_view detail,
                  std::optional<std::initializer_list<std::string_view>> allowed);
  MappingStatus statusLocked() const;
  // Fills the counts and the bytes being sent, and tells the notifier.
  void publish(MappingStatus status) const;
  void addSending(MappingStatus& status) const;
  void progressLoop();
  // Writes the records the workers hold, then publishes if counts changed.
  void flushProgress();
  // Counts may have changed: the progress task publishes within kProgressTick.
  void noteProgress();

  // --- server list poll (poll.cpp) ---
  bool listDue() const;
  pollResult pollMappingList();
  pollResult handleListError(const base::Error& err);
  void enterOffline(const base::Error& err);
  void backoffListPoll();
  void clearOffline();
  static std::optional<remoteapi::Mapping> findMapping(const std::vector<remoteapi::Mapping>& list,
                                                       int64_t id);

  // Test access to fields guarded by mu_.
  std::pair<std::string, std::string> stateForTest() const;
  base::Duration backoffForTest() const;
  std::optional<base::TimePoint> nextListAtForTest() const;
  bool offlineForTest() const { return offline_.load(); }
  // Cycles begun and ended by the run task.
  int64_t cyclesStartedForTest() const { return cyclesStarted_.load(); }
  int64_t cyclesDoneForTest() const { return cyclesDone_.load(); }
  // Whether a requested cycle has yet to begin.
  bool scanPendingForTest() const {
    std::lock_guard lock(mu_);
    return cycleWakePending_;
  }
  bool targetGoneForTest() const { return targetGone_.load(); }
  bool sourceUnmountedForTest() const { return sourceUnmounted_.load(); }
  // Per worker: nullopt while it works, else what its sleep waits for.
  std::vector<std::optional<workerSleep>> workerSleepsForTest() const;
  int64_t claimsForTest() const { return claims_.load(); }
  bool watchingForTest() const { return watching_.load(); }

 private:
  mappingRuntime(runtimeHost* host, base::CancelableContext scope, mapping::Mapping m);
  base::Clock& clock() const;
  base::TimePoint now() const;

  runtimeHost* const host_;
  const base::Context ctx_;
  const base::CancelFunc cancel_;
  std::thread run_thread_;
  std::vector<std::thread> workers_;  // worker tasks and the progress task; run task only
  onceSignal exited_;
  mutable base::SignalQueue<bool> scanNow_{1};
  mutable base::SignalQueue<bool> wake_{64};
  base::SignalQueue<bool> progressWake_{1};
  std::atomic<bool> targetGone_{false};
  std::atomic<bool> offline_{false};
  std::atomic<bool> progressDirty_{false};
  // The source folder is expected to be a mount point.
  std::atomic<bool> expectMount_{false};
  // It was expected to be one and is not (or cannot be examined): no uploads.
  std::atomic<bool> sourceUnmounted_{false};
  std::atomic<int64_t> cyclesStarted_{0};
  std::atomic<int64_t> cyclesDone_{0};
  std::atomic<int64_t> claims_{0};
  std::atomic<bool> watching_{false};
  // Per worker, made with the runtime and then never changed; the progress
  // task writes the records held at each tick, so that no count
  // waits for a slow upload, and publishes the bytes being sent.
  std::vector<std::unique_ptr<workerSlot>> slots_;
  // Created by the run task before it starts the other tasks; then the
  // watch task's alone.
  std::unique_ptr<TreeWatcher> watcher_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  const mapping::Mapping m_;  // never changed in place
  std::string state_ = kStateStarting;
  std::string detail_;
  // The detail of the last cycle's work state, kept by setWorkState.
  std::string workDetail_;
  std::optional<base::TimePoint> lastScanAt_;
  int active_ = 0;
  base::Duration backoff_{0};
  std::optional<base::TimePoint> nextListAt_;  // nullopt: due now
  // A poke asked for a list poll; survives the backoff that a poll already
  // in flight sets when it fails, so the poke is never swallowed.
  bool listRequested_ = false;
  // A wake-up in scanNow_, or one the run task took for a cycle it has not
  // begun yet: the queue alone would look empty in between.
  bool cycleWakePending_ = false;
  std::string offlineReason_;
  std::vector<std::optional<workerSleep>> workerSleeps_;  // by worker index

  // The run task's own: whether a database call of the current cycle failed.
  bool cycleStoreFailed_ = false;
  // The run task's own: whether the source was a mount point at the last
  // complete scan, as stored; nullopt until read.
  std::optional<bool> mountRemembered_;
  // The run task's own: when the last cycle's earliest waiting file can
  // become stable.
  std::optional<base::TimePoint> nextStableAt_;
  // Jobs hashed but not yet enqueued, and since when (cycle task only).
  std::vector<queue::Job> staged_;
  std::chrono::steady_clock::time_point stagedSince_;
  LocalFaults faults_;
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_RUNTIME_H_
