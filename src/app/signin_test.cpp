/*
 * Drives App sign-in and sign-out against the loopback development server, checking auth status,
 * stored secrets and app_state rows, the server's device records and request counters, and whether
 * the sync engine runs. Table tests call NewRun per case, so each case boots a fresh agent over
 * its own data directory and secret store.
 */
#include <gtest/gtest.h>

#include "app/test_fixture.h"
#include "auth/tokenclient.h"
#include "testutil/loopback_server.h"

namespace tarvel::app {
namespace {

using testing::AppTest;
using testing::SignInState;

class SignInTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(BootOK());
  }

  // The server's record of this device, if it registered.
  std::optional<devserver::Device> RegisteredDevice() {
    // Matches on the agent's device id; nullopt when the server never saw it.
    for (const devserver::Device& d : server_->State().devices) {
      if (d.id == app_->DeviceID()) return d;
    }
    return std::nullopt;
  }

  // Route keys look like "POST /oauth/revoke"; a route never hit counts as 0.
  int64_t Requests(const std::string& route) {
    auto requests = server_->State().counters.requests;
    auto it = requests.find(route);
    return it == requests.end() ? 0 : it->second;
  }
};

TEST_F(SignInTest, BindsTheAgentToTheServerAndANewStartRestoresIt) {
  auth::TokenSet tokens = Grant(app_->DeviceID());
  base::Status signed_in =
      app_->SignIn(ctx_, server_->BaseURL(), Endpoints(), tokens, "desk-1", "linux", "0.1.2");
  ASSERT_TRUE(signed_in) << signed_in.error().Message();

  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", ""));
  EXPECT_EQ(app_->ServerURL(), server_->BaseURL());
  EXPECT_EQ(StoredRefreshToken(), tokens.RefreshToken);
  EXPECT_EQ(Stored("server_url"), server_->BaseURL());
  EXPECT_EQ(Stored("oauth_endpoints"), EndpointsJSON(server_->BaseURL()));
  std::optional<devserver::Device> device = RegisteredDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "desk-1");
  EXPECT_EQ(device->platform, "linux");
  EXPECT_EQ(device->app_version, "0.1.2");
  // The API speaks with the stored access token: no refresh was needed.
  auto me = app_->API()->GetDeviceMe(ctx_);
  ASSERT_TRUE(me) << me.error().Message();
  // Token requests are counted by grant type; none of type refresh_token means the granted access
  // token was used as is.
  EXPECT_EQ(server_->State().counters.token_requests.count("refresh_token"), 0u);

  // The engine waits for StartEngine.
  int64_t mapping_id = AddMapping();
  // SignIn builds the supervisor but mappings do not run until StartEngine.
  EXPECT_FALSE(EngineRuns(mapping_id));
  ASSERT_TRUE(app_->StartEngine());
  EXPECT_TRUE(EngineRuns(mapping_id));

  // Dropping the app and booting again over the same data directory and secret store restores the
  // session from the saved address and refresh token.
  app_.reset();
  ASSERT_NO_FATAL_FAILURE(BootOK());
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", ""));
  EXPECT_EQ(app_->ServerURL(), server_->BaseURL());
}

