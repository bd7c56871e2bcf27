// Process against a real database file and the development server over
// loopback HTTP. Only time (FakeClock) and the jitter draw are injected.

#include "uploader/uploader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "auth/session.h"
#include "base/context.h"
#include "base/http_client.h"
#include "base/timefmt.h"
#include "base/ulid.h"
#include "devserver/server.h"
#include "manifest/repository.h"
#include "mapping/repository.h"
#include "platform/path_key.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "secrets/memory_store.h"
#include "storage/database.h"
#include "storage/fault_vfs.h"
#include "storage/migrate.h"
#include "testutil/temp_dir.h"
#include "uploader/checksum.h"

namespace tarvel::uploader {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Always draws the middle of the range, so a retry time is exactly
// base + base/8.
class MiddleJitter : public JitterSource {
 public:
  // Returns half of n. With the retry delays these tests expect, a first retry on a 60 s base is
  // due 67.5 s later.
  int64_t Below(int64_t n) override { return n / 2; }
};

// The real session as the API client's token source.
class SessionTokens : public remoteapi::TokenSource {
 public:
  // Holds the session by shared pointer, so it lives as long as the client's token source does.
  explicit SessionTokens(std::shared_ptr<auth::Session> session) : session_(std::move(session)) {}
  // Every request's token comes from the session filled in SetUp, so the server's expiry or
  // revocation of tokens reaches the uploader through here.
  base::Result<std::string> Token(const base::Context& ctx) override {
    return session_->Token(ctx);
  }
  // Called with the token the server rejected. The rejected-token test drives this path: after the
  // refresh the body is sent a second time.
  base::Result<std::string> ForceRefresh(const base::Context& ctx,
                                         std::string_view rejected) override {
    return session_->ForceRefresh(ctx, rejected);
  }

 private:
  std::shared_ptr<auth::Session> session_;
};

// What sync_jobs holds for one job beyond the Job record.
struct JobRow {
  // The job's state as stored, compared with the queue::kState constants.
  std::string state;
  int attempts = 0;
  // Formatted UTC text, or nullopt when the column is NULL. Tests compare it with
  // base::FormatFixedUTC of a fake-clock time.
  std::optional<std::string> next_retry_at;
  // The claiming worker's name ("worker-1" from Claim) while a job is leased. The tests expect
  // nullopt once a job is completed, failed, waiting to retry or requeued.
  std::optional<std::string> lease_owner;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  // Set by the tests' expectations for both completed and permanently failed jobs.
  std::optional<std::string> completed_at;
};

// Dereferences the parse result unchecked, so it takes only fixed, well-formed literals.
base::TimePoint T(const char* text) { return *base::ParseRFC3339(text); }

// Each test gets its own temp folder, development server, signed-in session, registered device,
// migrated database and one mapping. Time is a FakeClock that stands still unless a test advances
// it, so every stored time is predictable.
class UploaderTest : public ::testing::Test {
 protected:
  // The steps run in dependency order: the server's base URL is needed by the token client and API
  // client, the device is registered before any mapping or upload request, and the repositories
  // need the migrated database.
  void SetUp() override {
    // Passes every call through until a test makes writes fail; it must be
    // in place before the database is opened.
    vfs_ = &storage::testing::FaultVfs::Install();
    // The folder name contains a space, so every path the uploader opens contains one, and so does
    // every message it must redact.
    source_root_ = dir_.Join("source root");
    fs::create_directories(source_root_);

    devserver::Config cfg;
    // The server keeps its files under the test's temp folder and does not persist them.
    cfg.data_dir = dir_.path() / "server";
    cfg.persist = false;
    auto started = devserver::Server::Start(cfg);
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);

    hc_ = base::HttpClient::Create();
    device_id_ = base::NewUlid();
    // Token and revoke endpoints of the development server, used when the session refreshes or
    // revokes.
    auth::TokenClient tc{hc_, server_->BaseURL() + "/oauth/token",
                         server_->BaseURL() + "/oauth/revoke"};
    session_ = std::make_shared<auth::Session>(tc, std::make_shared<secrets::MemoryStore>());
    // Tokens are minted by the server for this device and handed straight to the session, with no
    // sign-in flow.
    devserver::TokenSet minted = server_->MintTokens(device_id_);
    ASSERT_TRUE(
        session_->SetTokens(auth::TokenSet{minted.access_token, minted.token_type,
                                           minted.refresh_token, minted.expires_in, minted.scope}));
    client_.BaseURL = server_->BaseURL();
    client_.HC = hc_;
    client_.Tokens = std::make_shared<SessionTokens>(session_);
    client_.DeviceID = device_id_;
    // A failed registration stops the test here, before any mapping is made.
    auto device = client_.RegisterDevice(ctx_, "test host", "linux", "0.1.2");
    ASSERT_TRUE(device) << device.error().Message();

