/*
 * Tests the startup updater against a loopback server, with a fake clock, a temporary data
 * directory, a captured log, and the disable variable unset. The manifest text is built from
 * available_ and its signature from signed_. When the two differ, the served manifest does not
 * verify, which stands for a real signature reused with other text. Apply is tested with a shell
 * script as the installer. The script writes its arguments and working folder to a report file
 * that the test polls for.
 */
#include "updater/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "applog/applog.h"
#include "base/timefmt.h"
#include "platform/process_info.h"
#include "testutil/loopback_server.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "updater/test_signing.h"

namespace tarvel::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a schema-1 manifest that differs only in version, so a signature made from another
// version's text cannot match.
std::string ManifestFor(const std::string& version) {
  return R"({"schema": 1, "version": ")" + version +
         R"(", "released_at": "2026-12-01T10:00:00Z", "linux_amd64": {"url": "https://h/s.run",
            "sig_url": "https://h/s.run.sig", "sha256": "ab", "size_bytes": 10}})";
}

class CheckAtStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signing needs the development private key, so the fixture runs only while that key is the
    // pinned one.
    if (!PINNED_KEY_IS_DEV) GTEST_SKIP() << "a release key is pinned; its private half is not here";
    key_ = testing::LoadPrivateKey(DEV_SIGNING_KEY);
    ASSERT_NE(key_, nullptr);
    server_.server().Get("/tarvel-agent-installer/stable/latest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                           // Atomic because the handler runs on a server thread. It counts
                           // manifest requests only.
                           ++fetches_;
                           res.status = status_;
                           res.set_content(ManifestFor(available_), "application/json");
                         });
    // Signed as published, unless a test signs another version's text.
    server_.server().Get("/tarvel-agent-installer/stable/latest.json.sig",
                         [this](const httplib::Request&, httplib::Response& res) {
                           // Signs on each request, so a change to signed_ takes effect at the
                           // next fetch.
                           res.set_content(testing::Sign(key_.get(), ManifestFor(signed_)),
                                           "application/octet-stream");
                         });
    server_.Start();
  }

  // A null HTTPClient makes CheckAtStartup create its own. Now points at the fake clock, which the
  // tests advance.
  Config TestConfig(std::string version = "0.1.2") {
    return Config{.ManifestURL = server_.Url("/tarvel-agent-installer/stable/latest.json"),
                  .CurrentVersion = std::move(version),
                  .DataDir = dir_.path().string(),
                  .HTTPClient = nullptr,
                  .Now = &clock_};
  }
  // Reads the state back from disk, as the next start would.
  State Saved() const { return LoadState(dir_.Join(kStateFile)); }
  void SaveState(State state) { ASSERT_TRUE(state.Save(dir_.Join(kStateFile), clock_.Now())); }
  // Matches any captured log line that contains the text.
  bool Logged(std::string_view text) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Removes the variable for the fixture's lifetime, so an environment that sets it cannot disable
  // the checks.
  testutil::ScopedEnv no_disable_{kDisableUpdateEnv, std::nullopt};
  testutil::TempDir dir_;
  testutil::LoopbackServer server_;
  base::FakeClock clock_{*base::ParseRFC3339("2026-12-15T12:00:00Z")};
  applog::CaptureForTest log_;
  std::atomic<int> fetches_ = 0;
  std::atomic<int> status_ = 200;
  // A plain string is enough here, as long as it is only changed between checks.
  std::string available_ = "0.2.0";  // set before a check only
  std::string signed_ = "0.2.0";     // the version the signature was made for
  testing::PrivateKey key_{nullptr};
};

TEST_F(CheckAtStartupTest, ANewerVersionIsReportedAndTheCheckTimeSaved) {
  // The first check fetches, verifies, finds 0.2.0 newer than 0.1.2, and saves the check time.
  std::optional<Manifest> due = CheckAtStartup(base::Context::Background(), TestConfig());
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->Version, "0.2.0");
  EXPECT_EQ(Saved().LastCheckAt, clock_.Now());
  EXPECT_TRUE(Logged("msg=\"update available\" current=0.1.2 available=0.2.0"));

  // Within four hours nobody asks again.
  clock_.Advance(3h + 59min);
  // At 3h59m after the last check, the start returns without fetching.
  EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_EQ(fetches_, 1);
  // At exactly four hours, the check is due again, so the boundary is inclusive.
  clock_.Advance(1min);
  EXPECT_TRUE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_EQ(fetches_, 2);
}

