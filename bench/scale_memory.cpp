// Peak memory of the engine alone over a large tree. A child process,
// forked before this process starts any thread, runs the engine; this
// process makes the tree, serves the development server and brings the rows
// to synced between the phases. The child reports its peak resident set
// (VmHWM of /proc/self/status, reset through /proc/self/clear_refs before
// each phase) for:
//   1. the first cycle over --files new files (default 1,000,000, 100 per
//      folder) on a fresh database, with its time next to `find` over the
//      same tree; stable time 30 s on a fake clock, so nothing is hashed;
//   2. the steady cycle once every row is synced and unchanged.
// Baseline: the child's resident set before its engine starts.
//
//   bench_scale_memory [--files N] [--watch 0|1]
//
// --watch 1 (the default, as the agent runs) has the engine watch the tree.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "bench/engine_setup.h"
#include "bench/pipe_lines.h"
#include "devserver/server.h"
#include "storage/database.h"
#include "syncengine/inotify_watcher.h"
#include "syncengine/runtime.h"
#include "syncengine/supervisor.h"
#include "testutil/temp_dir.h"
#include "uploader/checksum.h"

namespace {

using namespace tarvel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using bench::Die;
using bench::Must;
using bench::ReadLine;
using bench::ReadLineOrDie;
using bench::WriteAll;

constexpr char kContent[] = "sixteen bytes..\n";

struct Options {
  int files = 1'000'000;
  int watch = 1;  // 0: interval scans only
};

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 100 files per folder, 100 folders per parent folder.
std::string RelPath(int i) {
  return fmt::format("p{:03d}/d{:02d}/file{:02d}.txt", i / 10'000, i / 100 % 100, i % 100);
}

void MakeTree(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string rel = RelPath(i);
    if (i % 100 == 0) std::filesystem::create_directories(root + "/" + rel.substr(0, 8));
    const std::string path = root + "/" + rel;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) Die("create " + path + ": " + std::strerror(errno));
    if (::write(fd, kContent, sizeof kContent - 1) != sizeof kContent - 1) Die("write " + path);
    ::close(fd);
  }
}

// A "VmXxx:" figure of /proc/self/status in KiB.
int64_t StatusKiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  Die("no " + field + " in /proc/self/status");
}

// Starts a new peak: VmHWM drops to the current resident set.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  if (!f.flush()) Die("cannot reset the peak through /proc/self/clear_refs");
}

// Waits until the runtime has ended `cycles` cycles and has none running or
// requested.
void WaitQuiet(syncengine::mappingRuntime& rt, int64_t cycles) {
  if (!bench::WaitFor(
          [&] {
            int64_t done = rt.cyclesDoneForTest();
            return done >= cycles && rt.cyclesStartedForTest() == done && !rt.scanPendingForTest();
          },
          1800s, 5ms)) {
    Die("the runtime did not become quiet");
  }
}

// The engine child. Reports "base <rss KiB>", then "first <ms> <peak KiB>",
// waits for "synced", and reports "steady <ms> <peak KiB>".
[[noreturn]] void Child(int in, int out, const Options& opt) {
  const bench::ServerHandover h = bench::ReceiveServerHandover(in);
  const std::string tree = ReadLineOrDie(in);
  const int64_t folder = std::stoll(ReadLineOrDie(in));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto api = bench::RegisteredClient(h);
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1'750'000'000)));
  bench::Stores st = bench::OpenStores(h.dir + "/agent.db", clock);
  const mapping::Mapping m = bench::AddMapping(*api, st, folder, "scale", tree,
                                               /*stable_seconds=*/30, /*scan_interval=*/3600);
  auto engine = [&] {
    return bench::NewEngine(api, h.device_id, st, &clock,
                            opt.watch ? syncengine::InotifyWatchers() : nullptr);
  };
  WriteAll(out, fmt::format("base {}\n", StatusKiB("VmRSS")));

  // First cycle; Start also asks for a second, which sees every row again.
  ResetPeak();
  auto sup = engine();
  auto start = Steady::now();
  Must(sup->Start(base::Context::Background()), "start engine");
  std::shared_ptr<syncengine::mappingRuntime> rt = sup->runtimeForTest(m.ID);
  if (!rt) Die("no runtime");
  if (!bench::WaitFor([&] { return rt->cyclesDoneForTest() >= 1; }, 1800s, 5ms)) {
    Die("first cycle hangs");
  }
  const double first_ms = Millis(Steady::now() - start);
  WaitQuiet(*rt, 2);
  const int64_t first_peak = StatusKiB("VmHWM");
  sup->Stop();
  rt.reset();
  sup.reset();
  const int64_t waiting = bench::CountStatus(st, m.ID, "waiting_stable");
  if (waiting != opt.files) Die(fmt::format("{} rows waiting_stable, want {}", waiting, opt.files));
  WriteAll(out, fmt::format("first {:.0f} {}\n", first_ms, first_peak));

  if (ReadLineOrDie(in) != "synced") Die("expected synced");
  ResetPeak();
  sup = engine();
  Must(sup->Start(base::Context::Background()), "start engine");
  rt = sup->runtimeForTest(m.ID);
  if (!rt) Die("no runtime");
  WaitQuiet(*rt, 2);
  clock.Advance(1s);
  const int64_t before = rt->cyclesDoneForTest();
  start = Steady::now();
  sup->ScanNow(m.ID);
  WaitQuiet(*rt, before + 1);
  const double steady_ms = Millis(Steady::now() - start);
  const int64_t steady_peak = StatusKiB("VmHWM");
  sup->Stop();
  const int64_t synced = bench::CountStatus(st, m.ID, "synced");
  if (synced != opt.files) Die(fmt::format("{} rows synced after steady cycles", synced));
  WriteAll(out, fmt::format("steady {:.0f} {}\n", steady_ms, steady_peak));
  std::_Exit(0);
}