    // The database is opened after the FaultVfs is installed, so tests can later make its writes
    // fail.
    auto opened = storage::Open(dir_.Join("agent.db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = *opened;
    ASSERT_TRUE(storage::Migrate(*db_));
    // Both repositories and the uploader share the fake clock, and the uploader draws jitter from
    // MiddleJitter, so retry times and stored timestamps can be compared exactly.
    jobs_ = std::make_unique<queue::Repository>(db_, clock_);
    manifest_ = std::make_unique<manifest::Repository>(db_, clock_);
    uploader_ = std::make_unique<Uploader>(client_, *jobs_, *manifest_, clock_, jitter_);

    mapping_id_ = NewMapping();
  }

  // A mapping on the server (into a folder that accepts documents) and its
  // local record with the same id.
  int64_t NewMapping() {
    // Uses the first server folder that accepts documents. If there is none, folder stays 0 and
    // the EXPECT_NE fails.
    int64_t folder = 0;
    for (const devserver::Folder& f : server_->State().folders) {
      if (f.accepts_documents) {
        folder = f.id;
        break;
      }
    }
    EXPECT_NE(folder, 0);
    // The server assigns the mapping id. The local record reuses it, so a job's MappingID names
    // the same mapping on both sides.
    auto created = client_.CreateMapping(ctx_, folder, "Docs");
    EXPECT_TRUE(created) << created.error().Message();
    mapping::Mapping m;
    m.ID = created->ID;
    m.Name = "Docs";
    // The local mapping points at this test's source folder, the same root passed to Process.
    m.SourcePath = source_root_;
    m.DirectoryID = folder;
    m.RemoteFolderName = "Docs";
    m.Enabled = true;
    m.ScanIntervalSeconds = 120;
    m.StableFileSeconds = 30;
    // Saved into the same database as the queue and manifest.
    auto saved = mapping::Repository(db_).Upsert(m);
    EXPECT_TRUE(saved) << saved.error().Message();
    return created->ID;
  }

  // Matches JoinSourcePath for a root without a trailing slash and a relative path without a
  // leading one.
  std::string LocalPath(const std::string& rel) const { return source_root_ + "/" + rel; }

  // Writes the file, records it in the manifest as queued, enqueues its job
  // and claims it, as the planner and a worker would.
  queue::Job Queue(const std::string& rel, const std::string& content,
                   std::optional<int64_t> mapping = std::nullopt) {
    const int64_t mapping_id = mapping.value_or(mapping_id_);
    // Writes the content, then hashes and stats the written file, so the row and the job describe
    // exactly what is on disk.
    testutil::WriteFile(LocalPath(rel), content);
    auto digest = HashFile(LocalPath(rel));
    EXPECT_TRUE(digest);
    struct stat st {};
    EXPECT_EQ(::stat(LocalPath(rel).c_str(), &st), 0);

    manifest::File f;
    f.MappingID = mapping_id;
    f.RelativePath = rel;
    // The same key function the uploader uses by default to find the row. If the row's key
    // changes, GetByPath in Process no longer finds it.
    f.NormalizedPath = platform::PathKey(rel);
    f.Size = digest->Size;
    // Nanoseconds since the epoch, as the uploader compares them with the file's FileInfo. For
    // example, 1'700'000'000 s and 5 ns give 1'700'000'000'000'000'005.
    f.ModifiedNS = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.Status = manifest::kStatusQueued;
    f.StableSince = clock_.Now();
    // f.ID, read after Insert, becomes the job's SyncFileID.
    EXPECT_TRUE(manifest_->Insert(f));

    queue::Job job;
    job.MappingID = mapping_id;
    job.SyncFileID = f.ID;
    job.RelativePath = rel;
    job.Operation = queue::kOperationUpload;
    // Built from device, mapping, path key and hash. Sending the same content for the same path
    // again yields the same key, so the server can answer a repeated upload from it.
    job.IdempotencyKey = IdempotencyKey(device_id_, mapping_id, f.NormalizedPath, digest->SHA256);
    // Size and hash that VerifiedBody checks the streamed bytes against.
    job.ExpectedSize = digest->Size;
    job.ExpectedSHA256 = digest->SHA256;
    EXPECT_TRUE(jobs_->Enqueue(job));
    // The claimed job comes back in the uploading state with a lease, as Process requires.
    return Claim(mapping_id);
  }

  queue::Job Claim(int64_t mapping_id) {
    // Leases for 600 s at the fake clock's time, so advancing 601 s lets RecoverExpiredLeases free
    // the job.
    auto claimed = jobs_->Claim(mapping_id, "worker-1", seconds(600), clock_.Now());
    EXPECT_TRUE(claimed && claimed->has_value());
    // On failure an empty Job is returned, so the failing EXPECT is reported and the test goes on
    // rather than crashing.
    return claimed && claimed->has_value() ? **claimed : queue::Job{};
  }

  // Gives the job `attempts` earlier retryable failures and claims it again.
  queue::Job WithAttempts(const queue::Job& job, int attempts) {
    // The retry time is "now", so the job can be claimed again at once, now carrying `attempts` as
    // its attempt count.
    EXPECT_TRUE(jobs_->FailRetryable(job.ID, "ERR_INTERNAL", "earlier", attempts, clock_.Now()));
    queue::Job again = Claim(job.MappingID);
    EXPECT_EQ(again.ID, job.ID);
    EXPECT_EQ(again.AttemptCount, attempts);
    return again;
  }

  // Reads sync_jobs directly, bypassing the repository. Returns nullopt when the job row no longer
  // exists, which is how tests see a deleted job.
  std::optional<JobRow> Row(const std::string& id) {
    storage::Connection conn = db_->Acquire();
    auto stmt = conn.Prepare(
        "SELECT state, attempt_count, next_retry_at, lease_owner, lease_expires_at, "
        "last_error_code, last_error_message, completed_at FROM sync_jobs WHERE id = ?");
    EXPECT_TRUE(stmt);
    stmt->Bind(1, id);
    auto has = stmt->Step();
    EXPECT_TRUE(has);
    if (!has || !*has) return std::nullopt;
    // Column order follows the SELECT: state, attempt_count, then the six nullable columns.
    return JobRow{stmt->ColumnText(0),         static_cast<int>(stmt->ColumnInt64(1)),
                  stmt->ColumnOptionalText(2), stmt->ColumnOptionalText(3),
                  stmt->ColumnOptionalText(4), stmt->ColumnOptionalText(5),
                  stmt->ColumnOptionalText(6), stmt->ColumnOptionalText(7)};
  }

  // Looks the row up by the same path key. A missing row fails the EXPECT and yields a default
  // File.
  manifest::File FileRow(const queue::Job& job) {
    auto row = manifest_->GetByPath(job.MappingID, platform::PathKey(job.RelativePath));
    EXPECT_TRUE(row && row->has_value());
    return row && row->has_value() ? **row : manifest::File{};
  }

  // Raw SQL that tests use to rename tables, rewrite keys or add triggers that refuse writes.
  void Exec(const std::string& sql) {
    storage::Connection conn = db_->Acquire();
    auto status = conn.Exec(sql);
    ASSERT_TRUE(status) << status.error().Message();
  }

  // The number of upload requests the server received; 0 shows nothing was sent.
  int64_t UploadRequests() { return server_->State().counters.upload_requests; }

  // Uses the defaults: a logging observer, no source-folder check, no held batch and no progress
  // callback.
  Outcome Process(const queue::Job& job) { return uploader_->Process(ctx_, job, source_root_); }

  testutil::TempDir dir_;
  std::string source_root_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<base::HttpClient> hc_;
  std::string device_id_;
  std::shared_ptr<auth::Session> session_;
  remoteapi::Client client_;
  std::shared_ptr<storage::Database> db_;
  // A fixed starting instant; it moves only when a test calls Advance.
  base::FakeClock clock_{T("2025-01-31T08:05:09.12Z")};
  MiddleJitter jitter_;
  std::unique_ptr<queue::Repository> jobs_;
  std::unique_ptr<manifest::Repository> manifest_;
  std::unique_ptr<Uploader> uploader_;
  int64_t mapping_id_ = 0;
  // Never cancelled. Cancellation tests derive their own context from it.
  base::Context ctx_ = base::Context::Background();
  storage::testing::FaultVfs* vfs_ = nullptr;
};

// Records what the uploader reports of its writes; heals the database after
// `heal_after` refusals.
class HealingObserver : public WriteObserver {
 public:
  // A heal_after of 0 never heals, because the count is at least 1 when it is compared.
  HealingObserver(storage::testing::FaultVfs* vfs, size_t heal_after)
      : vfs_(vfs), heal_after_(heal_after) {}
  void WriteFailed(std::string_view what, const base::Error& err) override {
    failed.push_back(std::string(what) + ": " + err.Message());
    // With heal_after 3, the third reported failure heals the database, so the fourth try goes
    // through.
    if (failed.size() == heal_after_) vfs_->Heal();
  }
  // One per write that went through. A batch of several records in one transaction counts once.
  void WriteSucceeded() override { ++succeeded; }
  // Upload failures are not checked by the tests that use this observer.
  void UploadFailed(const queue::Job&, std::string_view, std::string_view, bool) override {}

  std::vector<std::string> failed;
  int succeeded = 0;

