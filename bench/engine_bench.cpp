// The sync engine's scan cycles and uploads, driven through the Supervisor
// against the development server in this process, each figure next to a
// baseline measured in the same run:
//   1. `find <tree> -type f -printf ...` listing a tree of --files files
//      (default 100,000: 100 folders of 1,000 small files);
//   2. the first cycle over that tree on a fresh database (every file new:
//      scan and manifest inserts; stable time 30 s on a fake clock, so
//      nothing is hashed);
//   3. a cycle over the same tree once every row is synced and unchanged
//      (scan, plan, touch);
//   4. --upload-files files of 4 KiB (default 10,000) uploaded end to end by
//      the engine (stable time 0, two workers, real clock), from Start until
//      every row is synced, against a plain libcurl loop sending the same
//      files over one reused connection.
//
//   bench_engine [--files N] [--upload-files N] [--rounds R]
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/ulid.h"
#include "bench/engine_setup.h"
#include "bench/plain_upload.h"
#include "devserver/server.h"
#include "manifest/repository.h"
#include "mapping/model.h"
#include "mapping/repository.h"
#include "platform/path_key.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "syncengine/runtime.h"
#include "syncengine/supervisor.h"
#include "testutil/temp_dir.h"
#include "uploader/checksum.h"

namespace {

using namespace tarvel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using bench::AddMapping;
using bench::Content;
using bench::CountStatus;
using bench::Die;
using bench::MakeTree;
using bench::Must;
using bench::NewEngine;
using bench::RelPath;
using bench::Stores;
using bench::WaitFor;

// Database pages the engine's connection has written to its files so far.
int64_t PagesWritten(storage::Database& db) {
  storage::Connection conn = db.Acquire();
  int current = 0;
  int highest = 0;
  sqlite3_db_status(conn.Raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  return current;
}

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Join(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", x);
  return out;
}

// The server, a registered device and the folders that take documents.
struct Server {
  std::unique_ptr<devserver::Server> server;
  std::string device_id = base::NewUlid();
  std::string token;
  std::shared_ptr<remoteapi::Client> api;
  std::vector<int64_t> folders;
  size_t next_folder = 0;

  int64_t NextFolder() {
    if (next_folder >= folders.size()) Die("no folder left for another mapping");
    return folders[next_folder++];
  }
};

Server StartServer(const std::filesystem::path& dir) {
  Server s;
  devserver::Config cfg;
  cfg.data_dir = dir;
  cfg.persist = false;
  cfg.threads = 16;
  cfg.access_token_lifetime = std::chrono::hours(24);
  s.server = Must(devserver::Server::Start(cfg), "start server");
  for (const devserver::Folder& f : s.server->State().folders) {
    if (f.accepts_documents) s.folders.push_back(f.id);
  }
  s.token = s.server->MintTokens(s.device_id).access_token;
  s.api = bench::NewClient(s.server->BaseURL(), s.token, s.device_id);
  Must(s.api->RegisterDevice(base::Context::Background(), "bench", "linux", "0.1.2"),
       "register device");
  return s;
}

double TimeFind(const std::string& root) {
  std::string cmd = "find '" + root + "' -type f -printf '%P %s %T@\\n' > /dev/null";
  auto start = Steady::now();
  if (std::system(cmd.c_str()) != 0) Die("find failed");
  return Millis(Steady::now() - start);
}

// Waits until the runtime has ended `cycles` cycles and has none running or
// requested.
void WaitQuiet(syncengine::mappingRuntime& rt, int64_t cycles) {
  if (!WaitFor(
          [&] {
            int64_t done = rt.cyclesDoneForTest();
            return done >= cycles && rt.cyclesStartedForTest() == done && !rt.scanPendingForTest();
          },
          600s)) {
    Die("the runtime did not become quiet");
  }
}

struct ScanFigures {
  double find_ms = 0;
  double first_ms = 0;
  double steady_ms = 0;
};

ScanFigures ScanCycles(Server& s, const std::filesystem::path& dir, int files, int rounds) {
  ScanFigures out;
  const std::string tree = (dir / "tree").string();
  auto made = Steady::now();
  MakeTree(tree, files, 16);
  std::printf("tree of %d files made in %.1f s\n", files, Millis(Steady::now() - made) / 1000);

  TimeFind(tree);  // warm the caches
  std::vector<double> find_ms;
  for (int r = 0; r < rounds; ++r) find_ms.push_back(TimeFind(tree));
  out.find_ms = Median(find_ms);

  // First cycle: a fresh database file each round. The fake clock never
  // reaches the stable time, so the cycle only scans and inserts.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1'750'000'000)));
  std::vector<double> first_ms;
  Stores st;
  mapping::Mapping m;
  std::unique_ptr<syncengine::Supervisor> sup;
  for (int r = 0; r < rounds; ++r) {
    if (sup) sup->Stop();
    sup.reset();
    st = bench::OpenStores((dir / fmt::format("scan-{}.db", r)).string(), clock);
    if (r == 0) {
      m = AddMapping(*s.api, st, s.NextFolder(), "scan", tree, /*stable_seconds=*/30,
                     /*scan_interval=*/3600);
    } else {
      Must(st.mappings->Upsert(m), "store mapping");
    }
    sup = NewEngine(s.api, s.device_id, st, &clock);
    // Start runs the first cycle at once (and requests a second one).
    auto start = Steady::now();
    Must(sup->Start(base::Context::Background()), "start engine");
    std::shared_ptr<syncengine::mappingRuntime> rt = sup->runtimeForTest(m.ID);
    if (!rt) Die("no runtime");
    if (!WaitFor([&] { return rt->cyclesDoneForTest() >= 1; }, 600s)) Die("first cycle hangs");
    first_ms.push_back(Millis(Steady::now() - start));
    WaitQuiet(*rt, 2);
    const int64_t waiting = CountStatus(st, m.ID, "waiting_stable");
    if (waiting != files) Die(fmt::format("{} rows waiting_stable, want {}", waiting, files));
  }
  sup->Stop();
  sup.reset();
  out.first_ms = Median(first_ms);

  // Steady state: every row synced and unchanged. Uploading the whole tree
  // would take long, so the rows are brought to synced through the manifest's
  // own operations, as the uploader does once the server confirms a file.
  for (int i = 0; i < files; ++i) {
    const std::string rel = RelPath(i, files);
    auto row = Must(st.manifest->GetByPath(m.ID, platform::PathKey(rel)), "read row");
    if (!row) Die("no row for " + rel);
    Must(st.manifest->MarkSynced(row->ID, uploader::SHA256Hex(Content(i, 16)), i + 1, i + 1,
                                 clock.Now()),
         "mark synced");
  }
  sup = NewEngine(s.api, s.device_id, st, &clock);
  Must(sup->Start(base::Context::Background()), "start engine");
  std::shared_ptr<syncengine::mappingRuntime> rt = sup->runtimeForTest(m.ID);
  if (!rt) Die("no runtime");
  WaitQuiet(*rt, 2);
  const int64_t written_before = PagesWritten(*st.db);
  std::vector<double> steady_ms;
  for (int r = 0; r < rounds; ++r) {
    clock.Advance(1s);
    const int64_t before = rt->cyclesDoneForTest();
    auto start = Steady::now();
    sup->ScanNow(m.ID);
    WaitQuiet(*rt, before + 1);
    steady_ms.push_back(Millis(Steady::now() - start));
  }
  const int64_t pages_written = PagesWritten(*st.db) - written_before;
  sup->Stop();
  const int64_t synced = CountStatus(st, m.ID, "synced");
  if (synced != files)
    Die(fmt::format("{} rows synced after steady cycles, want {}", synced, files));
  if (Must(st.jobs->TotalBacklog(), "backlog") != 0) Die("steady cycles queued jobs");
  out.steady_ms = Median(steady_ms);

  std::printf("find -type f -printf  : %8.0f ms (median of %d: %s)\n", out.find_ms, rounds,
              Join(find_ms).c_str());
  std::printf(
      "first cycle, new files: %8.0f ms (median of %d: %s)  %.1fx find; target < 10000 ms\n",
      out.first_ms, rounds, Join(first_ms).c_str(), out.first_ms / out.find_ms);
  std::printf("steady cycle, synced  : %8.0f ms (median of %d: %s)  %.2fx find; target <= 4.00x\n",
              out.steady_ms, rounds, Join(steady_ms).c_str(), out.steady_ms / out.find_ms);
  std::printf("steady cycle, pages written: %lld in %d cycles; goal 0\n",
              static_cast<long long>(pages_written), rounds);
  std::filesystem::remove_all(tree);
  return out;
}

void Uploads(Server& s, const std::filesystem::path& dir, int files) {
  constexpr size_t kSize = 4096;
  const std::string source = (dir / "up").string();
  MakeTree(source, files, kSize);
  Stores st = bench::OpenStores((dir / "upload.db").string(), base::SystemClock());

  // Baseline: the same files, hashed beforehand, sent by a plain libcurl
  // loop to a mapping of their own.
  auto plain_mapping =
      Must(s.api->CreateMapping(base::Context::Background(), s.NextFolder(), "plain"),
           "create mapping plain");
  struct Prepared {
    std::string path, payload, key;
  };
  std::vector<Prepared> prepared;
  for (int i = 0; i < files; ++i) {
    const std::string rel = RelPath(i, files);
    remoteapi::UploadRequest req{.MappingID = plain_mapping.ID,
                                 .RelativePath = rel,
                                 .SHA256 = uploader::SHA256Hex(Content(i, kSize)),
                                 .Size = static_cast<int64_t>(kSize),
                                 .SourceModifiedAt = base::SystemClock().Now(),
                                 .IdempotencyKey = base::NewUlid(),
                                 .Body = nullptr};
    prepared.push_back({source + "/" + rel, remoteapi::UploadPayload(req), req.IdempotencyKey});
  }
  bench::PlainLibcurl plain(s.server->BaseURL() + "/api/v1/sync/uploads", s.token, s.device_id);
  auto start = Steady::now();
  for (const Prepared& p : prepared) Must(plain.Upload(p.path, p.payload, p.key), "plain upload");
  const double plain_s = Millis(Steady::now() - start) / 1000;

  // The engine: default workers, stable time 0 (a file is ready on the
  // second cycle that sees it; Start runs two cycles).
  mapping::Mapping m =
      AddMapping(*s.api, st, s.NextFolder(), "upload", source, /*stable_seconds=*/0,
                 /*scan_interval=*/0);
  auto sup = NewEngine(s.api, s.device_id, st, nullptr);
  start = Steady::now();
  Must(sup->Start(base::Context::Background()), "start engine");
  // Polled every 20 ms, which costs the engine little.
  if (!WaitFor([&] { return CountStatus(st, m.ID, "synced") == files; }, 1200s, 20ms)) {
    Die(fmt::format("only {} of {} files synced", CountStatus(st, m.ID, "synced"), files));
  }
  const double engine_s = Millis(Steady::now() - start) / 1000;
  sup->Stop();

  int64_t docs = 0, plain_docs = 0;
  for (const devserver::Document& d : s.server->State().documents) {
    if (d.mapping_id == m.ID) ++docs;
    if (d.mapping_id == plain_mapping.ID) ++plain_docs;
  }
  if (docs != files || plain_docs != files) {
    Die(fmt::format("server holds {} engine and {} plain documents, want {}", docs, plain_docs,
                    files));
  }
  std::printf("%d files of 4 KiB uploaded:\n", files);
  std::printf("  plain libcurl loop : %7.2f s  %6.0f files/s\n", plain_s, files / plain_s);
  std::printf(
      "  engine, Start..all synced: %7.2f s  %6.0f files/s  (%.2fx the loop's rate; "
      "target >= 300 files/s)\n",
      engine_s, files / engine_s, plain_s / engine_s);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, upload_files = 10000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--files") {
      files = value;
    } else if (flag == "--upload-files") {
      upload_files = value;
    } else if (flag == "--rounds") {
      rounds = std::max(1, value);
    } else {
      Die("unknown flag " + flag);
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testutil::TempDir dir;
  Server s = StartServer(dir.path() / "server");
  if (files > 0) ScanCycles(s, dir.path(), files, rounds);
  if (upload_files > 0) Uploads(s, dir.path(), upload_files);
  s.server->Stop();
  return 0;
}