double TimeFind(const std::string& root) {
  std::string cmd = "find '" + root + "' -type f -printf '%P %s %T@\\n' > /dev/null";
  auto start = Steady::now();
  if (std::system(cmd.c_str()) != 0) Die("find failed");
  return Millis(Steady::now() - start);
}

// Every row of the database at `db_path` synced, through the manifest's
// own MarkSynced, as an upload confirmed by the server leaves it. One
// transaction per 10,000 rows, since a commit per row would take minutes.
void MarkAllSynced(const std::string& db_path) {
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1'750'000'000)));
  bench::Stores st = bench::OpenStores(db_path, clock);
  std::vector<int64_t> ids;
  {
    storage::Connection conn = st.db->Acquire();
    auto stmt = Must(conn.Prepare("SELECT id FROM sync_files"), "list rows");
    while (Must(stmt.Step(), "list rows")) ids.push_back(stmt.ColumnInt64(0));
  }
  const std::string checksum = uploader::SHA256Hex(std::string(kContent, sizeof kContent - 1));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 10'000 == 0) Must(st.db->Acquire().Exec("BEGIN"), "begin");
    Must(st.manifest->MarkSynced(ids[i], checksum, ids[i], ids[i], clock.Now()), "mark synced");
    if (i % 10'000 == 9'999 || i + 1 == ids.size()) Must(st.db->Acquire().Exec("COMMIT"), "commit");
  }
  Must(st.db->Close(), "close");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bench::ParseIntFlags(argc, argv, {{"--files", &opt.files}, {"--watch", &opt.watch}});
  if (opt.files < 1) Die("bad options");

  const bench::ChildProcess child = bench::ForkChild([&](int in, int out) { Child(in, out, opt); });

  testutil::TempDir dir;
  const std::string tree = (dir.path() / "tree").string();
  auto made = Steady::now();
  MakeTree(tree, opt.files);
  std::printf("tree of %d files (100 per folder) made in %.1f s\n", opt.files,
              Millis(Steady::now() - made) / 1000);
  TimeFind(tree);  // warm the caches
  const double find_ms = TimeFind(tree);

  auto [server, folders] = bench::StartDevServer(dir.path() / "server", 4);
  const int64_t folder = folders.back();
  bench::SendServerHandover(child.to_child, *server, dir.path().string());
  WriteAll(child.to_child, fmt::format("{}\n{}\n", tree, folder));

  auto figures = [&](const std::string& phase) {
    std::string line;
    if (!ReadLine(child.from_child, &line) || !line.starts_with(phase + " ")) {
      Die("the child did not report " + phase);
    }
    return line.substr(phase.size() + 1);
  };
  const int64_t base_kib = std::stoll(figures("base"));
  double first_ms = 0, steady_ms = 0;
  int64_t first_kib = 0, steady_kib = 0;
  std::sscanf(figures("first").c_str(), "%lf %ld", &first_ms, &first_kib);
  const std::string load_first = bench::LoadAverage();
  MarkAllSynced(dir.path().string() + "/agent.db");
  WriteAll(child.to_child, "synced\n");
  std::sscanf(figures("steady").c_str(), "%lf %ld", &steady_ms, &steady_kib);
  const std::string load_steady = bench::LoadAverage();
  ::close(child.to_child);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the child failed");
  server->Stop();

  const double target_mib = opt.files <= 100'000 ? 60 : 200;
  auto mib = [](int64_t kib) { return static_cast<double>(kib) / 1024; };
  std::printf("engine child over %d files, %s (load %s, then %s):\n", opt.files,
              opt.watch ? "watching" : "not watching", load_first.c_str(), load_steady.c_str());
  std::printf("  before Start    : %6.1f MiB resident (baseline)\n", mib(base_kib));
  std::printf(
      "  first cycle     : %6.1f MiB peak (target <= %.0f MiB)  %8.0f ms (target < 30 s "
      "at 1,000,000)  find %6.0f ms (%.1fx)\n",
      mib(first_kib), target_mib, first_ms, find_ms, first_ms / find_ms);
  std::printf(
      "  steady cycle    : %6.1f MiB peak (target <= %.0f MiB)  %8.0f ms  find %6.0f ms "
      "(%.2fx)\n",
      mib(steady_kib), target_mib, steady_ms, find_ms, steady_ms / find_ms);
  std::fflush(stdout);
  // The tree goes with the temp dir; a million files take a while to delete.
  return 0;
}