 private:
  storage::testing::FaultVfs* const vfs_;
  const size_t heal_after_;
};

// --- OutcomeUploaded ---

TEST_F(UploaderTest, UploadCompletesJobAndSyncsRow) {
  // Uploads one file and checks the server's document, the stored bytes, the completed job and the
  // synced manifest row.
  const std::string content = "quarterly figures\n";
  queue::Job job = Queue("2024/Q1/Report.pdf", content);

  EXPECT_EQ(Process(job), OutcomeUploaded);

  const devserver::Snapshot snap = server_->State();
  ASSERT_EQ(snap.documents.size(), 1u);
  const devserver::Document& doc = snap.documents[0];
  EXPECT_EQ(doc.relative_path, "2024/Q1/Report.pdf");
  EXPECT_EQ(doc.sha256, job.ExpectedSHA256);
  EXPECT_EQ(doc.idempotency_key, job.IdempotencyKey);
  EXPECT_EQ(testutil::ReadFile(server_->FilePath(doc.file_id)), content);

  auto row = Row(job.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, queue::kStateCompleted);
  // The fake clock has not moved, so the completion time equals "now".
  EXPECT_EQ(row->completed_at, base::FormatFixedUTC(clock_.Now()));
  EXPECT_EQ(row->lease_owner, std::nullopt);
  EXPECT_EQ(row->lease_expires_at, std::nullopt);
  // A successful upload leaves the attempt count at 0.
  EXPECT_EQ(row->attempts, 0);

  manifest::File f = FileRow(job);
  EXPECT_EQ(f.Status, manifest::kStatusSynced);
  EXPECT_EQ(f.Checksum, job.ExpectedSHA256);
  EXPECT_EQ(f.RemoteDocumentID, doc.id);
  EXPECT_EQ(f.RemoteFileID, doc.file_id);
}

TEST_F(UploaderTest, RejectedTokenIsRefreshedAndTheFileSentAgainFromItsStart) {
  // Just over 3 MiB of patterned bytes, so a resend that skipped, repeated or reordered bytes
  // would store different content.
  std::string content(3 * 1024 * 1024 + 11, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
  queue::Job job = Queue("big.bin", content);
  // The first request is refused with an expired token, which makes the client refresh the token
  // and send the body again.
  server_->ExpireAccessTokens();

  EXPECT_EQ(Process(job), OutcomeUploaded);

  const devserver::Snapshot snap = server_->State();
  // Two attempts under the same key: the refused one and the one after the refresh.
  EXPECT_EQ(snap.counters.upload_attempts.at(job.IdempotencyKey), 2);
  ASSERT_EQ(snap.documents.size(), 1u);
  // The stored bytes match in full, so the second send started again from the first byte.
  EXPECT_EQ(testutil::ReadFile(server_->FilePath(snap.documents[0].file_id)), content);
  EXPECT_EQ(Row(job.ID)->state, queue::kStateCompleted);
}

// The file changed after its bytes went out, and a scan recorded that
// before the answer came: the upload stands (the server has the content),
// but the row describes newer content and must not read "synced".
TEST_F(UploaderTest, RowChangedDuringTheUploadIsNotMarkedSynced) {
  // Holds one upload request for 2 s, so the scan below can change the row while the request
  // waits.
  devserver::FaultRule slow;
  slow.path_prefix = "/api/v1/sync/uploads";
  slow.action = devserver::FaultRule::Action::kDelay;
  slow.delay = milliseconds(2000);
  slow.count = 1;
  server_->AddFault(slow);
  queue::Job job = Queue("a.txt", "first");
  const manifest::File before = FileRow(job);

  // Waits until the fault has fired, that is, until the request has reached the server and sits in
  // its delay, then records a larger size and newer time for the file.
  std::thread scan([&] {
    // The request has arrived and waits in its delay.
    while (server_->State().counters.faults_fired == 0) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(manifest_->UpdateObserved(before.ID, before.Size + 6, before.ModifiedNS + 1,
                                          clock_.Now(), manifest::kStatusQueued));
  });
  const Outcome outcome = Process(job);
  scan.join();

  // The upload stands and its job completes. The row keeps the uploaded checksum but reads
  // waiting_stable, not synced.
  EXPECT_EQ(outcome, OutcomeUploaded);
  EXPECT_EQ(Row(job.ID)->state, queue::kStateCompleted);
  const manifest::File after = FileRow(job);
  EXPECT_EQ(after.Status, manifest::kStatusWaitingStable);
  EXPECT_EQ(after.Checksum, job.ExpectedSHA256);
  EXPECT_EQ(server_->State().documents.size(), 1u);
}

// --- OutcomeRetry ---

TEST_F(UploaderTest, TransientFailuresScheduleARetry) {
  // One server fault per case, with the error code and message the job should then hold.
  struct Case {
    std::string name;
    devserver::FaultRule fault;
    std::string code;     // stored last_error_code
    std::string message;  // stored last_error_message ("" : only non-empty)
  };
  // Builds a rule for the upload path with a status, code and message. It has no count, so it
  // keeps firing until it is cleared.
  auto status = [](int status, std::string code, std::string message) {
    devserver::FaultRule r;
    r.path_prefix = "/api/v1/sync/uploads";
    r.status = status;
    r.code = std::move(code);
    r.message = std::move(message);
    return r;
  };
  // A 502 with an HTML body instead of an error document. The stored code is ERR_UNKNOWN and the
  // message ends after the code.
  devserver::FaultRule html = status(502, "", "");
  html.body = "<html>bad gateway</html>";
  html.content_type = "text/html";
  // The connection is dropped, so there is no status or code. The stored code is empty and the
  // message is only required to be non-empty.
  devserver::FaultRule drop;
  drop.path_prefix = "/api/v1/sync/uploads";
  drop.action = devserver::FaultRule::Action::kDrop;
  const Case cases[] = {
      {"503 with code", status(503, "ERR_INTERNAL", "down for maintenance"), "ERR_INTERNAL",
       "remoteapi: 503 ERR_INTERNAL: down for maintenance"},
      {"502 html body", html, "ERR_UNKNOWN", "remoteapi: 502 ERR_UNKNOWN: "},
      {"400 other code", status(400, "ERR_SOMETHING_NEW", "hm"), "ERR_SOMETHING_NEW",
       "remoteapi: 400 ERR_SOMETHING_NEW: hm"},
      {"dropped connection", drop, "", ""},
  };
  // Each case gets its own path, so its row and job do not collide with another case's.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules have no count, so the previous case's rule must be cleared first.
    server_->ClearFaults();
    server_->AddFault(c.fault);
    queue::Job job = Queue("retry/" + std::to_string(n++) + ".txt", "content " + c.name);

    EXPECT_EQ(Process(job), OutcomeRetry);

    auto row = Row(job.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, queue::kStateRetryWait);
    // The first retryable failure stores attempt 1.
    EXPECT_EQ(row->attempts, 1);
    // First retry: 60 s plus the drawn jitter (7.5 s from the middle draw).
    EXPECT_EQ(row->next_retry_at, base::FormatFixedUTC(clock_.Now() + milliseconds(67'500)));
    EXPECT_EQ(row->last_error_code, c.code);
    if (c.message.empty()) {
      EXPECT_FALSE(row->last_error_message.value_or("").empty());
    } else {
      EXPECT_EQ(row->last_error_message, c.message);
    }
    EXPECT_EQ(row->lease_owner, std::nullopt);
    // A retry leaves the manifest row queued.
    EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued);
  }
  EXPECT_TRUE(server_->State().documents.empty());
}

// Each of eight failed attempts has a retry time of base + base/8, with bases capped at 12 h. For
// example, attempt 4 gives 1 h + 7.5 min = 67.5 min.
TEST_F(UploaderTest, RetryDelayGrowsWithEachAttempt) {
  devserver::FaultRule down;
  down.path_prefix = "/api/v1/sync/uploads";
  down.status = 503;
  down.code = "ERR_INTERNAL";
  server_->AddFault(down);
  const base::Duration bases[] = {seconds(60), minutes(5), minutes(15), hours(1),
                                  hours(4),    hours(12),  hours(12),   hours(12)};
  queue::Job job = Queue("a.txt", "a");
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    // The job is reclaimed at the end of each round, so its AttemptCount is the number of failures
    // so far.
    ASSERT_EQ(job.AttemptCount, attempt - 1);
    ASSERT_EQ(Process(job), OutcomeRetry);
    const base::Duration want = bases[attempt - 1] + bases[attempt - 1] / 8;
    auto row = Row(job.ID);
    EXPECT_EQ(row->attempts, attempt);
    EXPECT_EQ(row->next_retry_at, base::FormatFixedUTC(clock_.Now() + want));
    // Not claimable a moment before the retry time, claimable at it.
    clock_.Advance(want - milliseconds(1));
    auto early = jobs_->Claim(job.MappingID, "worker-1", seconds(600), clock_.Now());
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    clock_.Advance(milliseconds(1));
    // The reclaimed job replaces the old one, carrying the new attempt count into the next round.
    job = Claim(job.MappingID);
  }
}

// "loop" becomes a symbolic link to itself. The error from opening the file is neither "not there"
// nor "not a regular file", so it is retried as source_error.
TEST_F(UploaderTest, UnreadableSourceIsRetriedWithRedactedMessage) {
  queue::Job job = Queue("loop/x.txt", "x");
  fs::remove_all(LocalPath("loop"));
  fs::create_symlink(LocalPath("loop"), LocalPath("loop"));  // ELOOP on the way to the file

  EXPECT_EQ(Process(job), OutcomeRetry);

  auto row = Row(job.ID);
  EXPECT_EQ(row->state, queue::kStateRetryWait);
  EXPECT_EQ(row->last_error_code, "source_error");
  // The source root in the error text is replaced by "<source>".
  EXPECT_EQ(row->last_error_message, "open <source>/loop/x.txt: Too many levels of symbolic links");
  EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued);
  // Nothing reached the server, because the file could not be opened.
  EXPECT_EQ(UploadRequests(), 0);
}

// With sync_files renamed, the manifest lookup fails. The job table is untouched, so the retry can
// still be recorded, with code db_error.
TEST_F(UploaderTest, UnreadableManifestIsRetriedAsDatabaseError) {
  queue::Job job = Queue("a.txt", "a");
  Exec("ALTER TABLE sync_files RENAME TO sync_files_away");

  EXPECT_EQ(Process(job), OutcomeRetry);

  auto row = Row(job.ID);
  EXPECT_EQ(row->state, queue::kStateRetryWait);
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->last_error_code, "db_error");
  EXPECT_NE(row->last_error_message.value_or("").find("no such table: sync_files"),
            std::string::npos)
      << row->last_error_message.value_or("");
  // The request is never made, because the lookup comes before the upload.
  EXPECT_EQ(UploadRequests(), 0);
}

// --- OutcomePermanent ---

TEST_F(UploaderTest, RejectedFilesFailForGood) {
  // The server refuses files ending in .exe.
  devserver::Settings settings = server_->GetSettings();
  settings.blocked_extensions = {".exe"};
  server_->SetSettings(settings);

  struct Case {
    std::string rel;
    std::string code;
    std::string message;
  };
  // setup.exe: refused by type. b.txt: refused as invalid input.
  queue::Job exe = Queue("setup.exe", "MZ");
  // This job carries two earlier failures, so the test can show that a permanent failure keeps
  // that count.
  queue::Job wrong = Queue("b.txt", "bbbb");
  wrong = WithAttempts(wrong, 2);

  EXPECT_EQ(Process(exe), OutcomePermanent);
  // Added only after the .exe job has run, so the .exe is refused by the blocked-extension setting
  // and b.txt by this one-time fault.
  devserver::FaultRule invalid;
  invalid.path_prefix = "/api/v1/sync/uploads";
  invalid.status = 400;
  invalid.code = "ERR_INVALID_INPUT";
  invalid.message = "sha256 mismatch";
  invalid.count = 1;
  server_->AddFault(invalid);
  EXPECT_EQ(Process(wrong), OutcomePermanent);

  auto exe_row = Row(exe.ID);
  EXPECT_EQ(exe_row->state, queue::kStateFailed);
  EXPECT_EQ(exe_row->last_error_code, "ERR_FILE_TYPE_NOT_SUPPORTED");
  EXPECT_EQ(exe_row->last_error_message,
            "remoteapi: 415 ERR_FILE_TYPE_NOT_SUPPORTED: files ending in .exe are not accepted");
  // A permanently failed job also gets a completion time.
  EXPECT_EQ(exe_row->completed_at, base::FormatFixedUTC(clock_.Now()));
  EXPECT_EQ(exe_row->lease_owner, std::nullopt);
  EXPECT_EQ(FileRow(exe).Status, manifest::kStatusFailed);

  auto wrong_row = Row(wrong.ID);
  EXPECT_EQ(wrong_row->state, queue::kStateFailed);
  // Still 2: a permanent failure does not add an attempt.
  EXPECT_EQ(wrong_row->attempts, 2);
  EXPECT_EQ(wrong_row->last_error_code, "ERR_INVALID_INPUT");
  EXPECT_NE(wrong_row->last_error_message.value_or("").find("remoteapi: 400 ERR_INVALID_INPUT: "
                                                            "sha256 mismatch"),
            std::string::npos);
  EXPECT_EQ(FileRow(wrong).Status, manifest::kStatusFailed);
  EXPECT_TRUE(server_->State().documents.empty());
}

// The job claims content the file no longer has, with the same size and
// time (say its hash was taken from a torn read): the bytes are not the
// job's, so the request is broken off before its end and the file waits to
// be hashed again; the server stores nothing.
TEST_F(UploaderTest, ContentThatIsNotTheJobsIsNeverAccepted) {
  // The file is rewritten with content of the same length and its old modification time is
  // restored. Size and time still match the row, so only the hash check during streaming finds the
  // change.
  queue::Job job = Queue("b.txt", "bbbb");
  struct stat st {};
  ASSERT_EQ(::stat(LocalPath("b.txt").c_str(), &st), 0);
  testutil::WriteFile(LocalPath("b.txt"), "cccc");
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, LocalPath("b.txt").c_str(), times, 0), 0);

  // The request is broken off, the job is deleted and the row waits to become stable again.
  EXPECT_EQ(Process(job), OutcomeStale);

  EXPECT_EQ(Row(job.ID), std::nullopt);
  EXPECT_EQ(FileRow(job).Status, manifest::kStatusWaitingStable);
  // The server stored nothing, not even a partial upload.
  EXPECT_EQ(server_->State().counters.uploads_stored, 0);
  EXPECT_TRUE(server_->State().documents.empty());
}

