/*
 * Tests SystemService and SyncService on the services fixture, which boots the app signed out,
 * with a dev server and a captured log. Covered are the app-info JSON before and after sign-in and
 * in headless mode, the autostart entry written and removed under the test config home, identity
 * caching, retry and sharing across threads, and the status and pause calls that need a running
 * engine.
 */
#include "services/system_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/autostart.h"
#include "platform/process_info.h"
#include "services/sync_service.h"
#include "services/test_support.h"
#include "testutil/desktop_file.h"
#include "testutil/temp_dir.h"

namespace tarvel::services {
namespace {

using namespace std::chrono_literals;

class SystemServiceTest : public testing::ServicesTest {};

TEST_F(SystemServiceTest, AppInfoMembers) {
  // The expected JSON pins both key order and exact fields. serverUrl stays empty until SignIn.
  const std::string signed_out = R"({"version":"0.1.2","serverUrl":"","deviceId":")" +
                                 app_->DeviceID() + R"(","platform":"linux")";
  EXPECT_EQ(ToJson(SystemService(app_).GetAppInfo()).dump(),
            signed_out + R"(,"startAtLogin":false})");
  EXPECT_EQ(ToJson(SystemService(app_, /*headless=*/true).GetAppInfo()).dump(),
            signed_out + R"(,"headless":true,"startAtLogin":false})");
  // GetAppInfo reads autostart from the platform, so a fresh SystemService sees the change. The
  // entry is removed again so the signed-in assertion expects false.
  ASSERT_TRUE(SystemService(app_).SetStartAtLogin(true));
  EXPECT_EQ(ToJson(SystemService(app_, /*headless=*/true).GetAppInfo()).dump(),
            signed_out + R"(,"headless":true,"startAtLogin":true})");
  ASSERT_TRUE(SystemService(app_).SetStartAtLogin(false));

  ASSERT_NO_FATAL_FAILURE(SignIn());
  EXPECT_EQ(ToJson(SystemService(app_).GetAppInfo()).dump(),
            R"({"version":"0.1.2","serverUrl":")" + server_->BaseURL() + R"(","deviceId":")" +
                app_->DeviceID() + R"(","platform":"linux","startAtLogin":false})");
}

TEST_F(SystemServiceTest, StartAtLoginWritesAValidEntryForThisProgramAndRemovesIt) {
  SystemService system(app_);
  // The entry must appear under config_home_, and its Exec line must equal the value
  // DesktopExecValue builds from this executable's path.
  const std::string entry = config_home_ + "/autostart/tarvel-sync-agent.desktop";
  base::Result<std::string> program = platform::ExecutablePath();
  ASSERT_TRUE(program) << program.error().Message();
  base::Result<std::string> exec = platform::DesktopExecValue(*program);
  ASSERT_TRUE(exec) << exec.error().Message();

  ASSERT_TRUE(system.SetStartAtLogin(true));
  EXPECT_TRUE(system.GetAppInfo().StartAtLogin);
  const std::string content = testutil::ReadFile(entry);
  EXPECT_NE(content.find("\nExec=" + *exec + "\n"), std::string::npos) << content;
  // Validation runs only when the external validator is installed. Otherwise the test notes the
  // skip and continues.
  if (std::optional<testutil::Validation> valid = testutil::ValidateDesktopFile(entry)) {
    EXPECT_EQ(valid->status, 0) << valid->output;
  } else {
    std::cout << "desktop-file-validate is not installed; the entry is not validated\n";
  }
  // The last INFO line must be the one SetStartAtLogin logs, with the flag as a key=value field.
  ASSERT_FALSE(LogLines("INFO").empty());
  EXPECT_NE(LogLines("INFO").back().find(R"(msg="start at login" enabled=true)"), std::string::npos)
      << LogLines("INFO").back();

  ASSERT_TRUE(system.SetStartAtLogin(false));
  EXPECT_FALSE(system.GetAppInfo().StartAtLogin);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Switching off what is already off is no error.
  EXPECT_TRUE(system.SetStartAtLogin(false));
}

TEST_F(SystemServiceTest, AnEntryThatCannotBeWrittenIsAnError) {
  // A file where the autostart folder belongs.
  testutil::WriteFile(config_home_ + "/autostart", "");
  SystemService system(app_);
  base::Status set = system.SetStartAtLogin(true);
  ASSERT_FALSE(set);
  // The message chains the service prefix, the autostart prefix and the failing mkdir on the file
  // placed there.
  EXPECT_EQ(set.error().Message(),
            "start at login: autostart: mkdir " + config_home_ + "/autostart: Not a directory");
  EXPECT_FALSE(system.GetAppInfo().StartAtLogin);
}

