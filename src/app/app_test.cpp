/*
 * Tests the App's reported sign-in state and its shutdown on an App already booted with no saved
 * server. The tests cover the engine's refused-sign-in overlay, detail-only updates, when a
 * pending server URL takes effect, and Shutdown called twice at once and again afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/test_fixture.h"
#include "storage/appstate.h"

namespace tarvel::app {
namespace {

using testing::AppTest;
using testing::SignInState;

class AppStateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Every test starts from this boot: "logged_out" with no server URL.
    ASSERT_NO_FATAL_FAILURE(BootOK());
  }
};

TEST_F(AppStateTest, AuthStatusReportsTheEnginesRefusedSignInUntilTheServerAcceptsItAgain) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  int64_t mapping_id = AddMapping();
  // Every GET under the mappings path now fails with 403, so the engine's work on the mapping runs
  // into a refused sign-in.
  server_->AddFault({.method = "GET",
                     .path_prefix = "/api/v1/sync/mappings",
                     .status = 403,
                     .code = "ERR_DEVICE_REVOKED",
                     .message = "device has been revoked"});
  ASSERT_TRUE(app_->StartEngine());

  // The engine sets its flag on its own tasks, so the test waits for it instead of checking at
  // once.
  ASSERT_TRUE(WaitFor([&] { return app_->Supervisor()->AuthRequired(); }));
  EXPECT_EQ(app_->AuthStatus(),
            SignInState("auth_required", "the server rejected the saved credentials"));
  // Only reported: the connection stays.
  EXPECT_NE(app_->API(), nullptr);

  // With the faults gone, a fresh scan succeeds and clears the flag. AuthStatus then falls back to
  // the stored pair, which never changed.
  server_->ClearFaults();
  app_->Supervisor()->ScanNow(mapping_id);
  ASSERT_TRUE(WaitFor([&] { return !app_->Supervisor()->AuthRequired(); }));
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", ""));
}

TEST_F(AppStateTest, SetAuthDetailReplacesOnlyTheDetail) {
  app_->SetAuthDetail("the browser sign-in was cancelled");
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_out", "the browser sign-in was cancelled"));
  EXPECT_EQ(app_->ServerURL(), "");

  ASSERT_NO_FATAL_FAILURE(SignIn());
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", ""));
  app_->SetAuthDetail("something to say");
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", "something to say"));
  EXPECT_EQ(app_->ServerURL(), server_->BaseURL());
  EXPECT_NE(app_->API(), nullptr);
}

// Signed in, the pending URL is ignored because a connection exists. Signed out, it replaces the
// old server, which SignOut had kept.
TEST_F(AppStateTest, SetPendingServerURLCountsOnlyWhileSignedOut) {
  struct Case {
    std::string name;
    bool signed_in;
    std::string server_url_after;  // "$S" is the development server
  };
  const std::vector<Case> cases = {
      {"signed in", true, "$S"},
      {"signed out", false, "https://other.example"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NewRun(i);
    ASSERT_NO_FATAL_FAILURE(BootOK());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    if (!cases[i].signed_in) {
      ASSERT_TRUE(app_->SignOut(ctx_));
    }

    app_->SetPendingServerURL("https://other.example");
    std::string expected = cases[i].server_url_after;
    if (expected == "$S") expected = server_->BaseURL();
    EXPECT_EQ(app_->ServerURL(), expected);
    EXPECT_EQ(app_->API() != nullptr, cases[i].signed_in);
  }
}

TEST_F(AppStateTest, ShutdownStopsTheEngineAndClosesTheDatabaseOnce) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  int64_t mapping_id = AddMapping();
  ASSERT_TRUE(app_->StartEngine());
  std::shared_ptr<syncengine::Supervisor> engine = app_->Supervisor();
  ASSERT_NE(engine->runtimeForTest(mapping_id), nullptr);

  // The shell's shutdown hook and the entry point's error path may both
  // get here, even at once.
  std::thread hook([&] { app_->Shutdown(); });
  // Only the caller that finds stopped_ false runs the shutdown steps; the other call and the
  // third one return at once.
  app_->Shutdown();
  hook.join();
  app_->Shutdown();

  // A missing runtime for the mapping shows the engine was stopped.
  EXPECT_EQ(engine->runtimeForTest(mapping_id), nullptr);
  auto read = app_->State()->Get(storage::kKeyServerURL);
  ASSERT_FALSE(read);
  // kErrClosed on a read is how the test sees that the database was closed.
  EXPECT_TRUE(base::Is(read.error(), storage::kErrClosed)) << read.error().Message();
  // A second close would have failed and said so.
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
  // The state stays, and the engine does not start again.
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", ""));
  // StartEngine still reports success after Shutdown, but the runtime stays absent.
  EXPECT_TRUE(app_->StartEngine());
  EXPECT_EQ(engine->runtimeForTest(mapping_id), nullptr);
}

}  // namespace
}  // namespace tarvel::app
