/*
 * Starts an in-process development server without persistence, registers a fresh device through
 * the remote API client, and opens and migrates a database file under the temp dir with the
 * repositories built over it. Tests then add mappings, seed files, manifest rows and jobs, and
 * build a supervisor from Deps that share these same objects. They read results back from the
 * database, the server's state and the recording notifier. Access tokens come from MintedTokens,
 * which mints them directly from the server and caches one under a mutex. SetUp must succeed
 * before any helper is used, and the waiting helpers poll in real time even when the engine runs
 * on the fake clock.
 */
#include "syncengine/test_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <thread>

#include "auth/session.h"
#include "base/ulid.h"
#include "mapping/model.h"
#include "scanner/normalize.h"
#include "storage/migrate.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {

using namespace std::chrono_literals;

// Mints lazily on the first call, then returns the cached token until ForceRefresh replaces it;
// login_required_ is checked first, so it wins over a cached token.
base::Result<std::string> MintedTokens::Token(const base::Context&) {
  std::lock_guard lock(mu_);
  if (login_required_) return base::Fail(auth::kErrLoginRequired);
  if (token_.empty()) token_ = server_->MintTokens(device_id_).access_token;
  return token_;
}

base::Result<std::string> MintedTokens::ForceRefresh(const base::Context&,
                                                     std::string_view rejected) {
  std::lock_guard lock(mu_);
  if (login_required_) return base::Fail(auth::kErrLoginRequired);
  // A new token is minted only when the cache is empty or still holds the rejected one; if another
  // caller already refreshed, the newer token is returned without a second mint.
  if (token_.empty() || token_ == rejected) token_ = server_->MintTokens(device_id_).access_token;
  return token_;
}

// token_ is kept, so switching this off again resumes with the token cached before.
void MintedTokens::SetLoginRequired(bool on) {
  std::lock_guard lock(mu_);
  login_required_ = on;
}

void RecordingNotifier::AuthRequired() {
  std::lock_guard lock(mu_);
  ++auth_required_;
}

void RecordingNotifier::MappingStatusChanged(const MappingStatus& status) {
  std::lock_guard lock(mu_);
  statuses_.push_back(status);
}

void RecordingNotifier::PausedAllChanged(bool paused) {
  std::lock_guard lock(mu_);
  paused_all_.push_back(paused);
}

std::vector<bool> RecordingNotifier::PausedAll() const {
  std::lock_guard lock(mu_);
  return paused_all_;
}

int RecordingNotifier::AuthRequiredCalls() const {
  std::lock_guard lock(mu_);
  return auth_required_;
}

// Copies the matching statuses under the lock, keeping the order of the MappingStatusChanged
// calls.
std::vector<MappingStatus> RecordingNotifier::Statuses(int64_t mapping_id) const {
  std::lock_guard lock(mu_);
  std::vector<MappingStatus> out;
  for (const MappingStatus& s : statuses_) {
    if (s.MappingID == mapping_id) out.push_back(s);
  }
  return out;
}

// Takes no lock of its own because Statuses already locks mu_, which is not recursive. Example:
// idle, idle, scanning, idle yields idle, scanning, idle.
std::vector<std::string> RecordingNotifier::States(int64_t mapping_id) const {
  std::vector<std::string> out;
  for (const MappingStatus& s : Statuses(mapping_id)) {
    if (out.empty() || out.back() != s.State) out.push_back(s.State);
  }
  return out;
}