TEST_F(SignInTest, AFailedSignInLeavesTheAgentSignedOutWithoutARefreshToken) {
  struct Case {
    std::string name;
    std::function<void(auth::TokenSet&)> fault;
    std::string error;  // the start of the message
    bool registered;
  };
  // Faults at three points of SignIn, in the order it reaches them; only the last comes after the
  // device registered, so only there does the server keep a device record.
  const std::vector<Case> cases = {
      {"refresh token cannot be stored",
       [](auth::TokenSet& tokens) { tokens.RefreshToken.assign(2561, 'r'); },
       "store refresh token: data passed to Set was too big", false},
      {"device registration refused",
       [this](auth::TokenSet&) {
         server_->AddFault({.path_prefix = "/api/v1/sync/devices",
                            .status = 500,
                            .code = "ERR_INTERNAL",
                            .message = "try later"});
       },
       "register device: remoteapi: 500 ERR_INTERNAL: try later", false},
      {"server address cannot be saved",
       [this](auth::TokenSet&) {
         // The trigger aborts only the insert of the server_url row, so registration and the
         // endpoints row go through first.
         ExecSQL(
             "CREATE TRIGGER refuse_server_url BEFORE INSERT ON app_state "
             "WHEN NEW.key = 'server_url' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
       },
       "save server address: disk is full", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewRun(i);
    ASSERT_NO_FATAL_FAILURE(BootOK());
    auth::TokenSet tokens = Grant(app_->DeviceID());
    c.fault(tokens);

    base::Status signed_in =
        app_->SignIn(ctx_, server_->BaseURL(), Endpoints(), tokens, "desk-1", "linux", "0.1.2");
    ASSERT_FALSE(signed_in);
    EXPECT_TRUE(signed_in.error().Message().starts_with(c.error)) << signed_in.error().Message();
    EXPECT_EQ(app_->AuthStatus(), SignInState("logged_out", ""));
    // Rollback removed the connection, so neither an API client nor a supervisor remains
    // reachable.
    EXPECT_EQ(app_->API(), nullptr);
    EXPECT_EQ(app_->Supervisor(), nullptr);
    EXPECT_EQ(StoredRefreshToken(), std::nullopt);
    EXPECT_EQ(Stored("server_url"), std::nullopt);
    EXPECT_EQ(RegisteredDevice().has_value(), c.registered);
    // Nothing runs: there is no engine to start.
    EXPECT_TRUE(app_->StartEngine());
  }
}

TEST_F(SignInTest, EndpointsThatCannotBeSavedDoNotStopTheSignIn) {
  ExecSQL(
      "CREATE TRIGGER refuse_endpoints BEFORE INSERT ON app_state "
      "WHEN NEW.key = 'oauth_endpoints' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  // The trigger refuses only oauth_endpoints, which SignIn treats as best effort: it succeeds with
  // one warning and the server address is still saved.
  ASSERT_NO_FATAL_FAILURE(SignIn());
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_in", ""));
  EXPECT_EQ(Stored("server_url"), server_->BaseURL());
  EXPECT_EQ(Stored("oauth_endpoints"), std::nullopt);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"sign-in: persist endpoints"});
}

TEST_F(SignInTest, ANewSignInStopsThePreviousConnectionsEngine) {
  ASSERT_NO_FATAL_FAILURE(SignIn("desk-1"));
  int64_t mapping_id = AddMapping();
  ASSERT_TRUE(app_->StartEngine());
  std::shared_ptr<syncengine::Supervisor> first = app_->Supervisor();
  // The first supervisor runs the mapping before the second sign-in.
  ASSERT_NE(first->runtimeForTest(mapping_id), nullptr);

  ASSERT_NO_FATAL_FAILURE(SignIn("desk-2"));
  // The old supervisor object is still held here, so this checks that it was stopped, not merely
  // dropped.
  EXPECT_EQ(first->runtimeForTest(mapping_id), nullptr);
  EXPECT_NE(app_->Supervisor(), first);
  EXPECT_FALSE(EngineRuns(mapping_id));
  EXPECT_EQ(RegisteredDevice()->name, "desk-2");
}

TEST_F(SignInTest, SignOutDetachesRevokesAndForgetsButKeepsTheServer) {
  struct Case {
    std::string name;
    bool revocation_endpoint;
    bool revocation_fails;
    int64_t revocations;  // requests that reached the revocation endpoint
    bool grant_ends;
    std::vector<std::string> warnings;
  };
  // revocations counts requests that reached the endpoint, so a refused revocation still counts 1;
  // grant_ends says whether the refresh token stops working afterwards.
  const std::vector<Case> cases = {
      {"revoked", true, false, 1, true, {}},
      {"revocation refused", true, true, 1, false, {"sign-out: revoke failed"}},
      {"no revocation endpoint", false, false, 0, false, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewRun(i);
    ASSERT_NO_FATAL_FAILURE(BootOK());
    auth::Endpoints endpoints = Endpoints();
    // An empty RevokeURL makes SignOut skip revocation altogether.
    if (!c.revocation_endpoint) endpoints.RevokeURL.clear();
    auth::TokenSet tokens = Grant(app_->DeviceID());
    ASSERT_TRUE(
        app_->SignIn(ctx_, server_->BaseURL(), endpoints, tokens, "desk-1", "linux", "0.1.2"));
    int64_t mapping_id = AddMapping();
    ASSERT_TRUE(app_->StartEngine());
    std::shared_ptr<syncengine::Supervisor> engine = app_->Supervisor();
    if (c.revocation_fails) {
      // Added after sign-in and StartEngine so only the revocation call meets the 503.
      server_->AddFault({.path_prefix = "/oauth/revoke", .status = 503});
    }

    ASSERT_TRUE(app_->SignOut(ctx_));
    EXPECT_EQ(app_->AuthStatus(), SignInState("logged_out", ""));
    EXPECT_EQ(app_->ServerURL(), server_->BaseURL());
    EXPECT_EQ(app_->API(), nullptr);
    EXPECT_EQ(engine->runtimeForTest(mapping_id), nullptr);
    EXPECT_EQ(StoredRefreshToken(), std::nullopt);
    EXPECT_EQ(Stored("server_url"), server_->BaseURL());
    EXPECT_TRUE(Stored("oauth_endpoints").has_value());
    EXPECT_EQ(Requests("POST /oauth/revoke"), c.revocations);
    EXPECT_EQ(Warnings(), c.warnings);
    // A token client of its own, with no revoke URL, probes whether the refresh token still works
    // after sign-out.
    auth::TokenClient tc{hc_, endpoints.TokenURL, "", std::string(auth::kClientID)};
    auto refreshed = tc.Refresh(ctx_, tokens.RefreshToken);
    EXPECT_EQ(refreshed.has_value(), !c.grant_ends);

    // The next start finds the server but no session to restore.
    app_.reset();
    ASSERT_NO_FATAL_FAILURE(BootOK());
    // The address survives sign-out but the refresh token does not, so the next start asks for
    // sign-in again.
    EXPECT_EQ(app_->AuthStatus(), SignInState("auth_required", "the saved session has expired"));
    EXPECT_EQ(app_->ServerURL(), server_->BaseURL());
  }
}

TEST_F(SignInTest, SignOutWithoutAConnectionDeletesALeftoverRefreshToken) {
  // A start that could not restore the session leaves its token behind.
  app_.reset();
  // An address nothing answers on keeps start-up from restoring the session, so BootOK ends in
  // auth_required.
  std::string unreachable = testutil::RefusingUrl();
  Seed("server_url", unreachable);
  ASSERT_TRUE(store_->Set(secrets::kRefreshTokenKey, "rt-left-over"));
  ASSERT_NO_FATAL_FAILURE(BootOK());
  ASSERT_EQ(app_->AuthStatus().first, "auth_required");

  // SignOut still deletes the leftover token and keeps the saved address.
  ASSERT_TRUE(app_->SignOut(ctx_));
  EXPECT_EQ(app_->AuthStatus(), SignInState("logged_out", ""));
  EXPECT_EQ(StoredRefreshToken(), std::nullopt);
  EXPECT_EQ(app_->ServerURL(), unreachable);
}

}  // namespace
}  // namespace tarvel::app