// The server's message names the source folder twice. Both places are stored as "<source>", space
// in the folder name included.
TEST_F(UploaderTest, StoredMessageNeverNamesTheSourceFolder) {
  devserver::FaultRule fault;
  fault.path_prefix = "/api/v1/sync/uploads";
  fault.status = 422;
  fault.code = "ERR_INVALID_INPUT";
  fault.message = "cannot read " + source_root_ + "/a.txt or " + source_root_;
  server_->AddFault(fault);
  queue::Job job = Queue("a.txt", "a");

  EXPECT_EQ(Process(job), OutcomePermanent);

  EXPECT_EQ(Row(job.ID)->last_error_message,
            "remoteapi: 422 ERR_INVALID_INPUT: cannot read <source>/a.txt or <source>");
}

// --- OutcomeAuthRequired ---

TEST_F(UploaderTest, SignInProblemsRequeueWithAttemptsKept) {
  // Each case provokes a sign-in problem and names the last request the server saw and the status
  // it returned.
  struct Case {
    std::string name;
    std::function<void()> provoke;
    std::string last_path;  // the last request the server saw
    int last_status;        // and its answer
  };
  devserver::FaultRule other401;
  other401.path_prefix = "/api/v1/sync/uploads";
  other401.status = 401;
  other401.code = "ERR_TOKEN_SCOPE";
  other401.count = 1;
  const Case cases[] = {
      // A 401 with any code but ERR_UNAUTHORIZED is not retried by the client.
      {"401 other code", [&] { server_->AddFault(other401); }, "/api/v1/sync/uploads", 401},
      {"device revoked", [&] { server_->RevokeDevice(device_id_); }, "/api/v1/sync/uploads", 403},
      // The token is refused and so is the refresh: ErrLoginRequired.
      {"grants revoked", [&] { server_->RevokeAllGrants(); }, "/oauth/token", 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three earlier attempts, so the test can show that a requeue keeps them.
    queue::Job job = WithAttempts(Queue("auth/" + std::to_string(n++) + ".txt", c.name), 3);
    c.provoke();

    EXPECT_EQ(Process(job), OutcomeAuthRequired);

    std::vector<devserver::RequestLogEntry> requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    // The last request shows where the client gave up: on the upload itself, or on the token
    // endpoint when the refresh was refused.
    EXPECT_EQ(requests.back().path, c.last_path);
    EXPECT_EQ(requests.back().status, c.last_status);
    auto row = Row(job.ID);
    EXPECT_EQ(row->state, queue::kStateQueued);
    // Requeued with its attempt count unchanged and its lease released.
    EXPECT_EQ(row->attempts, 3);
    EXPECT_EQ(row->lease_owner, std::nullopt);
    EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued);
    // Out of the way of the next case's claim.
    ASSERT_TRUE(jobs_->Delete(job.ID));
  }
  EXPECT_TRUE(server_->State().documents.empty());
}

