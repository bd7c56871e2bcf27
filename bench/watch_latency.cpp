// Time from a file's last write to its arrival on the server with the source
// tree watched: the engine against the development server in this process,
// real clock, stable time --stable seconds (default 2) and a scan interval of
// an hour, so every arrival is the watch's doing. --files files (default 100)
// are saved in rounds of --round files (default 10) --gap-ms apart (default
// 1500); each is written twice 200 ms apart, like an editor's save, and its
// latency is counted from the second write. Prints the median and the worst
// next to the stable time, which no arrival can beat.
//
//   bench_watch_latency [--files N] [--round N] [--gap-ms MS] [--stable S]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ulid.h"
#include "bench/engine_setup.h"
#include "devserver/server.h"
#include "syncengine/inotify_watcher.h"
#include "testutil/temp_dir.h"

namespace {

using namespace tarvel;
using namespace std::chrono_literals;
using bench::Die;
using bench::Must;
using Steady = std::chrono::steady_clock;

struct Options {
  int files = 100;
  int round = 10;
  int gap_ms = 1500;
  int stable = 2;
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ParseIntFlags(argc, argv,
                       {{"--files", &o.files},
                        {"--round", &o.round},
                        {"--gap-ms", &o.gap_ms},
                        {"--stable", &o.stable}});
  if (o.files < 1 || o.round < 1) Die("--files and --round must be positive");
  return o;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  testutil::TempDir dir;

  auto [server, folders] = bench::StartDevServer(dir.path() / "server", 16);
  const int64_t folder = folders.back();
  const std::string device_id = base::NewUlid();
  auto api =
      bench::NewClient(server->BaseURL(), server->MintTokens(device_id).access_token, device_id);
  Must(api->RegisterDevice(base::Context::Background(), "bench", "linux", "0.1.2"),
       "register device");

  bench::Stores st = bench::OpenStores(dir.Join("agent.db"), base::SystemClock());
  const std::string source = dir.Join("src");
  std::filesystem::create_directories(source + "/docs");
  mapping::Mapping m = bench::AddMapping(*api, st, folder, "watched", source, opt.stable,
                                         /*scan_interval=*/3600);
  auto sup = bench::NewEngine(api, device_id, st, nullptr, syncengine::InotifyWatchers());
  Must(sup->Start(base::Context::Background()), "start engine");
  std::this_thread::sleep_for(1s);  // the start's two cycles over the empty tree

  std::map<std::string, Steady::time_point> last_write;
  std::map<std::string, double> latency;
  auto collect = [&] {
    const Steady::time_point seen = Steady::now();
    for (const devserver::Document& d : server->State().documents) {
      auto it = last_write.find(d.relative_path);
      if (d.mapping_id == m.ID && it != last_write.end() && !latency.contains(d.relative_path)) {
        latency[d.relative_path] = Seconds(seen - it->second);
      }
    }
  };
  // Polls the server every 20 ms while waiting, so an arrival is seen
  // within 20 ms of it.
  auto pollFor = [&](Steady::duration d) {
    const Steady::time_point until = Steady::now() + d;
    while (Steady::now() < until) {
      collect();
      std::this_thread::sleep_for(20ms);
    }
  };

  for (int first = 0; first < opt.files; first += opt.round) {
    const int end = std::min(opt.files, first + opt.round);
    for (int i = first; i < end; ++i) {
      testutil::WriteFile(fmt::format("{}/docs/f{:04}.txt", source, i),
                          "draft " + std::to_string(i));
    }
    pollFor(200ms);
    for (int i = first; i < end; ++i) {
      const std::string rel = fmt::format("docs/f{:04}.txt", i);
      testutil::WriteFile(source + "/" + rel, "final " + std::to_string(i));
      last_write[rel] = Steady::now();
    }
    pollFor(std::chrono::milliseconds(opt.gap_ms));
  }
  const Steady::time_point deadline = Steady::now() + 120s;
  while (latency.size() < last_write.size() && Steady::now() < deadline) pollFor(20ms);
  sup->Stop();
  if (latency.size() != last_write.size()) {
    Die(fmt::format("only {} of {} files arrived", latency.size(), last_write.size()));
  }

  std::vector<double> values;
  for (const auto& [rel, s] : latency) values.push_back(s);
  std::sort(values.begin(), values.end());
  const double median = values.size() % 2 == 1
                            ? values[values.size() / 2]
                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  std::printf("%zu files saved in rounds of %d, %d ms apart; scan interval 1 h\n", values.size(),
              opt.round, opt.gap_ms);
  std::printf("  stable time        : %6.2f s\n", static_cast<double>(opt.stable));
  std::printf("  last write->server : median %6.2f s  worst %6.2f s  best %6.2f s\n", median,
              values.back(), values.front());
  return 0;
}
