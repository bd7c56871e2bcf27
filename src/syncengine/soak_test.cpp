// Nothing is lost when the engine is killed mid-run while the server fails
// uploads: a child process runs the engine over a folder of awkwardly named
// files, the development server fails about a fifth of the uploads (503
// before storing, a dropped connection after storing), and the child is
// killed with SIGKILL five times and started again on the same database file.
// Some files are rewritten while it runs, just before each kill, so kills also
// find new versions waiting, hashing and uploading. The child's clock runs fast so that leases and
// retry backoffs of minutes pass within seconds.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "syncengine/test_fixture.h"
#include "testutil/child_process.h"
#include "testutil/scaled_clock.h"
#include "uploader/checksum.h"

namespace tarvel::syncengine::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kFiles = 300;
constexpr int kKills = 5;
constexpr int kRewritesPerKill = 8;
// A thousand engine seconds pass every real second, so that even a file
// whose upload fails six times in a row (retry waits of 1 + 5 + 15 + 60 +
// 240 + 720 minutes) gets through in about a minute.
constexpr double kClockScale = 1000;
constexpr auto kTimeLimit = 240s;

// The engine in a child process (syncengine_child), output appended to a
// log, its access token on standard input.
std::unique_ptr<testutil::ChildProcess> StartEngine(std::vector<std::string> args,
                                                    const std::string& token,
                                                    const std::string& log) {
  args.insert(args.begin(), SYNCENGINE_CHILD_PATH);
  return std::make_unique<testutil::ChildProcess>(
      testutil::ChildOptions{.argv = std::move(args), .output = log, .input = token + "\n"});
}

struct SourceFile {
  std::string rel;
  int64_t size;
  std::string sha256;
};

// Spaces, quotes and accented letters in both Unicode normal forms, spread
// over three folders. Every name carries its index, so no two names
// normalize to the same key.
std::string RelPathFor(int i) {
  static const char* const kDirs[] = {"", "docs/", "deep/er dir/"};
  std::string dir = kDirs[i % 3];
  switch (i % 6) {
    case 0:
      return dir + fmt::format("plain-{:03}.bin", i);
    case 1:
      return dir + fmt::format("with space {:03}.txt", i);
    case 2:
      return dir + fmt::format("quote's \"{:03}\" .dat", i);
    case 3:
      return dir + fmt::format("caf\xc3\xa9 {:03}.txt", i);  // é precomposed
    case 4:
      return dir + fmt::format("cafe\xcc\x81 {:03}.md", i);  // e + combining acute
    default:
      return dir + fmt::format("\xc3\x85ngstr\xc3\xb6m {:03}", i);
  }
}

// Mostly small files, some up to 3 MiB, a few empty.
int64_t SizeFor(std::mt19937_64& rng) {
  int64_t pick = std::uniform_int_distribution<int64_t>(0, 99)(rng);
  if (pick < 3) return 0;
  if (pick < 70) return std::uniform_int_distribution<int64_t>(1, 64 << 10)(rng);
  if (pick < 95) return std::uniform_int_distribution<int64_t>(64 << 10, 1 << 20)(rng);
  return std::uniform_int_distribution<int64_t>(1 << 20, 3 << 20)(rng);
}