// --- OutcomeTargetGone ---

TEST_F(UploaderTest, GoneDestinationRequeues) {
  // Each case breaks the destination on the server in a different way and gives the status that
  // answer carries.
  struct Case {
    std::string name;
    std::function<void(int64_t mapping, int64_t folder)> provoke;
    int last_status;
  };
  const Case cases[] = {
      {"mapping disabled", [&](int64_t m, int64_t) { server_->SetMappingEnabled(m, false); }, 409},
      {"mapping deleted", [&](int64_t m, int64_t) { server_->DeleteMapping(m); }, 404},
      // Last: every mapping of this test uses the same folder.
      {"folder deleted", [&](int64_t, int64_t f) { server_->DeleteFolder(f); }, 404},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mapping per case, so disabling or deleting one does not affect the next case.
    const int64_t mapping = NewMapping();
    int64_t folder = 0;
    // Finds the server folder behind this mapping, which the folder case deletes.
    for (const auto& m : server_->State().mappings) {
      if (m.id == mapping) folder = m.directory_id;
    }
    // The job belongs to the case's own mapping, so Claim for that mapping finds only this job.
    queue::Job job =
        WithAttempts(Queue("gone/" + std::to_string(n++) + ".txt", c.name, mapping), 1);
    c.provoke(mapping, folder);

    EXPECT_EQ(Process(job), OutcomeTargetGone);

    // 409 for a disabled mapping, 404 for a deleted mapping or folder.
    EXPECT_EQ(server_->Requests().back().status, c.last_status);
    auto row = Row(job.ID);
    // Requeued as queued, with the single earlier attempt kept.
    EXPECT_EQ(row->state, queue::kStateQueued);
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(row->lease_owner, std::nullopt);
    EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued);
  }
  EXPECT_TRUE(server_->State().documents.empty());
}

// --- OutcomeStale ---

TEST_F(UploaderTest, ChangedFileIsNotUploaded) {
  // grown.txt becomes one byte longer after queueing. touched.txt keeps its size but gets a
  // modification time other than the one its row records.
  queue::Job grown = Queue("grown.txt", "abc");
  testutil::WriteFile(LocalPath("grown.txt"), "abcd");
  queue::Job touched = Queue("touched.txt", "abc");
  struct timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, LocalPath("touched.txt").c_str(), times, 0), 0);

  // Both fail the size-and-time check before any request, so the server sees no upload.
  EXPECT_EQ(Process(grown), OutcomeStale);
  EXPECT_EQ(Process(touched), OutcomeStale);

  for (const queue::Job& job : {grown, touched}) {
    EXPECT_EQ(Row(job.ID), std::nullopt);
    EXPECT_EQ(FileRow(job).Status, manifest::kStatusWaitingStable);
  }
  EXPECT_EQ(UploadRequests(), 0);
}

// --- OutcomeSourceGone ---

TEST_F(UploaderTest, VanishedFileDeletesJobAndMarksRowMissing) {
  // deleted.txt is removed. sub/a.txt loses its folder to a plain file of the same name, and the
  // test expects both files to count as gone.
  queue::Job deleted = Queue("deleted.txt", "x");
  fs::remove(LocalPath("deleted.txt"));
  queue::Job under_file = Queue("sub/a.txt", "y");
  fs::remove_all(LocalPath("sub"));
  testutil::WriteFile(LocalPath("sub"), "a file where the folder was");

  EXPECT_EQ(Process(deleted), OutcomeSourceGone);
  EXPECT_EQ(Process(under_file), OutcomeSourceGone);

  for (const queue::Job& job : {deleted, under_file}) {
    EXPECT_EQ(Row(job.ID), std::nullopt);
    manifest::File f = FileRow(job);
    EXPECT_EQ(f.Status, manifest::kStatusMissing);
    // The row's missing time is the fake clock's "now".
    EXPECT_EQ(f.MissingSince, clock_.Now());
  }
  EXPECT_EQ(UploadRequests(), 0);
}