void EngineTest::SetUp() {
  devserver::Config cfg;
  cfg.data_dir = dir_.path() / "server";
  cfg.persist = false;
  cfg.threads = 16;
  auto server = devserver::Server::Start(cfg);
  ASSERT_TRUE(server) << server.error().Message();
  server_ = std::move(*server);
  // Folders are kept in the server's order and AddMapping hands out one per mapping, so a test can
  // add at most this many mappings.
  for (const devserver::Folder& f : server_->State().folders) {
    if (f.accepts_documents) accepting_folders_.push_back(f.id);
  }

  hc_ = base::HttpClient::Create();
  device_id_ = base::NewUlid();
  // MintedTokens keeps a raw pointer to the server, so the server owned by server_ must stay alive
  // while tokens_ is in use.
  tokens_ = std::make_shared<MintedTokens>(server_.get(), device_id_);
  api_ = std::make_shared<remoteapi::Client>();
  api_->BaseURL = server_->BaseURL();
  api_->HC = hc_;
  api_->Tokens = tokens_;
  api_->DeviceID = device_id_;
  // The device is registered under device_id_ before any mapping call; a failure ends SetUp
  // through ASSERT.
  auto device = api_->RegisterDevice(base::Context::Background(), "test-host", "linux", "0.1.2");
  ASSERT_TRUE(device) << device.error().Message();

  auto db = storage::Open(dir_.Join("agent.db"));
  ASSERT_TRUE(db) << db.error().Message();
  db_ = *db;
  ASSERT_TRUE(storage::Migrate(*db_));
  // engine_clock_ is read here, so the repositories bind to whichever clock it points at when
  // SetUp runs.
  mappings_ = std::make_shared<mapping::Repository>(db_, *engine_clock_);
  manifest_ = std::make_shared<manifest::Repository>(db_, *engine_clock_);
  jobs_ = std::make_shared<queue::Repository>(db_, *engine_clock_);
  notifier_ = std::make_shared<RecordingNotifier>();
}

void EngineTest::TearDown() {
  // server_ is null when SetUp failed before the server started.
  if (server_) server_->Stop();
}

int64_t EngineTest::AddMapping(const std::string& name, int stable_seconds,
                               int scan_interval_seconds) {
  // This is EXPECT rather than ASSERT, so running out of folders records a failure and the .at
  // call below then throws std::out_of_range.
  EXPECT_LT(static_cast<size_t>(next_folder_), accepting_folders_.size());
  int64_t folder = accepting_folders_.at(next_folder_++);
  auto remote = api_->CreateMapping(base::Context::Background(), folder, name);
  EXPECT_TRUE(remote) << remote.error().Message();
  mapping::Mapping m;
  m.ID = remote->ID;
  m.Name = name;
  // The path is built from the server-assigned id in the same way as SourceOf, and the two must
  // stay in step.
  m.SourcePath = dir_.Join("src-" + std::to_string(m.ID));
  m.DirectoryID = folder;
  m.RemoteFolderName = "folder";
  m.Enabled = true;
  m.IncludePatterns = std::vector<std::string>{"**/*"};
  m.ExcludePatterns = mapping::DefaultExcludes();
  m.ScanIntervalSeconds = scan_interval_seconds;
  m.StableFileSeconds = stable_seconds;
  // The directory exists before the mapping is stored, so the engine never sees a mapping without
  // its source folder.
  std::filesystem::create_directories(m.SourcePath);
  EXPECT_TRUE(mappings_->Upsert(m));
  return m.ID;
}

std::string EngineTest::SourceOf(int64_t mapping_id) const {
  return dir_.Join("src-" + std::to_string(mapping_id));
}

void EngineTest::WriteSource(int64_t mapping_id, const std::string& rel,
                             const std::string& content) {
  testutil::WriteFile(std::filesystem::path(SourceOf(mapping_id)) / rel, content);
}

