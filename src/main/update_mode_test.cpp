/*
 * Tests ProgressForwarder, RunUpdateWorker and OneShot. RecordingView logs each view call as a
 * string, so a test can compare the whole sequence. The fixture's Steps swap download, apply and
 * relaunch for fakes whose outcome the test picks through download_error_ and apply_error_, and
 * tests read the failure count the worker leaves in the state file under a temporary data dir.
 * EndlessInstaller serves a download that never finishes, so only cancellation can end it.
 */
#include "main/update_mode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "testutil/loopback_server.h"
#include "testutil/temp_dir.h"
#include "updater/state.h"

namespace tarvel::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the worker does to its view, in order.
class RecordingView : public UpdateView {
 public:
  explicit RecordingView(bool starts = true) : starts_(starts) {}
  void Emit(const services::UpdateProgress& p) override {
    Add(fmt::format("emit {} {}{}", p.Version, p.Percent, p.Failed ? " failed" : ""));
    // The hook runs after the call is recorded, so a test can end the context in response to a
    // given emit.
    if (on_emit) on_emit(p);
  }
  bool WaitStarted(const base::Context&, base::Duration) override {
    Add("wait");
    return starts_;
  }
  void Quit() override { Add("quit"); }
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> calls;
  // Called after each Emit is recorded, on the emitting thread.
  std::function<void(const services::UpdateProgress&)> on_emit;

 private:
  std::mutex mu_;
  bool starts_;
};

TEST(ProgressForwarderTest, OneEventPerWholePercent) {
  RecordingView view;
  ProgressForwarder forward("0.2.0", view);
  forward(0, 0);  // no total: ignored
  forward(5, -1);
  // 1,000 reports from 1,000 to 1,000,000 in steps of 1,000; the percent is done / 10,000, so 0 to
  // 100 each appear once: 101 events, and event i carries percent i.
  for (int64_t done = 1000; done <= 1'000'000; done += 1000) forward(done, 1'000'000);
  ASSERT_EQ(view.calls.size(), 101u);
  EXPECT_EQ(view.calls.front(), "emit 0.2.0 0");
  EXPECT_EQ(view.calls[37], "emit 0.2.0 37");
  EXPECT_EQ(view.calls.back(), "emit 0.2.0 100");
}

class UpdateWorkerTest : public ::testing::Test {
 protected:
  updater::Config TestConfig() {
    return {.ManifestURL = "https://h/tarvel-agent-installer/stable/latest.json",
            .CurrentVersion = "0.1.2",
            .DataDir = dir_.path().string()};
  }
  UpdateSteps Steps() {
    UpdateSteps steps;
    steps.download = [this](const base::Context&, const updater::Config&, const updater::Manifest&,
                            const updater::Progress& progress) -> base::Result<std::string> {
      // Two reports, 50% and 100%, which the forwarder turns into two emits before the outcome.
      progress(50, 100);
      progress(100, 100);
      if (!download_error_.empty()) return base::Fail(download_error_);
      return "/staged/setup.run";
    };
    steps.apply = [this](const updater::Config&, const updater::Manifest& m,
                         const std::string& path) -> base::Status {
      applied_ = m.Version + " " + path;
      if (!apply_error_.empty()) return base::Fail(apply_error_);
      return {};
    };
    steps.relaunch = [this] { view_.Add("relaunch"); };
    // No pause on the failure path, so failure tests finish at once.
    steps.failure_display = 0s;
    return steps;
  }
  bool Logged(std::string_view text) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testutil::TempDir dir_;
  applog::CaptureForTest log_;
  RecordingView view_;
  std::string download_error_;
  std::string apply_error_;
  std::string applied_;
  const updater::Manifest manifest_{.Schema = 1, .Version = "0.2.0"};
};

TEST_F(UpdateWorkerTest, SuccessStartsTheInstallerAndQuits) {
  RunUpdateWorker(base::Context::Background(), TestConfig(), manifest_, view_, Steps());
  EXPECT_EQ(applied_, "0.2.0 /staged/setup.run");
  // No relaunch on success: the view waits for the page and quits.
  EXPECT_EQ(view_.calls,
            (std::vector<std::string>{"emit 0.2.0 50", "emit 0.2.0 100", "wait", "quit"}));
}

TEST_F(UpdateWorkerTest, AFailedDownloadCountsShowsAndRelaunches) {
  download_error_ = "download installer: HTTP 404";
  RunUpdateWorker(base::Context::Background(), TestConfig(), manifest_, view_, Steps());
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(view_.calls,
            (std::vector<std::string>{"emit 0.2.0 50", "emit 0.2.0 100", "emit 0.2.0 0 failed",
                                      "wait", "relaunch", "quit"}));
  // A failed download leaves one failure counted for 0.2.0 in the state file.
  EXPECT_EQ(updater::LoadState(dir_.Join(updater::kStateFile)).Failures["0.2.0"].Count, 1);
  EXPECT_TRUE(Logged(
      "level=ERROR msg=\"download update\" version=0.2.0 error=\"download installer: HTTP 404\""));
}