// A FIFO, device or link put in the file's place after it was queued: the
// file the job was made for is gone, nothing is read or sent, and nothing
// waits for a writer to come to the FIFO.
TEST_F(UploaderTest, ASourceReplacedByAnythingButARegularFileIsGoneAndNotSent) {
  // Targets for the symbolic-link cases: a regular file that must not be sent, and a FIFO.
  testutil::WriteFile(LocalPath("elsewhere.txt"), "not to be sent");
  ASSERT_EQ(::mkfifo(LocalPath("elsewhere.fifo").c_str(), 0600), 0);
  struct Case {
    std::string rel;
    // Returns false when the system refuses to create the entry, for example a device node without
    // privileges. The test then skips that case.
    std::function<bool(const std::string&)> replace;  // false: not permitted here
    std::string what;
  };
  const Case cases[] = {
      {"fifo.txt", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
      // The numbers of /dev/null: harmless even if it were opened.
      {"device.txt",
       [](const std::string& p) {
         // Major 1, minor 3, as the comment above gives.
         return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
       },
       "a device"},
      {"link-to-file.txt",
       [&](const std::string& p) {
         return ::symlink(LocalPath("elsewhere.txt").c_str(), p.c_str()) == 0;
       },
       "a symbolic link"},
      {"link-to-fifo.txt",
       [&](const std::string& p) {
         return ::symlink(LocalPath("elsewhere.fifo").c_str(), p.c_str()) == 0;
       },
       "a symbolic link"},
  };
  // Collects the cases that could not be created, reported as a skip at the end after the other
  // cases were checked.
  std::string not_permitted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    queue::Job job = Queue(c.rel, "the queued content");
    fs::remove(LocalPath(c.rel));
    if (!c.replace(LocalPath(c.rel))) {
      not_permitted += c.rel + ": " + strerror(errno) + "; ";
      continue;
    }
    // Captures the log, so the single warning line can be checked.
    applog::CaptureForTest capture;
    // Runs Process on another thread, so a call blocked on opening a FIFO cannot hang the test.
    auto processing = std::async(std::launch::async, [&] { return Process(job); });
    constexpr auto kBound = seconds(30);  // only a blocked open would take long
    if (processing.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "Process of " << c.rel << " did not return within " << kBound.count()
                    << " s";
      // If Process is still blocked, opening the FIFO for writing without blocking lets a reader
      // that waits in open go on.
      int writer = ::open(LocalPath(c.rel).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(processing.get(), OutcomeSourceGone);
    EXPECT_EQ(Row(job.ID), std::nullopt);
    EXPECT_EQ(FileRow(job).Status, manifest::kStatusMissing);
    auto lines = capture.Lines();
    // Exactly one log line: the warning that the entry is not a regular file.
    ASSERT_EQ(lines.size(), 1u);
    // The warning carries the mapping id and the redacted open error, which names the kind of
    // entry found.
    EXPECT_TRUE(
        lines[0].ends_with(" level=WARN msg=\"uploader: source is not a regular file\" mapping=" +
                           std::to_string(mapping_id_) + " error=\"open <source>/" + c.rel +
                           ": not a regular file: is " + c.what + "\""))
        << lines[0];
  }
  EXPECT_EQ(UploadRequests(), 0);
  EXPECT_TRUE(server_->State().documents.empty());
  // Skipping only after every case that could be made has been checked.
  if (!not_permitted.empty()) GTEST_SKIP() << "not made here: " << not_permitted;
}

// --- OutcomeSourceUnavailable ---

TEST_F(UploaderTest, AMissingFileOfAnAbsentSourceFolderChangesNothing) {
  // gone.txt is removed after queueing; present.txt stays. The check counts how often it is asked
  // and always reports the folder absent.
  queue::Job gone = Queue("gone.txt", "x");
  fs::remove(LocalPath("gone.txt"));
  queue::Job present = Queue("present.txt", "y");
  int asked = 0;
  const Uploader::SourceCheck absent = [&] {
    ++asked;
    return false;
  };

  // Only a file that cannot be found makes the uploader ask.
  EXPECT_EQ(uploader_->Process(ctx_, present, source_root_, LoggingWriteObserver(), absent),
            OutcomeUploaded);
  EXPECT_EQ(asked, 0);
  // The missing file with an absent folder: nothing is written.
  EXPECT_EQ(uploader_->Process(ctx_, gone, source_root_, LoggingWriteObserver(), absent),
            OutcomeSourceUnavailable);
  EXPECT_EQ(asked, 1);
  auto row = Row(gone.ID);
  ASSERT_TRUE(row);
  // The job stays leased with no added attempt, and the row stays queued with no missing time.
  EXPECT_EQ(row->state, queue::kStateUploading);
  EXPECT_EQ(row->attempts, 0);
  EXPECT_EQ(FileRow(gone).Status, manifest::kStatusQueued);
  EXPECT_EQ(FileRow(gone).MissingSince, std::nullopt);

  // With the folder there, the file itself is gone.
  EXPECT_EQ(
      uploader_->Process(ctx_, gone, source_root_, LoggingWriteObserver(), [] { return true; }),
      OutcomeSourceGone);
  EXPECT_EQ(Row(gone.ID), std::nullopt);
  EXPECT_EQ(FileRow(gone).Status, manifest::kStatusMissing);
}

// The row's key is rewritten, so the lookup by the job's path finds no row.
TEST_F(UploaderTest, JobWithoutManifestRowIsDeletedAndManifestLeftAlone) {
  queue::Job job = Queue("Docs/A.txt", "x");
  // The row now has another key, so the job's path finds no row.
  Exec("UPDATE sync_files SET normalized_path = 'docs/renamed.txt'");

  // The job is deleted, no request is made and the renamed row is left as it was.
  EXPECT_EQ(Process(job), OutcomeSourceGone);

  EXPECT_EQ(Row(job.ID), std::nullopt);
  auto row = manifest_->GetByPath(job.MappingID, "docs/renamed.txt");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->Status, manifest::kStatusQueued);
  EXPECT_EQ((*row)->MissingSince, std::nullopt);
  EXPECT_EQ(UploadRequests(), 0);
}

// --- OutcomeCanceled ---

TEST_F(UploaderTest, CancellationDuringUploadChangesNothing) {
  // Every upload request is held for 3 s, and the context is cancelled 200 ms after the call
  // starts.
  devserver::FaultRule slow;
  slow.path_prefix = "/api/v1/sync/uploads";
  slow.action = devserver::FaultRule::Action::kDelay;
  slow.delay = milliseconds(3000);
  server_->AddFault(slow);
  queue::Job job = Queue("a.txt", "a");
  base::CancelableContext scope = base::WithCancel(ctx_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    scope.cancel();
  });

  auto started = std::chrono::steady_clock::now();
  Outcome outcome = uploader_->Process(scope.ctx, job, source_root_);
  canceller.join();

  EXPECT_EQ(outcome, OutcomeCanceled);
  // Returning well before the 3 s delay shows the request was abandoned rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2500));
  auto row = Row(job.ID);
  // Nothing is recorded: the job stays leased to worker-1 with no attempt added, and the row stays
  // queued.
  EXPECT_EQ(row->state, queue::kStateUploading);
  EXPECT_EQ(row->lease_owner, "worker-1");
  EXPECT_EQ(row->attempts, 0);
  EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued);
}

// --- Failed writes ---

TEST_F(UploaderTest, FailedWritesAreLoggedAndTheRestStillHappens) {
  // With sync_jobs renamed, every job write fails with an error that is not retried, so each
  // failure is logged once.
  queue::Job gone = Queue("gone.txt", "x");
  fs::remove(LocalPath("gone.txt"));
  queue::Job sent = Queue("sent.txt", "y");
  Exec("ALTER TABLE sync_jobs RENAME TO sync_jobs_away");

  applog::CaptureForTest capture;
  // For the vanished file, marking the row missing succeeds and only deleting its job fails.
  EXPECT_EQ(Process(gone), OutcomeSourceGone);
  // The upload itself succeeds. Its transaction fails at "complete job" and rolls back the row's
  // update too.
  EXPECT_EQ(Process(sent), OutcomeUploaded);

  EXPECT_EQ(FileRow(gone).Status, manifest::kStatusMissing);
  // An upload's row and job are recorded together or not at all: the row
  // stays queued with its job, which runs again once its lease ends.
  EXPECT_EQ(FileRow(sent).Status, manifest::kStatusQueued);
  std::vector<std::string> lines = capture.Lines();
  // One ERROR line per failed write: the job deletion and the upload record.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"uploader: delete job for gone source\" error="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("no such table: sync_jobs"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=\"uploader: record upload\" "
                          "error=\"complete job: no such table: sync_jobs"),
            std::string::npos)
      << lines[1];
}