// The pending 0.2.0 is settled as one failure on the first start. Then each served version is
// equal to or older than the running 0.1.2, so none is due.
TEST_F(CheckAtStartupTest, NothingNewerMeansANormalStart) {
  // Also after a failed attempt: an older release signed long ago, served
  // again, is no update.
  State state;
  state.PendingVersion = "0.2.0";
  SaveState(state);
  for (const char* version : {"0.1.2", "0.1.1", "0.0.9"}) {
    available_ = version;
    signed_ = version;
    // Five hours apart, so every start passes the interval gate and fetches.
    clock_.Advance(5h);
    EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value()) << version;
    EXPECT_EQ(Saved().LastCheckAt, clock_.Now()) << version;
  }
  // All three starts fetched, and each one saved its check time.
  EXPECT_EQ(fetches_, 3);
}

TEST_F(CheckAtStartupTest, AManifestSignedForAnotherVersionIsNoUpdate) {
  // The signature of a real release's manifest, served with a newer
  // version's text.
  signed_ = "0.1.3";
  available_ = "9.9.9";
  // The fetch happens but fails verification, so no check time is saved.
  EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_TRUE(
      Logged("msg=\"update check skipped\" error=\"manifest signature does not verify against any "
             "pinned key\""));
  EXPECT_FALSE(Saved().LastCheckAt.has_value());
}

TEST_F(CheckAtStartupTest, AFailedFetchIsRetriedAtTheNextStart) {
  status_ = 503;
  EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_TRUE(Logged("msg=\"update check skipped\" error=\"manifest: HTTP 503\""));
  EXPECT_FALSE(Saved().LastCheckAt.has_value());
  status_ = 200;
  // With the server healthy again, the next start fetches immediately because no check time was
  // saved.
  EXPECT_TRUE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_EQ(fetches_, 2);
}

TEST_F(CheckAtStartupTest, DevelopmentBuildsAndTheSwitchFetchNothing) {
  // A "dev" build returns before the environment check and before any fetch.
  EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig("dev")).has_value());
  {
    testutil::ScopedEnv disabled(kDisableUpdateEnv, "1");
    EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
    EXPECT_TRUE(Logged("msg=\"updater disabled by environment\" var=TARVEL_SYNC_DISABLE_UPDATE"));
  }
  EXPECT_EQ(fetches_, 0);
  // An empty value leaves updates on.
  testutil::ScopedEnv empty(kDisableUpdateEnv, "");
  // An empty value does not count as set, so the start fetches.
  EXPECT_TRUE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_EQ(fetches_, 1);
}

TEST_F(CheckAtStartupTest, AnUnparsableRunningVersionStartsNormally) {
  // The fetch succeeds and the comparison fails, so the start goes on with no update.
  EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig("0.1.2-rc1")).has_value());
  EXPECT_TRUE(Logged("msg=\"compare versions\" error="));
}

TEST_F(CheckAtStartupTest, AVersionThatKeepsFailingIsSkippedForADay) {
  State state;
  // Three failures dated one hour ago are enough to block 0.2.0.
  for (int i = 0; i < 3; ++i) state.RecordFailure("0.2.0", clock_.Now() - 1h);
  SaveState(state);
  EXPECT_FALSE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
  EXPECT_TRUE(Logged("msg=\"skipping a version that keeps failing\" version=0.2.0"));
  clock_.Advance(23h);  // a day after the last failure
  // The earlier start saved a check time, and 23 hours is past the four-hour interval, so this
  // start fetches again and 0.2.0 is now offered.
  EXPECT_TRUE(CheckAtStartup(base::Context::Background(), TestConfig()).has_value());
}

TEST_F(CheckAtStartupTest, ThePreviousAttemptIsSettledFirst) {
  // Took effect: forgotten, failures and all.
  State state;
  state.PendingVersion = "0.1.2";
  state.RecordFailure("0.1.2", clock_.Now() - 1h);
  SaveState(state);
  // The running version equals the pending one, so the pending entry and its recorded failure are
  // both cleared.
  CheckAtStartup(base::Context::Background(), TestConfig("0.1.2"));
  EXPECT_TRUE(Saved().PendingVersion.empty());
  EXPECT_TRUE(Saved().Failures.empty());

  // Did not take effect, even in a development build: one failure more.
  state = State();
  state.PendingVersion = "0.2.0";
  state.RecordFailure("0.2.0", clock_.Now() - 1h);
  SaveState(state);
  // A "dev" build still settles: the pending 0.2.0 differs from "dev", so one failure is added,
  // dated at this start.
  CheckAtStartup(base::Context::Background(), TestConfig("dev"));
  EXPECT_TRUE(Saved().PendingVersion.empty());
  EXPECT_EQ(Saved().Failures["0.2.0"].Count, 2);
  EXPECT_EQ(Saved().Failures["0.2.0"].LastFailAt, clock_.Now());
  EXPECT_TRUE(Logged("msg=\"previous update did not take effect\" version=0.2.0"));
}

