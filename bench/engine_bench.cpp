// The sync engine's scan cycles and uploads, driven through the Supervisor
// against the development server in this process, each figure next to a
// baseline measured in the same run:
//   1. `find <tree> -type f -printf ...` listing a tree of --files files
//      (default 100,000: 100 folders of 1,000 small files);
//   2. the first cycle over that tree on a fresh database (every file new:
//      scan and manifest inserts; stable time 30 s on a fake clock, so
//      nothing is hashed);
//   3. a cycle over the same tree once every row is synced and unchanged
//      (scan, plan, missing sweep), with the database pages it wrote;
//   2-3 again over a tree of the same size shaped like a home folder
//      (--home 1): depth 3 to 8, 5 to 300 files per folder, names of 3 to
//      80 bytes, one in twenty with non-ASCII letters, a few very large
//      folders;
//   4. --upload-files files of 4 KiB (default 10,000) uploaded end to end by
//      the engine (stable time 0, two workers, real clock), from Start until
//      every row is synced, against a plain libcurl loop sending the same
//      files over one reused connection; --rounds rounds, each the loop then
//      the engine, and the median of the rounds' ratios.
//
//   bench_engine [--files N] [--upload-files N] [--rounds R] [--home 0|1]
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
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

// User and system CPU time of the whole process (every thread, the
// in-process server included), in milliseconds.
double ProcessCpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string Join(const std::vector<double>& v, int decimals = 0) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.{}f}", out.empty() ? "" : " ", x, decimals);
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
  bench::DevServer dev = bench::StartDevServer(dir, 16);
  s.server = std::move(dev.server);
  s.folders = std::move(dev.folders);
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

// A deterministic tree shaped like a home folder, as relative file paths.
std::vector<std::string> HomeLikePaths(int files) {
  std::mt19937 rng(20261215);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static constexpr std::string_view kAscii = "abcdefghijklmnopqrstuvwxyz0123456789 _-.";
  static const std::vector<std::string> kWide = {"é", "ß", "ø", "ü", "ñ", "ไทย", "日本", "Ж"};
  auto name = [&]() {
    const int length = between(3, 80);
    std::string out;
    const bool wide = between(1, 20) == 1;
    while (static_cast<int>(out.size()) < length) {
      if (wide && between(1, 4) == 1) {
        out += kWide[between(0, static_cast<int>(kWide.size()) - 1)];
      } else {
        out += kAscii[between(0, static_cast<int>(kAscii.size()) - 1)];
      }
    }
    // No name of only dots or spaces at either end, which some tools trim.
    out.front() = 'a';
    out.back() = 'z';
    return out;
  };
  std::vector<std::string> out;
  out.reserve(files);
  std::vector<std::vector<std::string>> levels(9);  // folders by depth
  std::set<std::string> folders;
  int folder_count = 0;
  while (static_cast<int>(out.size()) < files) {
    // Walk down from the root, mostly into folders that exist already.
    const int depth = between(3, 8);
    std::string dir;
    for (int d = 1; d <= depth; ++d) {
      std::vector<std::string> children;
      for (const std::string& f : levels[d]) {
        if (f.size() > dir.size() && f.compare(0, dir.size(), dir) == 0 &&
            (dir.empty() || f[dir.size()] == '/') &&
            f.find('/', dir.empty() ? 0 : dir.size() + 1) == std::string::npos) {
          children.push_back(f);
        }
      }
      if (!children.empty() && between(1, 10) <= 7) {
        dir = children[between(0, static_cast<int>(children.size()) - 1)];
      } else {
        std::string next = dir.empty() ? name() : dir + "/" + name();
        if (folders.insert(next).second) levels[d].push_back(next);
        dir = next;
      }
    }
    // One folder in 150 is very large (a photo dump, a mail store).
    const int count = ++folder_count % 150 == 0 ? between(2000, 5000) : between(5, 300);
    for (int i = 0; i < count && static_cast<int>(out.size()) < files; ++i) {
      out.push_back(dir + "/" + std::to_string(i) + "-" + name());
    }
  }
  return out;
}

void MakeFiles(const std::string& root, const std::vector<std::string>& rels, size_t size) {
  for (size_t i = 0; i < rels.size(); ++i) {
    const std::filesystem::path path = std::filesystem::path(root) / rels[i];
    std::filesystem::create_directories(path.parent_path());
    const std::string content = Content(static_cast<int>(i), size);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) Die("create " + path.string() + ": " + std::strerror(errno));
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      Die("write " + path.string());
    }
    ::close(fd);
  }
}

struct ScanFigures {
  double find_ms = 0;
  double first_ms = 0;
  double steady_ms = 0;
};

// `rels` empty: the plain tree of MakeTree; else these files.
ScanFigures ScanCycles(Server& s, const std::filesystem::path& dir, int files, int rounds,
                       std::vector<std::string> rels) {
  ScanFigures out;
  const bool home = !rels.empty();
  const std::string tree = (dir / (home ? "home" : "tree")).string();
  auto made = Steady::now();
  if (home) {
    MakeFiles(tree, rels, 16);
  } else {
    MakeTree(tree, files, 16);
    for (int i = 0; i < files; ++i) rels.push_back(RelPath(i, files));
  }
  std::printf("%s of %d files made in %.1f s\n", home ? "home-like tree" : "tree", files,
              Millis(Steady::now() - made) / 1000);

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
    const std::string& rel = rels[i];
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
  std::printf("steady cycle, synced  : %8.0f ms (median of %d: %s)  %.2fx find; target <= %s\n",
              out.steady_ms, rounds, Join(steady_ms).c_str(), out.steady_ms / out.find_ms,
              home ? "2.50x" : "2.00x");
  std::printf("steady cycle, pages written: %lld in %d cycles; goal 0\n",
              static_cast<long long>(pages_written), rounds);
  std::filesystem::remove_all(tree);
  return out;
}