TEST_F(SystemServiceTest, IdentityIsAskedForOnceAndKeptUntilCleared) {
  SystemService system(app_);
  // Signed out there is no API client, so the identity is empty and no request is sent. Signing in
  // alone does not trigger a lookup either.
  EXPECT_EQ(ToJson(system.GetIdentity(ctx_)).dump(), R"({"fullName":"","email":""})");
  ASSERT_NO_FATAL_FAILURE(SignIn());
  EXPECT_EQ(Requests("GET /api/v1/me"), 0);

  const std::string dev_user = R"({"fullName":"Dev User","email":"dev@tarvel.test"})";
  EXPECT_EQ(ToJson(system.GetIdentity(ctx_)).dump(), dev_user);
  EXPECT_EQ(ToJson(system.GetIdentity(ctx_)).dump(), dev_user);
  // Two calls make one request, because the cached identity answers the second.
  EXPECT_EQ(Requests("GET /api/v1/me"), 1);

  system.ClearIdentity();
  EXPECT_EQ(ToJson(system.GetIdentity(ctx_)).dump(), dev_user);
  EXPECT_EQ(Requests("GET /api/v1/me"), 2);
}

TEST_F(SystemServiceTest, AFailedLookupIsTriedAgainOnTheNextCall) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // One injected 500 makes the first lookup return an empty identity that is not cached. The
  // second call asks again and succeeds, giving two requests.
  server_->AddFault({.method = "GET", .path_prefix = "/api/v1/me", .status = 500, .count = 1});
  SystemService system(app_);

  EXPECT_EQ(system.GetIdentity(ctx_).Email, "");
  EXPECT_EQ(system.GetIdentity(ctx_).Email, "dev@tarvel.test");
  EXPECT_EQ(Requests("GET /api/v1/me"), 2);
}

TEST_F(SystemServiceTest, ConcurrentLookupsShareOneRequest) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // The first lookup is slow, so the others arrive while it runs.
  server_->AddFault({.method = "GET",
                     .path_prefix = "/api/v1/me",
                     .action = devserver::FaultRule::Action::kDelay,
                     .delay = 200ms,
                     .count = 1});
  SystemService system(app_);

  std::vector<std::thread> callers;
  std::vector<std::string> emails(4);
  // Four threads race on GetIdentity. The mutex is held across the delayed request, so the other
  // three wait and then read the cached answer.
  for (size_t i = 0; i < emails.size(); ++i) {
    callers.emplace_back([&, i] { emails[i] = system.GetIdentity(ctx_).Email; });
  }
  for (std::thread& t : callers) t.join();

  EXPECT_EQ(emails, std::vector<std::string>(4, "dev@tarvel.test"));
  EXPECT_EQ(Requests("GET /api/v1/me"), 1);
}

TEST_F(SystemServiceTest, StatusesAreAnEmptyListWithoutAnEngine) {
  // Mapping 3 exists before sign-in, yet without a started engine the list stays empty. After
  // StartEngine it is reported exactly once.
  AddLocalMapping(3);
  SyncService sync(app_);
  EXPECT_TRUE(sync.GetStatuses().empty());

  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(app_->StartEngine());
  std::vector<syncengine::MappingStatus> statuses = sync.GetStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].MappingID, 3);
}

TEST_F(SystemServiceTest, PauseAllActsOnTheEngineAndNeedsOne) {
  AddLocalMapping(3);
  SyncService sync(app_);
  EXPECT_FALSE(sync.GetPausedAll());
  // Without an engine, pausing is refused with the not-signed-in message, and GetPausedAll reads
  // false.
  base::Status refused = sync.SetPausedAll(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not signed in");

  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(app_->StartEngine());
  ASSERT_TRUE(sync.SetPausedAll(true));
  EXPECT_TRUE(sync.GetPausedAll());
  ASSERT_EQ(sync.GetStatuses().size(), 1u);
  // Pause All shows both in the flag and in the mapping's status state, and resuming clears both.
  EXPECT_EQ(sync.GetStatuses()[0].State, "paused");
  ASSERT_TRUE(sync.SetPausedAll(false));
  EXPECT_FALSE(sync.GetPausedAll());
  EXPECT_NE(sync.GetStatuses()[0].State, "paused");
}

}  // namespace
}  // namespace tarvel::services