// An installer that writes its arguments and working folder to `report`.
std::string FakeInstaller(const testutil::TempDir& dir, const std::string& report) {
  // The script writes a .tmp file and renames it, so the report appears complete and is never read
  // half-written.
  const std::string path = dir.Join("setup.run");
  testutil::WriteFile(path, "#!/bin/sh\n{ echo \"args [$*]\"; echo \"cwd $(pwd)\"; } > " + report +
                                ".tmp && mv " + report + ".tmp " + report + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Polls every 10 ms, up to 2000 times (about 20 seconds). Returns an empty string if the file
// never appears.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path) ? testutil::ReadFile(path) : "";
}

TEST_F(CheckAtStartupTest, ApplyRecordsTheIntentThenStartsTheInstaller) {
  const std::string report = dir_.Join("installer-report");
  const std::string installer = FakeInstaller(dir_, report);
  // As downloaded: not executable.
  chmod(installer.c_str(), 0644);
  // Only the version matters to Apply, so the asset fields are left empty.
  Manifest manifest{.Schema = 1, .Version = "0.2.0"};
  base::Status applied = Apply(TestConfig(), manifest, installer);
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(Saved().PendingVersion, "0.2.0");
  const std::string ran = WaitForFile(report);
  // The installer received exactly the silent flag.
  EXPECT_NE(ran.find("args [--silent]\n"), std::string::npos) << ran;
  // The installer runs in the platform's temporary folder, not in the test's folder.
  EXPECT_NE(ran.find("cwd " + platform::TempDir()), std::string::npos) << ran;
  EXPECT_TRUE(Logged("msg=\"launching installer\" version=0.2.0 path="));
}

TEST_F(CheckAtStartupTest, AnAttemptThatCannotBeRecordedIsNotMade) {
  const std::string report = dir_.Join("installer-report");
  const std::string installer = FakeInstaller(dir_, report);
  Config config = TestConfig();
  // The data folder does not exist, so saving the intent fails.
  config.DataDir = dir_.Join("no-such-folder");
  base::Status applied = Apply(config, Manifest{.Schema = 1, .Version = "0.2.0"}, installer);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().Message().starts_with("record update intent: "))
      << applied.error().Message();
  std::this_thread::sleep_for(200ms);  // room for a wrongly started installer to show
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(CheckAtStartupTest, OnlyAnInstallTheInstallerMadeNamesItsPrefix) {
  const fs::path prefix = dir_.path() / "opt" / "tarvel-sync-agent";
  fs::create_directories(prefix / "bin");
  // No marker yet, so this bin folder does not name a prefix.
  EXPECT_EQ(InstallPrefix((prefix / "bin" / "tarvel-sync-agent").string()), std::nullopt);
  fs::create_directories(prefix / "share" / "tarvel-sync-agent");
  testutil::WriteFile((prefix / kInstalledBySetupMarker).string(), "0.1.2\n");
  // With the marker under the prefix, the prefix is returned.
  EXPECT_EQ(InstallPrefix((prefix / "bin" / "tarvel-sync-agent").string()), prefix.string());
  // A build folder is no install, marker or not.
  EXPECT_EQ(InstallPrefix((prefix / "share" / "tarvel-sync-agent").string()), std::nullopt);
}

TEST_F(CheckAtStartupTest, DownloadFailuresCountAndLeftoversGo) {
  RecordDownloadFailure(TestConfig(), "0.2.0");
  RecordDownloadFailure(TestConfig(), "0.2.0");
  // Each call loads, counts and saves, so two calls give a count of 2.
  EXPECT_EQ(Saved().Failures["0.2.0"].Count, 2);

  fs::create_directories(dir_.path() / "update" / "0.2.0");
  testutil::WriteFile(dir_.Join("update/0.2.0/setup.run"), "x");
  CleanDownloads(TestConfig());
  EXPECT_FALSE(fs::exists(dir_.path() / "update"));
  // The state file beside the removed folder is kept.
  EXPECT_TRUE(fs::exists(dir_.Join(kStateFile)));
}

}  // namespace
}  // namespace tarvel::updater