std::string Tail(const std::string& path, size_t max_bytes = 4000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

int CountLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

class SoakTest : public EngineTest {
 protected:
  std::vector<SourceFile> WriteFiles(int64_t mapping_id, std::mt19937_64& rng) {
    std::vector<SourceFile> files;
    for (int i = 0; i < kFiles; ++i) {
      SourceFile f{RelPathFor(i), 0, ""};
      std::filesystem::create_directories(
          (std::filesystem::path(SourceOf(mapping_id)) / f.rel).parent_path());
      Write(mapping_id, f, rng);
      files.push_back(f);
    }
    return files;
  }

  // Gives the file new random content and remembers it.
  void Write(int64_t mapping_id, SourceFile& f, std::mt19937_64& rng) {
    std::string content(SizeFor(rng), '\0');
    for (size_t at = 0; at < content.size(); at += 8) {
      uint64_t word = rng();
      std::memcpy(content.data() + at, &word, std::min<size_t>(8, content.size() - at));
    }
    WriteSource(mapping_id, f.rel, content);
    f.size = static_cast<int64_t>(content.size());
    f.sha256 = uploader::SHA256Hex(content);
    written_[f.rel].insert(f.sha256);
  }

  // How many files the server holds with their current content.
  size_t FinalOnServer(int64_t mapping_id, const std::vector<SourceFile>& files) const {
    auto docs = Documents(mapping_id);
    size_t n = 0;
    for (const SourceFile& f : files) {
      auto it = docs.find(f.rel);
      n += it != docs.end() && it->second.sha256 == f.sha256;
    }
    return n;
  }

  // Distinct documents of the mapping on the server.
  size_t StoredDocuments(int64_t mapping_id) const { return Documents(mapping_id).size(); }

  // The jobs and manifest rows that keep the run from settling, one per line.
  std::string Unsettled() const {
    std::string out;
    auto conn = db_->Acquire();
    for (const char* sql :
         {"SELECT 'job ' || relative_path || ': ' || state || ', attempts ' || attempt_count || "
          "', retry at ' || ifnull(next_retry_at, '-') || ', lease ' || ifnull(lease_expires_at, "
          "'-') || ', ' || ifnull(last_error_code, '') || ' ' || ifnull(last_error_message, '') "
          "FROM sync_jobs WHERE state <> 'completed'",
          "SELECT 'file ' || relative_path || ': ' || status FROM sync_files "
          "WHERE status <> 'synced'"}) {
      auto stmt = conn.Prepare(sql);
      if (!stmt) return stmt.error().Message();
      for (;;) {
        auto row = stmt->Step();
        if (!row || !*row) break;
        out += stmt->ColumnText(0) + "\n";
      }
    }
    return out;
  }

  bool Settled(int64_t mapping_id, const std::vector<SourceFile>& files) {
    return FinalOnServer(mapping_id, files) == files.size() &&
           CountSQL(
               "SELECT count(*) FROM sync_jobs WHERE state IN "
               "('queued','uploading','retry_wait')") == 0 &&
           CountSQL("SELECT count(*) FROM sync_files WHERE status <> 'synced'") == 0;
  }

  // Every content each file has had, by relative path.
  std::map<std::string, std::set<std::string>> written_;
};

TEST_F(SoakTest, KilledAndFailingEngineLosesNothingAndUploadsEachFileOnce) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("TARVEL_SOAK_SEED")) seed = std::stoull(s);
  std::printf("soak seed %llu (rerun with TARVEL_SOAK_SEED)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  server_->ReseedFaults(seed);

  int64_t id = AddMapping("soak", /*stable_seconds=*/30, /*scan_interval_seconds=*/600);
  std::vector<SourceFile> files = WriteFiles(id, rng);

  // Before storing, or after storing and before answering: 10% each.
  AddFault({{"method", "POST"},
            {"path_prefix", "/api/v1/sync/uploads"},
            {"action", "status"},
            {"status", 503},
            {"code", "ERR_UNAVAILABLE"},
            {"message", "try again"},
            {"probability", 0.1}});
  AddFault({{"method", "POST"},
            {"path_prefix", "/api/v1/sync/uploads"},
            {"action", "drop"},
            {"phase", "after"},
            {"probability", 1.0 / 9}});

  server_->SetAccessTokenLifetime(std::chrono::hours(24));
  const std::string token = server_->MintTokens(device_id_).access_token;
  const std::string log = dir_.Join("child.log");
  const auto origin = std::chrono::system_clock::now();
  testutil::ScaledClock clock(origin, kClockScale);  // the child's time, for messages
  const std::vector<std::string> args = {
      "--server",
      server_->BaseURL(),
      "--db",
      dir_.Join("agent.db"),
      "--device",
      device_id_,
      "--clock-origin-ns",
      std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count()),
      "--clock-scale",
      std::to_string(kClockScale)};

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kTimeLimit;
  auto child = StartEngine(args, token, log);
  ASSERT_TRUE(child->Started());

  // Kill as each further sixth of the files arrives: rewrite a few files,
  // then kill a random moment later. A kill counts only if the server did
  // not yet hold every file's final content (on a slow or loaded machine the
  // engine may have caught up meanwhile); otherwise it is planned again, with
  // more rewrites to work on.
  int kills = 0;
  int rewrites = 0;
  std::vector<size_t> final_at_kill;
  while (kills < kKills) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail(log);
    ASSERT_TRUE(child->Running()) << "the engine ended on its own\n" << Tail(log);
    size_t threshold = static_cast<size_t>(kFiles) * (kills + 1) / (kKills + 1);
    if (StoredDocuments(id) < threshold) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    for (int r = 0; r < kRewritesPerKill; ++r, ++rewrites) Write(id, files[rng() % kFiles], rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    child->Kill();
    const size_t final_now = FinalOnServer(id, files);
    if (final_now < files.size()) {
      final_at_kill.push_back(final_now);
      ++kills;
    }
    child = StartEngine(args, token, log);
    ASSERT_TRUE(child->Started());
  }

  while (!Settled(id, files)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << FinalOnServer(id, files) << " of " << kFiles << " final, engine clock at "
        << base::FormatTrimmedUTC(clock.Now()) << "\n"
        << Unsettled() << Tail(log);
    ASSERT_TRUE(child->Running()) << "the engine ended on its own\n" << Tail(log);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(child->Stop(SIGTERM), 0) << Tail(log);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Every file once, its final content stored exactly once, and nothing
  // stored that the file never held (no torn upload).
  const devserver::Snapshot state = server_->State();
  std::map<std::string, int> copies;
  std::map<std::string, devserver::Document> by_path;
  std::map<int64_t, std::vector<std::string>> stored_by_document;
  for (const devserver::Document& d : state.documents) {
    if (d.mapping_id != id) continue;
    ++copies[d.relative_path];
    by_path[d.relative_path] = d;
  }
  for (const devserver::StoredFile& f : state.files) {
    stored_by_document[f.document_id].push_back(f.sha256);
  }
  EXPECT_EQ(by_path.size(), files.size());
  int64_t bytes = 0;
  for (const SourceFile& f : files) {
    SCOPED_TRACE(f.rel);
    bytes += f.size;
    ASSERT_EQ(copies[f.rel], 1);
    const devserver::Document& doc = by_path[f.rel];
    EXPECT_EQ(doc.sha256, f.sha256);
    EXPECT_EQ(doc.size, f.size);
    const std::vector<std::string>& stored = stored_by_document[doc.id];
    EXPECT_EQ(std::count(stored.begin(), stored.end(), f.sha256), 1);
    EXPECT_EQ(static_cast<int>(stored.size()), doc.versions);
    for (const std::string& sha : stored) EXPECT_TRUE(written_[f.rel].contains(sha)) << sha;
  }
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_jobs WHERE state IN "
                     "('queued', 'uploading', 'retry_wait')"),
            0);
  EXPECT_EQ(CountSQL("SELECT count(*) FROM sync_files WHERE status <> 'synced'"), 0);

  int64_t faults_503 = 0, faults_dropped = 0;
  for (const devserver::FaultEntry& f : server_->Faults()) {
    (f.rule.action == devserver::FaultRule::Action::kDrop ? faults_dropped : faults_503) += f.fired;
  }
  // Both kinds of fault must have happened for the run to show anything.
  EXPECT_GT(faults_503, 0);
  EXPECT_GT(faults_dropped, 0);
  const devserver::Counters& counters = state.counters;
  EXPECT_EQ(counters.uploads_stored, static_cast<int64_t>(state.files.size()));
  EXPECT_LE(counters.uploads_stored, kFiles + rewrites);
  std::printf(
      "soak: %d files, %.1f MiB, %d rewrites, %d kills (final content on the server for %s "
      "files at each), %lld x 503, "
      "%lld dropped after storing; %lld upload requests reached the handler, %lld answered by "
      "idempotency-key "
      "replay, %lld retries scheduled by the engine, %d lease recoveries logged; %.1f s\n",
      kFiles, bytes / 1048576.0, rewrites, kills,
      fmt::format("{}", fmt::join(final_at_kill, "/")).c_str(), static_cast<long long>(faults_503),
      static_cast<long long>(faults_dropped), static_cast<long long>(counters.upload_requests),
      static_cast<long long>(counters.uploads_replayed),
      static_cast<long long>(CountSQL("SELECT sum(attempt_count) FROM sync_jobs")),
      CountLines(log, "syncengine: requeued jobs"), seconds);
}

}  // namespace
}  // namespace tarvel::syncengine::testing
