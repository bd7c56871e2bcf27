#ifndef TARVEL_APP_TEST_FIXTURE_H_
#define TARVEL_APP_TEST_FIXTURE_H_

// Test-only: the development server on loopback, a data directory per run of
// the agent, an in-memory secret store and a clock that moves only when told.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "applog/applog.h"
#include "auth/discovery.h"
#include "base/clock.h"
#include "devserver/server.h"
#include "secrets/memory_store.h"
#include "testutil/temp_dir.h"

namespace tarvel::app::testing {

// (state, detail) as AuthStatus reports them.
using SignInState = std::pair<std::string, std::string>;

// A device id as an earlier run would have stored it.
inline constexpr char kSeededDeviceID[] = "01J0SEEDEDDEV1CE0000000000";

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A clean slate for case `index` of a table: the agent of the last case
  // gone, a data directory of its own, an empty secret store, a new log
  // capture, and a server without faults and with its counters at zero.
  void NewRun(size_t index);

  // Bootstrap over `data_dir_` with the fixture's store, clock and client.
  base::Result<std::shared_ptr<App>> Boot(base::Duration startup_timeout = kStartupTimeout);
  // Boot that must succeed (check with ASSERT_NO_FATAL_FAILURE); the app is
  // kept in app_.
  void BootOK();

  // Writes an app_state row into the database file before the agent starts,
  // as an earlier run would have left it.
  void Seed(const std::string& key, const std::string& value);
  // Runs SQL on the database file outside the agent (a fault to inject).
  void ExecSQL(const std::string& sql);
  // The app_state value, read from the file outside the agent.
  std::optional<std::string> Stored(const std::string& key);

  // Tokens of a new grant on the server, as after the user approved a
  // sign-in on that device.
  auth::TokenSet Grant(const std::string& device_id);
  auth::Endpoints Endpoints();
  // The server's endpoints as the agent saves them.
  std::string EndpointsJSON(const std::string& origin);
  // Signs app_ in to the development server as a user would have.
  void SignIn(const std::string& device_name = "desk-1");

  // A mapping stored locally only, with a source folder; returns its id.
  int64_t AddLocalMapping(int64_t id);
  // A mapping created on the server through the agent and stored locally.
  int64_t AddMapping();
  bool EngineRuns(int64_t mapping_id);

  // The messages of the WARN records captured so far, in order.
  std::vector<std::string> Warnings() const;
  std::optional<std::string> StoredRefreshToken();

  // Polls `pred` for up to 20 seconds of real time.
  static bool WaitFor(const std::function<bool()>& pred);

  testutil::TempDir dir_;
  std::string data_dir_;
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1'750'000'000))};
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<base::HttpClient> hc_;
  std::shared_ptr<secrets::MemoryStore> store_ = std::make_shared<secrets::MemoryStore>();
  std::unique_ptr<applog::CaptureForTest> log_ = std::make_unique<applog::CaptureForTest>();
  std::shared_ptr<App> app_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace tarvel::app::testing

#endif  // TARVEL_APP_TEST_FIXTURE_H_