// Uses the system clock, so the waits between tries really pass.
TEST_F(UploaderTest, AnOutcomeWriteThatMeetsAFailingDatabaseIsTriedAgainUntilRecorded) {
  queue::Job job = Queue("a.txt", "recorded late");
  // Real time for the waits between tries.
  Uploader uploader(client_, *jobs_, *manifest_, base::SystemClock(), jitter_);
  // Heals after the third failure, so the write runs after waits of 100, 200 and 400 ms and goes
  // through on the fourth try.
  HealingObserver observer(vfs_, 3);
  // Writes fail as if the disk were full, a failure the uploader waits out.
  vfs_->FailWrites(SQLITE_FULL);

  EXPECT_EQ(uploader.Process(ctx_, job, source_root_, observer), OutcomeUploaded);
  vfs_->Heal();
  // Three reported failures, each under the name of the write.
  EXPECT_EQ(observer.failed,
            std::vector<std::string>(3, "uploader: record upload: database or disk is full"));
  EXPECT_EQ(observer.succeeded, 1);  // the manifest and the job in one
  EXPECT_EQ(Row(job.ID)->state, queue::kStateCompleted);
  EXPECT_EQ(FileRow(job).Status, manifest::kStatusSynced);
  EXPECT_EQ(UploadRequests(), 1);
}

// The database never heals here. Only cancelling the context ends the tries.
TEST_F(UploaderTest, TryingToRecordAnOutcomeStopsWhenTheWorkerIsCancelled) {
  queue::Job job = Queue("a.txt", "never recorded");
  Uploader uploader(client_, *jobs_, *manifest_, base::SystemClock(), jitter_);
  HealingObserver observer(vfs_, 1000);
  base::CancelableContext scope = base::WithCancel(ctx_);
  vfs_->FailWrites(SQLITE_FULL);
  std::thread stopper([&] {
    while (vfs_->FailedWrites() < 3) std::this_thread::sleep_for(milliseconds(5));
    scope.cancel();
  });
  const Outcome outcome = uploader.Process(scope.ctx, job, source_root_, observer);
  stopper.join();
  vfs_->Heal();

  // The upload itself succeeded, so that is the outcome even though it was never recorded.
  EXPECT_EQ(outcome, OutcomeUploaded);
  // At least two tries were reported before the cancellation ended the waits.
  EXPECT_GE(observer.failed.size(), 2u);
  EXPECT_EQ(observer.succeeded, 0);
  // Left as it was: leased, to run again once recovered.
  EXPECT_EQ(Row(job.ID)->state, queue::kStateUploading);
  EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued);
}

// One job per outcome that writes the manifest. A trigger then refuses every update to sync_files,
// an error that is not waited out.
TEST_F(UploaderTest, JobStaysOpenUntilTheManifestRecordsItsOutcome) {
  devserver::Settings settings = server_->GetSettings();
  settings.blocked_extensions = {".exe"};
  server_->SetSettings(settings);
  struct Case {
    queue::Job job;
    Outcome outcome;
    std::string manifest_status;           // once recorded
    std::optional<std::string> job_state;  // once closed; nullopt: deleted
  };
  std::vector<Case> cases;
  cases.push_back(
      {Queue("sent.txt", "y"), OutcomeUploaded, manifest::kStatusSynced, queue::kStateCompleted});
  cases.push_back(
      {Queue("gone.txt", "x"), OutcomeSourceGone, manifest::kStatusMissing, std::nullopt});
  fs::remove(LocalPath("gone.txt"));
  cases.push_back(
      {Queue("grown.txt", "abc"), OutcomeStale, manifest::kStatusWaitingStable, std::nullopt});
  testutil::WriteFile(LocalPath("grown.txt"), "abcd");
  cases.push_back(
      {Queue("setup.exe", "MZ"), OutcomePermanent, manifest::kStatusFailed, queue::kStateFailed});
  // The file's outcome cannot be recorded, as if the process had ended first.
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON sync_files BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");

  applog::CaptureForTest capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.RelativePath);
    // Each outcome is still returned. With the manifest write refused, its job is left leased and
    // the row queued.
    EXPECT_EQ(Process(c.job), c.outcome);
    auto row = Row(c.job.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, queue::kStateUploading);
    EXPECT_EQ(FileRow(c.job).Status, manifest::kStatusQueued);
  }
  std::vector<std::string> lines = capture.Lines();
  // One refused write is logged per case.
  ASSERT_EQ(lines.size(), cases.size());
  for (const std::string& line : lines) EXPECT_NE(line.find("refused"), std::string::npos) << line;

  // Once the leases run out the jobs run again and finish.
  Exec("DROP TRIGGER refuse");
  // 601 s is past the 600 s lease from Claim, so all four leases have expired.
  clock_.Advance(seconds(601));
  auto recovered = jobs_->RecoverExpiredLeases(clock_.Now());
  ASSERT_TRUE(recovered);
  // All four jobs are recovered.
  EXPECT_EQ(*recovered, static_cast<int64_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    // Jobs come back in any order, so each claimed job is matched to its case by id.
    queue::Job job = Claim(mapping_id_);
    auto c =
        std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.job.ID == job.ID; });
    ASSERT_NE(c, cases.end());
    SCOPED_TRACE(c->job.RelativePath);
    // Each outcome is reached again and now recorded, with the manifest status and job state it
    // should have.
    EXPECT_EQ(Process(job), c->outcome);
    EXPECT_EQ(FileRow(job).Status, c->manifest_status);
    auto row = Row(job.ID);
    EXPECT_EQ(row ? std::optional(row->state) : std::nullopt, c->job_state);
  }
  // The repeated upload was answered from its key: one document, stored once.
  const devserver::Snapshot snap = server_->State();
  ASSERT_EQ(snap.documents.size(), 1u);
  EXPECT_EQ(snap.documents[0].relative_path, "sent.txt");
  EXPECT_EQ(snap.counters.uploads_stored, 1);
  // sent.txt was uploaded twice under one key. The second upload was a replay, so the file was
  // stored only once.
  EXPECT_EQ(snap.counters.uploads_replayed, 1);
}

// --- Records held for one commit ---

