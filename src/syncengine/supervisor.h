#ifndef TARVEL_SYNCENGINE_SUPERVISOR_H_
#define TARVEL_SYNCENGINE_SUPERVISOR_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "mapping/model.h"
#include "syncengine/deps.h"
#include "syncengine/notifier.h"
#include "syncengine/runtime_host.h"
#include "syncengine/signals.h"
#include "uploader/uploader.h"

namespace tarvel::syncengine {

class mappingRuntime;

// Jobs whose leases ran out are put back in the queue this often while the
// engine runs, so a job whose worker could not give it back (its database
// write failed) does not wait for the next start. Every start returns all
// leased jobs at once.
inline constexpr base::Duration kLeaseSweepInterval = std::chrono::seconds(60);

// What a mapping that is due to run shows while the engine's start cannot
// get at the database, and after it gave up.
struct StartFault {
  std::string State;
  std::string Detail;
};

// The sync engine of one signed-in connection: one mappingRuntime per stored
// mapping that is enabled and not paused, reconciled with the mapping store
// on request, plus the engine-wide auth-required flag.
//
// Lock order: lifecycleMu_ before mu_ before any runtime's mutex. No engine
// lock is held across a database, network, file or notifier call, except
// that lifecycleMu_ is held while runtimes are stopped and while a new
// runtime publishes its first status.
class Supervisor final : public runtimeHost {
 public:
  // Applies the defaults of NewSupervisor.
  explicit Supervisor(Deps deps);
  // Stops the engine if it runs.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Returns every job still leased by an earlier run to the queue and
  // starts the runtimes; a second Start does nothing. While another program
  // holds the database locked, it retries for up to a minute and the
  // mappings show so. Errors: "syncengine: recover leases: ..." (running, no
  // runtimes) or "syncengine: list mappings: ...".
  base::Status Start(const base::Context& parent);
  // Cancels every runtime and waits until all have ended; a Start waiting
  // for the database gives up at once. Publishes nothing.
  void Stop();
  // Reconciles the runtimes with the mapping store and pokes them all.
  base::Status Refresh();
  // An immediate cycle of that mapping's runtime; without one (the mapping
  // disabled on the server), an immediate look whether the server enabled it
  // again.
  void ScanNow(int64_t mapping_id);
  // Stops every runtime until ResumeAll; kept in memory only. Each change is
  // told to the notifier.
  void PauseAll();
  void ResumeAll();
  bool PausedAll();
  // One status per stored mapping in ascending id order; nullopt when the
  // mapping store cannot be read.
  std::optional<std::vector<MappingStatus>> Statuses();
  // The server rejected the sign-in or the device; no uploads anywhere until
  // a list poll succeeds.
  bool AuthRequired() const override { return authRequired_.load(); }

  // --- runtimeHost ---
  const Deps& deps() const override { return deps_; }
  uploader::Uploader& up() override { return *up_; }
  base::Clock& clock() const override { return *deps_.Clock; }
  void setAuthRequired() override;
  void clearAuthRequired() override;
  void disabledOnServer() override;
  std::pair<int64_t, int64_t> counts(int64_t mapping_id) const override;
  void uploadStarted(base::TimePoint claimed_at) override;
  void uploadFinished(base::TimePoint claimed_at) override;
  waitGroup& wg() override { return wg_; }

  std::shared_ptr<mappingRuntime> runtimeForTest(int64_t mapping_id);

 private:
  // The status of a mapping that has no runtime, from its flags and the
  // engine's.
  MappingStatus restingStatus(const mapping::Mapping& m, bool paused_all, bool running,
                              const std::optional<StartFault>& start_fault);
  // Publishes the resting status of each listed mapping whose runtime was
  // just stopped while the mapping stays (paused, disabled, all paused), or
  // that was enabled on the server while paused, so that a page showing its
  // last status sees it at rest.
  void publishStopped(const std::vector<mapping::Mapping>& mappings,
                      const std::set<int64_t>& stopped);
  base::Status reconcile();
  void startRuntime(const mapping::Mapping& m);
  // At start, with no upload running: every leased job back to the queue,
  // waiting while the database is locked.
  base::Status recoverOrphanedLeases(const base::Context& ctx);
  // Shows `fault` (nullopt: nothing) on every mapping due to run and
  // publishes it.
  void setStartFault(std::optional<StartFault> fault);
  // While running: jobs whose leases ran out back to the queue; count or
  // error.
  base::Result<int64_t> recoverLeases();
  void leaseSweep(base::Context ctx);
  // Wakes every idle worker of every runtime: jobs may be claimable again.
  void wakeAllWorkers();
  // A mapping disabled on the server has no runtime to poll for it, so this
  // task reads the server's list for those mappings, at the shortest of
  // their scan intervals or when asked (enableCheck_), and starts again the
  // ones enabled there.
  void enableWatch(base::Context ctx);
  // Stores as enabled every locally disabled mapping the server lists as
  // enabled; their ids.
  std::set<int64_t> mirrorServerEnable(const base::Context& ctx);
  // How long the watch waits for its next look; nullopt: no mapping is
  // disabled, only a request or a reconciliation wakes it.
  std::optional<base::Duration> enableCheckWait();
  // Keeps the last scan time of a runtime that is being stopped, for the
  // status at rest and for the mapping's next runtime.
  void keepLastScan(const mappingRuntime& rt);
  std::optional<base::TimePoint> keptLastScan(int64_t mapping_id);
  void publishPausedAll();

  Deps deps_;
  std::unique_ptr<uploader::Uploader> up_;
  std::atomic<bool> authRequired_{false};
  // The enable watch only tries it (see enableWatch), so that it can give
  // up when Stop, which holds it while it joins the watch, is under way.
  std::mutex lifecycleMu_;

  std::mutex mu_;
  // Guarded by mu_:
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  std::map<int64_t, std::shared_ptr<mappingRuntime>> runtimes_;
  bool pausedAll_ = false;
  bool running_ = false;
  std::optional<StartFault> startFault_;
  std::thread sweeper_;
  std::thread enableWatch_;
  std::map<int64_t, base::TimePoint> lastScans_;  // of stopped runtimes

  base::SignalQueue<bool> enableCheck_{1};

  waitGroup wg_;  // one count per runtime run task

  // Claim times of in-flight uploads; a leaf lock taken by workers.
  mutable std::mutex leaseMu_;
  std::multiset<base::TimePoint> inFlight_;
};

// A supervisor with defaults applied: noopNotifier, 2 workers per mapping, a
// queue cap of 100,000 jobs, the system clock.
std::unique_ptr<Supervisor> NewSupervisor(Deps deps);

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_SUPERVISOR_H_
