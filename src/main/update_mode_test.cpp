#include "main/update_mode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "applog/applog.h"
#include "testutil/temp_dir.h"
#include "updater/state.h"

namespace tarvel::main {
namespace {

using namespace std::chrono_literals;

// Records what the worker does to its view, in order.
class RecordingView : public UpdateView {
 public:
  explicit RecordingView(bool starts = true) : starts_(starts) {}
  void Emit(const services::UpdateProgress& p) override {
    Add(fmt::format("emit {} {}{}", p.Version, p.Percent, p.Failed ? " failed" : ""));
  }
  bool WaitStarted(base::Duration) override {
    Add("wait");
    return starts_;
  }
  void Quit() override { Add("quit"); }
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  bool starts_;
};

TEST(ProgressForwarderTest, OneEventPerWholePercent) {
  RecordingView view;
  ProgressForwarder forward("0.2.0", view);
  forward(0, 0);  // no total: ignored
  forward(5, -1);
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
  RunUpdateWorker(TestConfig(), manifest_, view_, Steps());
  EXPECT_EQ(applied_, "0.2.0 /staged/setup.run");
  EXPECT_EQ(view_.calls,
            (std::vector<std::string>{"emit 0.2.0 50", "emit 0.2.0 100", "wait", "quit"}));
}

TEST_F(UpdateWorkerTest, AFailedDownloadCountsShowsAndRelaunches) {
  download_error_ = "download installer: HTTP 404";
  RunUpdateWorker(TestConfig(), manifest_, view_, Steps());
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(view_.calls,
            (std::vector<std::string>{"emit 0.2.0 50", "emit 0.2.0 100", "emit 0.2.0 0 failed",
                                      "wait", "relaunch", "quit"}));
  EXPECT_EQ(updater::LoadState(dir_.Join(updater::kStateFile)).Failures["0.2.0"].Count, 1);
  EXPECT_TRUE(Logged(
      "level=ERROR msg=\"download update\" version=0.2.0 error=\"download installer: HTTP 404\""));
}

TEST_F(UpdateWorkerTest, AFailedApplyRelaunchesWithoutCountingAFailure) {
  apply_error_ = "record update intent: disk full";
  RecordingView silent(/*starts=*/false);
  UpdateSteps steps = Steps();
  steps.relaunch = [&silent] { silent.Add("relaunch"); };
  RunUpdateWorker(TestConfig(), manifest_, silent, steps);
  EXPECT_EQ(silent.calls,
            (std::vector<std::string>{"emit 0.2.0 50", "emit 0.2.0 100", "emit 0.2.0 0 failed",
                                      "wait", "relaunch", "quit"}));
  EXPECT_TRUE(updater::LoadState(dir_.Join(updater::kStateFile)).Failures.empty());
  EXPECT_TRUE(Logged("msg=\"apply update\" version=0.2.0"));
  EXPECT_TRUE(Logged("msg=\"update window never reported startup\" wait=60s"));
}

TEST(OneShotTest, SetOnceWakesWaitersAndStaysSet) {
  OneShot started;
  EXPECT_FALSE(started.WaitFor(1ms));
  std::thread setter([&] { started.Set(); });
  EXPECT_TRUE(started.WaitFor(60s));
  setter.join();
  started.Set();  // a repeated event is harmless
  EXPECT_TRUE(started.WaitFor(0s));
}

}  // namespace
}  // namespace tarvel::main