TEST_F(UploaderTest, HeldRecordsAreWrittenInOneCommitWhenFlushed) {
  // Three uploads are held in one batch. The observer only records and never heals.
  const std::vector<queue::Job> jobs = {Queue("a.txt", "a"), Queue("b.txt", "bb"),
                                        Queue("c.txt", "ccc")};
  HealingObserver observer(vfs_, 0);
  RecordBatch held;
  for (const queue::Job& job : jobs) {
    EXPECT_EQ(uploader_->Process(ctx_, job, source_root_, observer, {}, &held), OutcomeUploaded);
  }
  EXPECT_EQ(server_->State().documents.size(), jobs.size());
  // The held bytes are the file sizes: 1 + 2 + 3 = 6.
  EXPECT_EQ(held.bytes(), 6);
  for (const queue::Job& job : jobs) {
    // Until the flush, each job stays leased and each row stays queued.
    EXPECT_EQ(Row(job.ID)->state, queue::kStateUploading) << job.RelativePath;
    EXPECT_EQ(FileRow(job).Status, manifest::kStatusQueued) << job.RelativePath;
  }
  // No write has happened yet.
  EXPECT_EQ(observer.succeeded, 0);

  uploader_->FlushRecords(ctx_, held, observer);

  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.bytes(), 0);
  // One successful write for all three records, as one transaction.
  EXPECT_EQ(observer.succeeded, 1);
  EXPECT_TRUE(observer.failed.empty());
  for (const queue::Job& job : jobs) {
    EXPECT_EQ(Row(job.ID)->state, queue::kStateCompleted) << job.RelativePath;
    const manifest::File f = FileRow(job);
    EXPECT_EQ(f.Status, manifest::kStatusSynced) << job.RelativePath;
    EXPECT_EQ(f.Checksum, job.ExpectedSHA256) << job.RelativePath;
  }
}

// The second call's own write, marking the row missing, first writes the record the first call
// held.
TEST_F(UploaderTest, AnyOtherOutcomeWritesTheHeldRecordsBeforeItsOwn) {
  queue::Job sent = Queue("sent.txt", "y");
  queue::Job gone = Queue("gone.txt", "x");
  fs::remove(LocalPath("gone.txt"));
  RecordBatch held;

  EXPECT_EQ(uploader_->Process(ctx_, sent, source_root_, LoggingWriteObserver(), {}, &held),
            OutcomeUploaded);
  EXPECT_EQ(uploader_->Process(ctx_, gone, source_root_, LoggingWriteObserver(), {}, &held),
            OutcomeSourceGone);

  // The held record was written by the second call, so the batch is empty with no FlushRecords
  // call.
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(Row(sent.ID)->state, queue::kStateCompleted);
  EXPECT_EQ(FileRow(sent).Status, manifest::kStatusSynced);
  EXPECT_FALSE(Row(gone.ID));
  EXPECT_EQ(FileRow(gone).Status, manifest::kStatusMissing);
}

TEST_F(UploaderTest, ARefusedRecordKeepsOnlyItsOwnJobOpen) {
  const std::vector<queue::Job> jobs = {Queue("a.txt", "a"), Queue("b.txt", "b"),
                                        Queue("c.txt", "c")};
  RecordBatch held;
  for (const queue::Job& job : jobs) {
    ASSERT_EQ(uploader_->Process(ctx_, job, source_root_, LoggingWriteObserver(), {}, &held),
              OutcomeUploaded);
  }
  // Refuses updates to the second job only. The batch transaction fails at its "complete job" and
  // rolls back as a whole.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON sync_jobs WHEN old.id = '" + jobs[1].ID +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  HealingObserver observer(vfs_, 0);

  uploader_->FlushRecords(ctx_, held, observer);

  // The batch is refused once, then each record is written alone. Only the second job's write is
  // refused again.
  EXPECT_EQ(observer.failed,
            (std::vector<std::string>{"uploader: record uploads: complete job: refused",
                                      "uploader: record upload: complete job: refused"}));
  // The first and third records succeed on their own.
  EXPECT_EQ(observer.succeeded, 2);
  EXPECT_EQ(Row(jobs[0].ID)->state, queue::kStateCompleted);
  // Only the refused record's job stays leased, and its row stays queued.
  EXPECT_EQ(Row(jobs[1].ID)->state, queue::kStateUploading);
  EXPECT_EQ(FileRow(jobs[1]).Status, manifest::kStatusQueued);
  EXPECT_EQ(Row(jobs[2].ID)->state, queue::kStateCompleted);
}

TEST_F(UploaderTest, HeldRecordsAreWrittenThroughAFailingDatabaseAndOnceMoreWhenStopping) {
  const queue::Job first = Queue("first.txt", "1");
  const queue::Job second = Queue("second.txt", "2");
  Uploader uploader(client_, *jobs_, *manifest_, base::SystemClock(), jitter_);
  RecordBatch held;
  ASSERT_EQ(uploader.Process(ctx_, first, source_root_, LoggingWriteObserver(), {}, &held),
            OutcomeUploaded);
  // Heals after the second failure, so the batch write goes through on its third try.
  HealingObserver observer(vfs_, 2);
  vfs_->FailWrites(SQLITE_FULL);

  uploader.FlushRecords(ctx_, held, observer);

  // Both failures are reported under the batch's name, since the transaction itself was retried
  // rather than split.
  EXPECT_EQ(observer.failed,
            std::vector<std::string>(2, "uploader: record uploads: database or disk is full"));
  EXPECT_EQ(Row(first.ID)->state, queue::kStateCompleted);

  // A worker that stops flushes what it holds: the write is made even though
  // its context has ended.
  base::CancelableContext scope = base::WithCancel(ctx_);
  // The second upload is held under a context that is then cancelled.
  ASSERT_EQ(uploader.Process(scope.ctx, second, source_root_, LoggingWriteObserver(), {}, &held),
            OutcomeUploaded);
  scope.cancel();
  // The database is healthy again, so the first try succeeds. The cancelled context only ends the
  // waits between tries.
  uploader.FlushRecords(scope.ctx, held, observer);
  EXPECT_EQ(Row(second.ID)->state, queue::kStateCompleted);
  EXPECT_EQ(FileRow(second).Status, manifest::kStatusSynced);
}

// --- Several workers ---

TEST_F(UploaderTest, WorkersProcessJobsConcurrently) {
  // Twelve files of different sizes and letters, each queued and then requeued, so both workers
  // can claim them.
  constexpr int kJobs = 12;
  for (int i = 0; i < kJobs; ++i) {
    queue::Job job =
        Queue("many/" + std::to_string(i) + ".txt", std::string(1000 + i, 'a' + i % 26));
    // Queue leaves each job claimed, and Requeue releases it for the workers.
    ASSERT_TRUE(jobs_->Requeue(job.ID));
  }
  std::atomic<int> uploaded{0};
  // Each worker claims and processes until Claim returns no job.
  auto worker = [&](const std::string& name) {
    for (;;) {
      auto claimed = jobs_->Claim(mapping_id_, name, seconds(600), clock_.Now());
      if (!claimed || !claimed->has_value()) return;
      if (uploader_->Process(ctx_, **claimed, source_root_) == OutcomeUploaded) ++uploaded;
    }
  };
  // Two threads share the one uploader and database.
  std::thread a(worker, "worker-1"), b(worker, "worker-2");
  a.join();
  b.join();

  // Every job is uploaded exactly once, and every row ends synced.
  EXPECT_EQ(uploaded.load(), kJobs);
  EXPECT_EQ(server_->State().documents.size(), static_cast<size_t>(kJobs));
  auto counts = manifest_->CountByStatus(mapping_id_);
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[manifest::kStatusSynced], kJobs);
}

}  // namespace
}  // namespace tarvel::uploader