struct UploadRound {
  double plain_s, plain_cpu_ms, engine_s, engine_cpu_ms;
};

// One round: a fresh tree of `files` files of 4 KiB, sent by the plain loop
// and by a fresh engine over a fresh database, each to a mapping of its
// own, the engine first when `engine_first`; the server must hold every file
// of both afterwards.
UploadRound UploadOnce(Server& s, const std::filesystem::path& dir, int files, bool engine_first) {
  constexpr size_t kSize = 4096;
  const std::string source = (dir / "up").string();
  MakeTree(source, files, kSize);
  Stores st = bench::OpenStores((dir / "upload.db").string(), base::SystemClock());
  UploadRound out{};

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
  auto run_plain = [&] {
    bench::PlainLibcurl plain(s.server->BaseURL() + "/api/v1/sync/uploads", s.token, s.device_id);
    auto start = Steady::now();
    double cpu_start = ProcessCpuMillis();
    for (const Prepared& p : prepared) {
      Must(plain.Upload(p.path, p.payload, p.key), "plain upload");
    }
    out.plain_s = Millis(Steady::now() - start) / 1000;
    out.plain_cpu_ms = ProcessCpuMillis() - cpu_start;
  };

  // The engine: default workers, stable time 0 (a file is ready on the
  // second cycle that sees it; Start runs two cycles).
  mapping::Mapping m =
      AddMapping(*s.api, st, s.NextFolder(), "upload", source, /*stable_seconds=*/0,
                 /*scan_interval=*/0);
  auto run_engine = [&] {
    auto sup = NewEngine(s.api, s.device_id, st, nullptr);
    auto start = Steady::now();
    double cpu_start = ProcessCpuMillis();
    Must(sup->Start(base::Context::Background()), "start engine");
    // Polled every 20 ms by index lookups, which costs the engine little (a
    // count of the mapping's rows would hold the database for a millisecond).
    if (!WaitFor(
            [&] {
              return !bench::AnyUnsynced(st, m.ID) && CountStatus(st, m.ID, "synced") == files;
            },
            1200s, 20ms)) {
      Die(fmt::format("only {} of {} files synced", CountStatus(st, m.ID, "synced"), files));
    }
    out.engine_s = Millis(Steady::now() - start) / 1000;
    out.engine_cpu_ms = ProcessCpuMillis() - cpu_start;
    sup->Stop();
  };
  // Whichever goes second meets a server holding more documents.
  if (engine_first) {
    run_engine();
    run_plain();
  } else {
    run_plain();
    run_engine();
  }

  int64_t docs = 0, plain_docs = 0;
  for (const devserver::Document& d : s.server->State().documents) {
    if (d.mapping_id == m.ID) ++docs;
    if (d.mapping_id == plain_mapping.ID) ++plain_docs;
  }
  if (docs != files || plain_docs != files) {
    Die(fmt::format("server holds {} engine and {} plain documents, want {}", docs, plain_docs,
                    files));
  }
  st.db->Close();
  std::filesystem::remove_all(source);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(dir / (std::string("upload.db") + suffix));
  }
  return out;
}

// Rounds alternate which of the loop and the engine goes first (the second
// meets a server holding the first one's documents), so that this and a
// change in the machine's load during the run weigh on both; the ratio is
// the median of the rounds' ratios.
void Uploads(const std::filesystem::path& dir, int files, int rounds) {
  std::vector<double> ratios;
  std::printf("%d files of 4 KiB uploaded, %d rounds:\n", files, rounds);
  for (int r = 0; r < rounds; ++r) {
    const bool engine_first = r % 2 == 1;
    // A server of its own per round: one that kept every earlier round's
    // documents would serve later rounds more slowly.
    const std::filesystem::path server_dir = dir / fmt::format("upload-server-{}", r);
    UploadRound u;
    {
      Server s = StartServer(server_dir);
      u = UploadOnce(s, dir, files, engine_first);
    }
    std::filesystem::remove_all(server_dir);
    ratios.push_back(u.plain_s / u.engine_s);
    std::printf(
        "  round %d (%s first): plain libcurl loop %6.0f files/s (cpu %3.0f us/file); engine, "
        "Start..all synced %6.0f files/s (cpu %3.0f us/file): %.2fx\n",
        r + 1, engine_first ? "engine" : "loop", files / u.plain_s, u.plain_cpu_ms * 1e3 / files,
        files / u.engine_s, u.engine_cpu_ms * 1e3 / files, ratios.back());
  }
  std::printf("  engine rate / loop rate: %.2fx (median of %s); target >= 0.80x\n", Median(ratios),
              Join(ratios, 2).c_str());
  std::printf("  (cpu: every thread of this process, the server's included)\n");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, upload_files = 10000, rounds = 3, home = 1;
  bench::ParseIntFlags(argc, argv,
                       {{"--files", &files},
                        {"--upload-files", &upload_files},
                        {"--home", &home},
                        {"--rounds", &rounds}});
  rounds = std::max(1, rounds);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testutil::TempDir dir;
  Server s = StartServer(dir.path() / "server");
  if (files > 0) ScanCycles(s, dir.path(), files, rounds, {});
  if (files > 0 && home != 0) ScanCycles(s, dir.path(), files, rounds, HomeLikePaths(files));
  if (upload_files > 0) Uploads(dir.path(), upload_files, rounds);
  s.server->Stop();
  return 0;
}
