#ifndef TARVEL_SYNCENGINE_TEST_FIXTURE_H_
#define TARVEL_SYNCENGINE_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "devserver/server.h"
#include "manifest/repository.h"
#include "mapping/repository.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "storage/database.h"
#include "syncengine/notifier.h"
#include "syncengine/runtime.h"
#include "syncengine/supervisor.h"
#include "testutil/temp_dir.h"

namespace tarvel::syncengine::testing {

// Access tokens minted by the development server for one device, as a
// signed-in session would hand them out. Can be told to answer "login
// required" instead.
class MintedTokens : public remoteapi::TokenSource {
 public:
  MintedTokens(devserver::Server* server, std::string device_id)
      : server_(server), device_id_(std::move(device_id)) {}
  base::Result<std::string> Token(const base::Context& ctx) override;
  base::Result<std::string> ForceRefresh(const base::Context& ctx,
                                         std::string_view rejected) override;
  void SetLoginRequired(bool on);

 private:
  devserver::Server* const server_;
  const std::string device_id_;
  std::mutex mu_;
  std::string token_;
  bool login_required_ = false;
};

// Records everything the engine reports.
class RecordingNotifier : public Notifier {
 public:
  void AuthRequired() override;
  void MappingStatusChanged(const MappingStatus& status) override;
  void PausedAllChanged(bool paused) override;

  int AuthRequiredCalls() const;
  // Every PausedAllChanged in call order.
  std::vector<bool> PausedAll() const;
  std::vector<MappingStatus> Statuses(int64_t mapping_id) const;
  // The states published for the mapping, consecutive repeats collapsed.
  std::vector<std::string> States(int64_t mapping_id) const;

 private:
  mutable std::mutex mu_;
  int auth_required_ = 0;
  std::vector<MappingStatus> statuses_;
  std::vector<bool> paused_all_;
};

// A development server on loopback, a registered device, a migrated database
// file and the repositories over it, all sharing one fake clock for the
// engine's times (the server keeps real time). A fixture that needs real
// time for the engine sets engine_clock_ before SetUp; one that watches
// source trees sets watcher_ before MakeSupervisor.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the mapping on the server (in a folder of its own) and stores
  // it locally with a source folder under the temp dir; returns its id.
  int64_t AddMapping(const std::string& name, int stable_seconds = 30,
                     int scan_interval_seconds = 3600);
  std::string SourceOf(int64_t mapping_id) const;
  void WriteSource(int64_t mapping_id, const std::string& rel, const std::string& content);
  // Moves the file's modification time by `by` nanoseconds.
  void Touch(int64_t mapping_id, const std::string& rel, int64_t by);

  // The engine's dependencies over the fixture's server, database and
  // clock, as given to a supervisor (no defaults applied).
  Deps EngineDeps(int workers = 2, int64_t queue_cap = 0, platform::PathKeyFunc path_key = nullptr);
  // `path_key` null: the platform's own.
  std::unique_ptr<Supervisor> MakeSupervisor(int workers = 2, int64_t queue_cap = 0,
                                             platform::PathKeyFunc path_key = nullptr);

  // Writes the file and makes a queued manifest row and its job for it, as
  // the planner would have made them.
  queue::Job QueueFile(int64_t id, const std::string& rel, const std::string& content);

  std::optional<manifest::File> Row(int64_t mapping_id, const std::string& rel) const;
  std::optional<queue::Job> JobOf(int64_t mapping_id, const std::string& rel) const;
  // One text column of the job row with that idempotency key.
  std::string JobColumn(const std::string& key, const std::string& column) const;
  int64_t CountSQL(const std::string& sql) const;
  // The server's documents of the mapping by relative path.
  std::map<std::string, devserver::Document> Documents(int64_t mapping_id) const;
  int64_t UploadsStored() const;

  // Adds a fault through the server's /_dev/ admin API; returns its id.
  int64_t AddFault(const nlohmann::json& rule);
  void ClearFaults();
  // A call of the server's /_dev/ admin API that must succeed.
  void Admin(const std::string& method, const std::string& path);

  std::optional<MappingStatus> Status(Supervisor& sup, int64_t id);
  std::optional<base::TimePoint> LastScanAt(Supervisor& sup, int64_t id);
  bool Idle(Supervisor& sup, int64_t id);
  bool AllStatus(int64_t id, const std::vector<std::string>& rels, const std::string& status);
  // How many of the files' jobs are in `state`.
  int JobsInState(int64_t id, const std::vector<std::string>& rels, const std::string& state) const;
  // Waits until the runtime has run at least `cycles` cycles in all and is
  // between cycles with no request pending.
  void WaitQuiet(Supervisor& sup, int64_t id, int64_t cycles = 2);
  // Runs one cycle now and waits until it has completed. The runtime must be
  // quiet (see WaitQuiet) before.
  void ScanAndWait(Supervisor& sup, int64_t id);

  // Polls `pred` every few milliseconds for up to `timeout` of real time.
  static bool WaitFor(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  testutil::TempDir dir_;
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1'750'000'000))};
  base::Clock* engine_clock_ = &clock_;
  WatcherFactory watcher_;    // none: interval scans only
  std::string own_data_dir_;  // the engine's Deps::OwnDataDir
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<base::HttpClient> hc_;
  std::string device_id_;
  std::shared_ptr<MintedTokens> tokens_;
  std::shared_ptr<remoteapi::Client> api_;
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<mapping::Repository> mappings_;
  std::shared_ptr<manifest::Repository> manifest_;
  std::shared_ptr<queue::Repository> jobs_;
  std::shared_ptr<RecordingNotifier> notifier_;
  int64_t next_folder_ = 0;
  std::vector<int64_t> accepting_folders_;
};

}  // namespace tarvel::syncengine::testing

#endif  // TARVEL_SYNCENGINE_TEST_FIXTURE_H_
