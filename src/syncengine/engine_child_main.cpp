// The sync engine in a process of its own, for tests that stop it abruptly:
// runs a Supervisor over an existing database file until SIGTERM or SIGINT,
// then stops it in order and exits 0. The access token is the first line of
// stdin (never an argument, which other users could read).
//
//   syncengine_child --server URL --db FILE --device ID
//                    [--clock-origin-ns N --clock-scale X]
//
// With a clock scale the engine's time runs that many times faster than real
// time from the origin, so restarted processes agree on it.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "applog/applog.h"
#include "auth/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http_client.h"
#include "manifest/repository.h"
#include "mapping/repository.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "remoteapi/fixed_token.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "syncengine/supervisor.h"
#include "testutil/scaled_clock.h"

namespace tarvel::syncengine {
namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "syncengine_child: %s\nusage: syncengine_child --server URL --db FILE --device ID "
               "[--clock-origin-ns N --clock-scale X]\n",
               why);
  return 2;
}

int Fatal(const base::Error& err) {
  std::fprintf(stderr, "syncengine_child: %s\n", err.Message().c_str());
  return 1;
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return Usage("every option needs a value");
  for (const char* required : {"--server", "--db", "--device"}) {
    if (!args.contains(required)) return Usage("missing option");
  }
  std::string token;
  if (!std::getline(std::cin, token) || token.empty()) return Usage("no token on stdin");

  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  base::Clock* clock = &base::SystemClock();
  std::unique_ptr<testutil::ScaledClock> scaled;
  if (args.contains("--clock-scale")) {
    base::TimePoint origin{std::chrono::nanoseconds(std::stoll(args["--clock-origin-ns"]))};
    scaled = std::make_unique<testutil::ScaledClock>(origin, std::stod(args["--clock-scale"]));
    clock = scaled.get();
  }

  auto db = storage::Open(args["--db"]);
  if (!db) return Fatal(db.error());
  if (base::Status st = storage::Migrate(**db); !st) return Fatal(st.error());

  auto api = std::make_shared<remoteapi::Client>();
  api->BaseURL = args["--server"];
  api->HC = base::HttpClient::Create();
  api->Tokens = std::make_shared<remoteapi::FixedToken>(token, auth::kErrLoginRequired);
  api->DeviceID = args["--device"];

  Deps deps;
  deps.API = api;
  deps.Mappings = std::make_shared<mapping::Repository>(*db, *clock);
  deps.Manifest = std::make_shared<manifest::Repository>(*db, *clock);
  deps.Jobs = std::make_shared<queue::Repository>(*db, *clock);
  deps.State = std::make_shared<storage::AppState>(*db, *clock);
  deps.DeviceID = args["--device"];
  deps.Clock = clock;
  std::unique_ptr<Supervisor> sup = NewSupervisor(std::move(deps));
  if (base::Status st = sup->Start(base::Context::Background()); !st) return Fatal(st.error());
  applog::Info("syncengine_child: running");

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sup->Stop();
  applog::Info("syncengine_child: stopped", {{"signal", sig}});
  return 0;
}

}  // namespace
}  // namespace tarvel::syncengine

int main(int argc, char** argv) { return tarvel::syncengine::Run(argc, argv); }
