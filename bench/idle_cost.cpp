// CPU cost of an idle engine: a child process runs the engine with
// --mappings mappings (default 10) whose files are all synced, with the
// default scan interval (120 s) and stable time (30 s) and the real clock,
// while this process serves the development server. After --settle seconds
// the child's user + system time is read from /proc/<pid>/stat over
// --sample seconds (default 60) and shown as % of one core, next to the
// same figure for this process (the development server, idle or answering
// the child).
//
//   bench_idle_cost [--mappings N] [--files N] [--settle S] [--sample S] [--watch 0|1]
//
// --watch 1 (the default, as the agent runs) has the idle engine watch its
// source trees; --watch 0 leaves it to interval scans.
//
// --files is the number of 4 KiB files per mapping (default 500); the child
// uploads them for real first (stable time 0), then restarts the engine with
// the default intervals and reports "ready".
//
// The child is forked before this process starts any thread; it gets the
// server address, an access token and its working folder through a pipe.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_setup.h"
#include "bench/pipe_lines.h"
#include "devserver/server.h"
#include "syncengine/inotify_watcher.h"
#include "syncengine/supervisor.h"
#include "testutil/temp_dir.h"

namespace {

using namespace tarvel;
using namespace std::chrono_literals;
using bench::Die;
using bench::Must;
using bench::ReadLine;
using bench::ReadLineOrDie;
using bench::WriteAll;

struct Options {
  int mappings = 10;
  int files = 500;
  int settle = 10;
  int sample = 60;
  int watch = 1;  // 0: interval scans only
};

// The child: uploads every file, restarts the engine with the default
// intervals, says "ready" and idles until the parent closes its pipe.
[[noreturn]] void Child(int in, int out, const Options& opt) {
  // The server, then one server folder per mapping, one per line.
  const bench::ServerHandover h = bench::ReceiveServerHandover(in);
  std::vector<int64_t> folders;
  for (int i = 0; i < opt.mappings; ++i) folders.push_back(std::stoll(ReadLineOrDie(in)));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto api = bench::RegisteredClient(h);
  bench::Stores st = bench::OpenStores(h.dir + "/agent.db", base::SystemClock());
  std::vector<mapping::Mapping> mappings;
  for (int i = 0; i < opt.mappings; ++i) {
    const std::string source = fmt::format("{}/src-{}", h.dir, i);
    bench::MakeTree(source, opt.files, 4096);
    mappings.push_back(bench::AddMapping(*api, st, folders[i], fmt::format("idle-{}", i), source,
                                         /*stable_seconds=*/0, /*scan_interval=*/0));
  }

  auto start = std::chrono::steady_clock::now();
  auto sup = bench::NewEngine(api, h.device_id, st, nullptr);
  Must(sup->Start(base::Context::Background()), "start engine");
  for (const mapping::Mapping& m : mappings) {
    if (!bench::WaitFor([&] { return bench::CountStatus(st, m.ID, "synced") == opt.files; }, 1800s,
                        100ms)) {
      Die(fmt::format("mapping {}: only {} of {} files synced", m.ID,
                      bench::CountStatus(st, m.ID, "synced"), opt.files));
    }
  }
  sup->Stop();
  sup.reset();
  const double upload_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The same mappings with the defaults a new mapping gets.
  for (mapping::Mapping& m : mappings) {
    m.ScanIntervalSeconds = 120;
    m.StableFileSeconds = 30;
    Must(st.mappings->Upsert(m), "store mapping");
  }
  sup = bench::NewEngine(api, h.device_id, st, nullptr,
                         opt.watch ? syncengine::InotifyWatchers() : nullptr);
  Must(sup->Start(base::Context::Background()), "start engine");
  WriteAll(out, fmt::format("ready {:.1f}\n", upload_s));

  std::string line;
  while (ReadLine(in, &line)) {
  }
  sup->Stop();
  for (const mapping::Mapping& m : mappings) {
    if (bench::CountStatus(st, m.ID, "synced") != opt.files) Die("rows left synced state");
  }
  std::_Exit(0);
}

// utime + stime of a process in clock ticks.
int64_t CpuTicks(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) Die("cannot read /proc/<pid>/stat");
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // Fields 14 and 15 of the line; the list starts at field 3.
  if (fields.size() < 13) Die("short /proc/<pid>/stat");
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

double SelfCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bench::ParseIntFlags(argc, argv,
                       {{"--mappings", &opt.mappings},
                        {"--files", &opt.files},
                        {"--settle", &opt.settle},
                        {"--sample", &opt.sample},
                        {"--watch", &opt.watch}});
  if (opt.mappings < 1 || opt.files < 1 || opt.sample < 1) Die("bad options");

  const bench::ChildProcess child = bench::ForkChild([&](int in, int out) { Child(in, out, opt); });

  testutil::TempDir dir;
  auto [server, folders] = bench::StartDevServer(dir.path() / "server", 32);
  if (folders.size() < static_cast<size_t>(opt.mappings)) Die("not enough server folders");
  bench::SendServerHandover(child.to_child, *server, dir.path().string());
  std::string folder_lines;
  for (int i = 0; i < opt.mappings; ++i) folder_lines += std::to_string(folders[i]) + "\n";
  WriteAll(child.to_child, folder_lines);

  std::string ready;
  if (!ReadLine(child.from_child, &ready) || !ready.starts_with("ready")) {
    Die("the child did not get ready");
  }
  std::printf("%d mappings x %d files of 4 KiB uploaded by the child in %s s\n", opt.mappings,
              opt.files, ready.substr(6).c_str());
  std::this_thread::sleep_for(std::chrono::seconds(opt.settle));

  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const int64_t child0 = CpuTicks(child.pid);
  const double self0 = SelfCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(opt.sample));
  const int64_t child1 = CpuTicks(child.pid);
  const double self1 = SelfCpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string load = bench::LoadAverage();

  ::close(child.to_child);  // the child stops its engine and exits
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the child failed");
  server->Stop();

  const double child_cpu = static_cast<double>(child1 - child0) / tick;
  std::printf("idle engine, %d mappings, %s, %.0f s sampled after %d s settling (load %s):\n",
              opt.mappings, opt.watch ? "watching" : "not watching", wall, opt.settle,
              load.c_str());
  std::printf("  engine process : %6.3f s CPU  %6.3f %% of one core  (target < 1 %%)\n", child_cpu,
              100 * child_cpu / wall);
  std::printf("  server process : %6.3f s CPU  %6.3f %% of one core  (development server)\n",
              self1 - self0, 100 * (self1 - self0) / wall);
  return 0;
}
