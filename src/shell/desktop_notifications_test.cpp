// Runs inside a private D-Bus session (desktop_notifications_test.sh) whose
// bus starts no services by itself, so a notification service exists only
// while the test runs its stand-in.

#include "shell/desktop_notifications.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "applog/applog.h"
#include "testutil/child_process.h"
#include "testutil/desktop_file.h"
#include "testutil/temp_dir.h"

namespace tarvel::shell {
namespace {

// Splits the record file at each newline and parses every complete line as one JSON object, so
// each Notify the daemon handled becomes one element, in call order. Text after the last newline
// is never parsed, and a line that is not valid JSON throws from nlohmann::json::parse and fails
// the test.
std::vector<nlohmann::json> Recorded(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::string text = testutil::ReadFile(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return out;
}

// Keeps, in their original order, the log lines that contain `part` anywhere; the result is empty
// when none do, which the tests use to assert that nothing was logged.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus address the test is skipped, not failed, so a run outside
    // desktop_notifications_test.sh reports no false errors.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs the private session of desktop_notifications_test.sh";
    }
  }

  // Starts the stand-in service and waits until it owns its name.
  void StartService() {
    // Starts FAKE_NOTIFICATION_DAEMON with the record path and sends its output to daemon.log.
    // gdbus then blocks for up to 20 seconds until the name is owned, so a Show after this returns
    // finds the service. A nonzero exit fails the test and prints the daemon's log. Callers wrap
    // this in ASSERT_NO_FATAL_FAILURE because an ASSERT here only returns from the helper.
    daemon_.emplace(testutil::ChildOptions{.argv = {FAKE_NOTIFICATION_DAEMON, record_},
                                           .output = dir_.Join("daemon.log")});
    ASSERT_TRUE(daemon_->Started());
    std::optional<std::string> gdbus = testutil::FindProgram("gdbus");
    ASSERT_TRUE(gdbus) << "gdbus is not installed";
    testutil::ChildProcess wait({.argv = {*gdbus, "wait", "--session", "--timeout", "20",
                                          "org.freedesktop.Notifications"}});
    ASSERT_EQ(wait.Wait(), 0) << testutil::ReadFile(dir_.Join("daemon.log"));
  }

  testutil::TempDir dir_;
  // Declared after dir_ so the temporary directory exists before Join builds the record path;
  // reordering the members would call Join on an unconstructed object.
  const std::string record_ = dir_.Join("notifications.jsonl");
  std::optional<testutil::ChildProcess> daemon_;
  // Collects applog lines for the whole test, which lets each test count the "unavailable" lines.
  applog::CaptureForTest log_;
};

TEST_F(DesktopNotificationsTest, ShowsThroughTheSessionsService) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto sink = DesktopNotifications::Create();
  ASSERT_TRUE(sink) << sink.error().Message();

  (*sink)->Show("Sign-in required", "Sign in again to resume syncing.");
  // The stand-in reads bodies as markup: what the agent says is escaped.
  (*sink)->Show("2 files failed to upload in R&D", "Cannot reach https://x.test/?a=1&b=<2>.");

  // The second notification's summary keeps its raw "&", while its body has &, < and > turned into
  // entities. Only the body is escaped, because the daemon advertises body-markup.
  const std::vector<nlohmann::json> want = {
      {{"app", "Tarvel Sync Agent"},
       {"icon", "tarvel-sync-agent"},
       {"summary", "Sign-in required"},
       {"body", "Sign in again to resume syncing."}},
      {{"app", "Tarvel Sync Agent"},
       {"icon", "tarvel-sync-agent"},
       {"summary", "2 files failed to upload in R&D"},
       {"body", "Cannot reach https://x.test/?a=1&amp;b=&lt;2&gt;."}},
  };
  EXPECT_EQ(Recorded(record_), want);
  EXPECT_TRUE(Matching(log_.Lines(), "desktop notifications unavailable").empty());
}

TEST_F(DesktopNotificationsTest, WithoutAServiceNothingIsShownAndOneLineIsLogged) {
  auto sink = DesktopNotifications::Create();
  ASSERT_TRUE(sink) << sink.error().Message();
  // No service owns the name yet, so none of the three calls can be delivered. They must still
  // produce exactly one log line, not one per call.
  for (int i = 0; i < 3; ++i) (*sink)->Show("Sign-in required", "Sign in again.");

  const std::vector<std::string> lines =
      Matching(log_.Lines(), "desktop notifications unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("org.freedesktop.Notifications"), std::string::npos) << lines[0];

  // A service that comes up later is used.
  ASSERT_NO_FATAL_FAILURE(StartService());
  (*sink)->Show("Sign-in required", "Sign in again.");
  // Exactly one record means the sink looked the service up again after it appeared, and that the
  // three earlier calls were dropped rather than held back and sent late.
  EXPECT_EQ(Recorded(record_).size(), 1u);
}

}  // namespace
}  // namespace tarvel::shell