void EngineTest::Touch(int64_t mapping_id, const std::string& rel, int64_t by) {
  std::string path = SourceOf(mapping_id) + "/" + rel;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Works in whole nanoseconds and keeps the access time. Example: an mtime of 100 s + 5 ns moved
  // by 1'000'000'000 gives 101 s and tv_nsec 5.
  int64_t ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec + by;
  struct timespec times[2];
  times[0] = st.st_atim;
  times[1].tv_sec = ns / 1'000'000'000LL;
  times[1].tv_nsec = ns % 1'000'000'000LL;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

Deps EngineTest::EngineDeps(int workers, int64_t queue_cap, platform::PathKeyFunc path_key) {
  Deps deps;
  deps.API = api_;
  deps.Mappings = mappings_;
  deps.Manifest = manifest_;
  deps.Jobs = jobs_;
  // AppState always gets the fake clock_, even when engine_clock_ points at another clock.
  deps.State = std::make_shared<storage::AppState>(db_, clock_);
  deps.Notify = notifier_;
  deps.DeviceID = device_id_;
  deps.WorkersPerMapping = workers;
  deps.QueueCap = queue_cap;
  deps.Clock = engine_clock_;
  deps.PathKey = path_key;
  deps.Watcher = watcher_;
  deps.OwnDataDir = own_data_dir_;
  return deps;
}

std::unique_ptr<Supervisor> EngineTest::MakeSupervisor(int workers, int64_t queue_cap,
                                                       platform::PathKeyFunc path_key) {
  return NewSupervisor(EngineDeps(workers, queue_cap, path_key));
}

// ModifiedNS is read from the file's real mtime after the write, so the row matches what a stat of
// that file returns. StableSince is the engine clock's now.
queue::Job EngineTest::QueueFile(int64_t id, const std::string& rel, const std::string& content) {
  WriteSource(id, rel, content);
  manifest::File row;
  row.MappingID = id;
  row.RelativePath = rel;
  row.NormalizedPath = scanner::Normalize(rel);
  row.Size = static_cast<int64_t>(content.size());
  struct stat st {};
  EXPECT_EQ(::stat((SourceOf(id) + "/" + rel).c_str(), &st), 0);
  row.ModifiedNS = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  row.Status = "queued";
  row.StableSince = engine_clock_->Now();
  EXPECT_TRUE(manifest_->Insert(row));
  queue::Job job;
  job.MappingID = id;
  job.SyncFileID = row.ID;
  job.RelativePath = rel;
  job.Operation = "upload";
  job.ExpectedSHA256 = uploader::SHA256Hex(content);
  job.ExpectedSize = row.Size;
  // The key is built from the device id, mapping id, normalized path and the content's SHA-256.
  job.IdempotencyKey =
      uploader::IdempotencyKey(device_id_, id, row.NormalizedPath, job.ExpectedSHA256);
  EXPECT_TRUE(jobs_->Enqueue(job));
  return job;
}

// Looks up with platform::PathKey and not a path_key given to the supervisor. A lookup error
// records a failure and yields nullopt.
std::optional<manifest::File> EngineTest::Row(int64_t mapping_id, const std::string& rel) const {
  auto row = manifest_->GetByPath(mapping_id, platform::PathKey(rel));
  EXPECT_TRUE(row) << row.error().Message();
  return row ? *row : std::nullopt;
}

// Takes the idempotency key of the newest job for the path, then loads it through the repository.
// The braces release conn first, so the fixture holds no connection while the repository acquires
// its own.
std::optional<queue::Job> EngineTest::JobOf(int64_t mapping_id, const std::string& rel) const {
  std::string key;
  {
    auto conn = db_->Acquire();
    auto stmt = conn.Prepare(
        "SELECT idempotency_key FROM sync_jobs WHERE mapping_id = ? AND relative_path = ? "
        "ORDER BY created_at DESC LIMIT 1");
    EXPECT_TRUE(stmt);
    stmt->Bind(1, mapping_id).Bind(2, rel);
    auto row = stmt->Step();
    if (!row || !*row) return std::nullopt;
    key = stmt->ColumnText(0);
  }
  auto job = jobs_->GetByIdempotencyKey(key);
  EXPECT_TRUE(job) << job.error().Message();
  return job ? *job : std::nullopt;
}

// column is spliced into the SQL text, so it must be a plain column name. A NULL value and a
// missing row both come back as "".
std::string EngineTest::JobColumn(const std::string& key, const std::string& column) const {
  auto conn = db_->Acquire();
  auto stmt =
      conn.Prepare("SELECT coalesce(" + column + ", '') FROM sync_jobs WHERE idempotency_key = ?");
  EXPECT_TRUE(stmt);
  stmt->Bind(1, key);
  auto row = stmt->Step();
  if (!row || !*row) return "";
  return stmt->ColumnText(0);
}

// Only column 0 of the first row is read, so sql must return a single count.
int64_t EngineTest::CountSQL(const std::string& sql) const {
  auto conn = db_->Acquire();
  auto stmt = conn.Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().Message();
  auto row = stmt->Step();
  EXPECT_TRUE(row && *row);
  return stmt->ColumnInt64(0);
}

// A later document with the same relative path replaces an earlier one in the map.
std::map<std::string, devserver::Document> EngineTest::Documents(int64_t mapping_id) const {
  std::map<std::string, devserver::Document> out;
  for (const devserver::Document& d : server_->State().documents) {
    if (d.mapping_id == mapping_id) out[d.relative_path] = d;
  }
  return out;
}

int64_t EngineTest::UploadsStored() const { return server_->State().counters.uploads_stored; }

// Returns 0 on a transport error and also when the response carries no "id".
int64_t EngineTest::AddFault(const nlohmann::json& rule) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = server_->BaseURL() + "/_dev/faults";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = rule.dump();
  auto res = hc_->Do(base::Context::Background(), req);
  EXPECT_TRUE(res) << res.error().Message();
  if (!res) return 0;
  EXPECT_EQ(res->status, 201) << res->body;
  return nlohmann::json::parse(res->body).value("id", int64_t{0});
}