TEST_F(UpdateWorkerTest, AFailedApplyRelaunchesWithoutCountingAFailure) {
  apply_error_ = "record update intent: disk full";
  // WaitStarted returns false at once, so the worker logs the unstarted window with the default
  // started_wait of 60s.
  RecordingView silent(/*starts=*/false);
  UpdateSteps steps = Steps();
  // Relaunch must be recorded in this view, not the fixture's.
  steps.relaunch = [&silent] { silent.Add("relaunch"); };
  RunUpdateWorker(base::Context::Background(), TestConfig(), manifest_, silent, steps);
  EXPECT_EQ(silent.calls,
            (std::vector<std::string>{"emit 0.2.0 50", "emit 0.2.0 100", "emit 0.2.0 0 failed",
                                      "wait", "relaunch", "quit"}));
  // An apply failure records nothing against the version.
  EXPECT_TRUE(updater::LoadState(dir_.Join(updater::kStateFile)).Failures.empty());
  EXPECT_TRUE(Logged("msg=\"apply update\" version=0.2.0"));
  EXPECT_TRUE(Logged("msg=\"update window never reported startup\" wait=60s"));
}

// A release host whose installer never ends.
class EndlessInstaller {
 public:
  EndlessInstaller() {
    // Each call writes another 64 KiB chunk, so the response never ends and a real download stops
    // only when its context does.
    server_.server().Get("/setup.run", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         const std::string piece(64 * 1024, 'x');
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    server_.Start();
  }
  updater::Manifest Manifest() const {
    return {.Schema = 1,
            .Version = "0.2.0",
            .LinuxAMD64 = {.URL = server_.Url("/setup.run"),
                           .SigURL = server_.Url("/setup.run.sig"),
                           .SHA256 = std::string(64, 'a'),
                           .SizeBytes = 100'000'000}};
  }

 private:
  testutil::LoopbackServer server_;
};

TEST_F(UpdateWorkerTest, AskedToEndItStopsAndStartsNothing) {
  EndlessInstaller endless;
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  const auto on_progress = [&](const services::UpdateProgress& p) {
    // Ends the context at the first progress emit, part way through the real download.
    if (!p.Failed) scope.cancel();
  };
  const auto on_failure = [&](const services::UpdateProgress& p) {
    if (p.Failed) scope.cancel();
  };
  UpdateSteps real = Steps();
  real.download = &updater::Download;
  UpdateSteps failing = Steps();
  failing.failure_display = 24h;  // only the end of the context ends it
  UpdateSteps finishing = Steps();
  finishing.download = [&](const base::Context&, const updater::Config&, const updater::Manifest&,
                           const updater::Progress&) -> base::Result<std::string> {
    // The download succeeds, but the context has ended by the time it returns.
    scope.cancel();
    return "/staged/setup.run";
  };
  struct Case {
    const char* when;
    UpdateSteps steps;
    std::function<void(const services::UpdateProgress&)> on_emit;
    std::string download_error;
    int64_t failures;  // counted before the end was asked for
  } cases[] = {
      {"part way through a real download", real, on_progress, "", 0},
      {"while a failed download is on screen", failing, on_failure, "download installer: HTTP 404",
       1},
      {"as the download finished", finishing, {}, "", 0},
  };
  for (const Case& c : cases) {
    // A fresh context per case; the lambdas above capture scope by reference, so they cancel this
    // one.
    scope = base::WithCancel(base::Context::Background());
    RecordingView view;
    view.on_emit = c.on_emit;
    download_error_ = c.download_error;
    applied_.clear();
    UpdateSteps steps = c.steps;
    steps.relaunch = [&view] { view.Add("relaunch"); };
    // Each case starts with no failures recorded and a downloads directory that cancellation is
    // expected to remove.
    fs::remove(dir_.Join(updater::kStateFile));
    fs::create_directories(dir_.path() / "update");

    RunUpdateWorker(scope.ctx, TestConfig(), endless.Manifest(), view, steps);
    std::vector<std::string> ends;
    for (const std::string& call : view.calls) {
      // Only the closing calls matter: a single quit and no relaunch.
      if (call == "relaunch" || call == "quit") ends.push_back(call);
    }
    EXPECT_EQ(ends, std::vector<std::string>{"quit"}) << c.when;
    EXPECT_TRUE(applied_.empty()) << c.when << ": " << applied_;
    EXPECT_FALSE(fs::exists(dir_.path() / "update")) << c.when;
    const updater::State state = updater::LoadState(dir_.Join(updater::kStateFile));
    // An absent entry counts as zero failures.
    EXPECT_EQ(state.Failures.contains("0.2.0") ? state.Failures.at("0.2.0").Count : 0, c.failures)
        << c.when;
    EXPECT_TRUE(Logged("msg=\"update cancelled\" version=0.2.0")) << c.when;
  }
}

TEST(OneShotTest, SetOnceWakesWaitersAndStaysSet) {
  OneShot started;
  const base::Context background = base::Context::Background();
  // Not set yet, so a 1ms wait times out.
  EXPECT_FALSE(started.WaitFor(background, 1ms));
  std::thread setter([&] { started.Set(); });
  EXPECT_TRUE(started.WaitFor(background, 60s));
  setter.join();
  started.Set();  // a repeated event is harmless
  // Once set, even a zero timeout returns true.
  EXPECT_TRUE(started.WaitFor(background, 0s));
}

TEST(OneShotTest, AnEndedContextEndsTheWait) {
  OneShot never;
  base::CancelableContext scope = base::WithCancel(base::Context::Background());
  std::thread canceller([&] { scope.cancel(); });
  // Far longer than any test runs: only the cancellation can end it.
  EXPECT_FALSE(never.WaitFor(scope.ctx, 24h));
  canceller.join();
}

}  // namespace
}  // namespace tarvel::main