void EngineTest::ClearFaults() {
  base::HttpRequest req;
  req.method = "DELETE";
  req.url = server_->BaseURL() + "/_dev/faults";
  auto res = hc_->Do(base::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 204);
}

// Only POST gets a JSON "{}" body, and any status below 300 passes.
void EngineTest::Admin(const std::string& method, const std::string& path) {
  base::HttpRequest req;
  req.method = method;
  req.url = server_->BaseURL() + path;
  if (method == "POST") {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = "{}";
  }
  auto res = hc_->Do(base::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_LT(res->status, 300) << path << ": " << res->body;
}

// Returns nullopt when the supervisor can't report statuses or does not run the mapping.
std::optional<MappingStatus> EngineTest::Status(Supervisor& sup, int64_t id) {
  auto statuses = sup.Statuses();
  if (!statuses) return std::nullopt;
  for (const MappingStatus& s : *statuses) {
    if (s.MappingID == id) return s;
  }
  return std::nullopt;
}

std::optional<base::TimePoint> EngineTest::LastScanAt(Supervisor& sup, int64_t id) {
  std::optional<MappingStatus> st = Status(sup, id);
  return st ? st->LastScanAt : std::nullopt;
}

bool EngineTest::Idle(Supervisor& sup, int64_t id) {
  std::optional<MappingStatus> st = Status(sup, id);
  return st && st->State == kStateIdle;
}

// Stops at the first missing row or other status; an empty rels list gives true.
bool EngineTest::AllStatus(int64_t id, const std::vector<std::string>& rels,
                           const std::string& status) {
  for (const std::string& rel : rels) {
    auto row = Row(id, rel);
    if (!row || row->Status != status) return false;
  }
  return true;
}

// Each path counts its newest job only, the one JobOf returns.
int EngineTest::JobsInState(int64_t id, const std::vector<std::string>& rels,
                            const std::string& state) const {
  int n = 0;
  for (const std::string& rel : rels) {
    auto job = JobOf(id, rel);
    if (job && job->State == state) ++n;
  }
  return n;
}

void EngineTest::WaitQuiet(Supervisor& sup, int64_t id, int64_t cycles) {
  std::shared_ptr<mappingRuntime> rt = sup.runtimeForTest(id);
  ASSERT_TRUE(rt);
  // Quiet means no cycle is running (started equals done) and no scan is pending. Example: with
  // cycles=2, started=3 and done=2 it waits for the third cycle to end.
  ASSERT_TRUE(WaitFor([&] {
    int64_t done = rt->cyclesDoneForTest();
    return done >= cycles && rt->cyclesStartedForTest() == done && !rt->scanPendingForTest();
  }));
}

void EngineTest::ScanAndWait(Supervisor& sup, int64_t id) {
  std::shared_ptr<mappingRuntime> rt = sup.runtimeForTest(id);
  ASSERT_TRUE(rt);
  // The count is taken before ScanNow; with before=4 it waits for done ≥ 5 with no cycle running.
  const int64_t before = rt->cyclesDoneForTest();
  sup.ScanNow(id);
  WaitQuiet(sup, id, before + 1);
}

// Uses steady_clock, so the fake clock has no effect on the timeout. pred is tested before the
// deadline each round, and a pred that is already true returns without sleeping.
bool EngineTest::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace tarvel::syncengine::testing
