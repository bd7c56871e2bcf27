/*
 * Tests Bootstrap against what an earlier run left in the database and the secret store. A table
 * runs every combination of saved server, endpoints and refresh token and checks the state,
 * detail, connection, warnings, stored endpoints and whether the engine runs. Further tests check
 * that a restore refreshes once, that the device id is made once and replaces an empty one, that a
 * locked database is waited for, and that Bootstrap fails only for the database, the device id or
 * an unreadable saved server.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/test_fixture.h"
#include "base/ulid.h"
#include "testutil/loopback_server.h"

namespace tarvel::app {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;
using testing::kSeededDeviceID;

class BootstrapTest : public AppTest {};

// Where the saved server address points.
enum class SavedServer { kNone, kLive, kRefusing, kSilent };
// kForAnotherServer holds valid endpoints for the live server, which must not be used for a
// different saved address.
enum class SavedEndpoints { kNone, kForThatServer, kForAnotherServer, kUndecodable };
// kLiveGrant is a refresh token the test server issued; kNeverIssued is one it has never seen, so
// the server rejects it.
enum class SavedToken { kNone, kLiveGrant, kNeverIssued };

TEST_F(BootstrapTest, EveryStartUpStateOfTheSignIn) {
  // What an earlier run left behind.
  struct Saved {
    SavedServer server;
    SavedEndpoints endpoints;
    SavedToken token;
    // Makes /oauth/token answer 500, a server failure rather than a refused sign-in.
    bool token_endpoint_fails = false;
  };
  struct Outcome {
    std::string state;
    std::string detail;  // "$S" stands for the saved address
    bool connected;
    std::vector<std::string> warnings;
  };
  struct Case {
    std::string name;
    Saved saved;
    Outcome want;
  };
  const std::string kNotReached = "could not reach the server at startup";
  const std::string kExpired = "the saved session has expired";
  const std::string kRestoreDeferred = "bootstrap: session restore deferred";
  const std::string kDiscarded = "bootstrap: discarding saved endpoints";
  const std::string kDiscoveryFailed = "bootstrap: discovery failed";
  const std::string kRejected = "bootstrap: session rejected";
  // Example: in "no refresh token", the restore fails with kErrLoginRequired, so the state is
  // "auth_required" with kExpired, no connection and one kRejected warning. In "unreachable,
  // usable saved endpoints", discovery fails and the saved endpoints are used; the restore then
  // fails without a refusal, so the connection is installed with kNotReached.
  const std::vector<Case> cases = {
      {"nothing saved",
       {SavedServer::kNone, SavedEndpoints::kNone, SavedToken::kNone},
       {"logged_out", "", false, {}}},
      {"session restored",
       {SavedServer::kLive, SavedEndpoints::kNone, SavedToken::kLiveGrant},
       {"logged_in", "", true, {}}},
      {"no refresh token",
       {SavedServer::kLive, SavedEndpoints::kNone, SavedToken::kNone},
       {"auth_required", kExpired, false, {kRejected}}},
      {"refresh token rejected",
       {SavedServer::kLive, SavedEndpoints::kNone, SavedToken::kNeverIssued},
       {"auth_required", kExpired, false, {kRejected}}},
      {"token endpoint fails",
       {SavedServer::kLive, SavedEndpoints::kNone, SavedToken::kLiveGrant, true},
       {"logged_in", kNotReached, true, {kRestoreDeferred}}},
      {"unreachable, usable saved endpoints",
       {SavedServer::kRefusing, SavedEndpoints::kForThatServer, SavedToken::kNeverIssued},
       {"logged_in", kNotReached, true, {kDiscoveryFailed, kRestoreDeferred}}},
      {"unreachable, usable saved endpoints, no refresh token",
       {SavedServer::kRefusing, SavedEndpoints::kForThatServer, SavedToken::kNone},
       {"auth_required", kExpired, false, {kDiscoveryFailed, kRejected}}},
      {"unreachable, no saved endpoints",
       {SavedServer::kRefusing, SavedEndpoints::kNone, SavedToken::kNeverIssued},
       {"auth_required", "cannot reach $S", false, {kDiscoveryFailed}}},
      {"unreachable, saved endpoints of another server",
       {SavedServer::kRefusing, SavedEndpoints::kForAnotherServer, SavedToken::kNeverIssued},
       {"auth_required", "cannot reach $S", false, {kDiscoveryFailed, kDiscarded}}},
      {"unreachable, undecodable saved endpoints",
       {SavedServer::kRefusing, SavedEndpoints::kUndecodable, SavedToken::kNeverIssued},
       {"auth_required", "cannot reach $S", false, {kDiscoveryFailed}}},
      {"silent until the deadline, usable saved endpoints",
       {SavedServer::kSilent, SavedEndpoints::kForThatServer, SavedToken::kNeverIssued},
       {"logged_in", kNotReached, true, {kDiscoveryFailed, kRestoreDeferred}}},
  };

  // One silent server serves every case that needs it.
  testutil::SilentServer silent;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    NewRun(i);

    std::string address;
    switch (c.saved.server) {
      case SavedServer::kNone:
        break;
      case SavedServer::kLive:
        address = server_->BaseURL();
        break;
      case SavedServer::kRefusing:
        address = testutil::RefusingUrl();
        break;
      case SavedServer::kSilent:
        address = silent.Url();
        break;
    }
    // Every case seeds the same device id, so the DeviceID check holds without a new id being
    // made.
    Seed("device_id", kSeededDeviceID);
    if (!address.empty()) Seed("server_url", address);
    std::optional<std::string> endpoints;
    switch (c.saved.endpoints) {
      case SavedEndpoints::kNone:
        break;
      case SavedEndpoints::kForThatServer:
        endpoints = EndpointsJSON(address);
        break;
      case SavedEndpoints::kForAnotherServer:
        endpoints = EndpointsJSON(server_->BaseURL());
        break;
      case SavedEndpoints::kUndecodable:
        // Truncated JSON, so the saved endpoints cannot be decoded at all; unlike
        // kForAnotherServer, no discard warning is expected.
        endpoints = "{\"Issuer\":";
        break;
    }
    if (endpoints) Seed("oauth_endpoints", *endpoints);
    if (c.saved.token == SavedToken::kLiveGrant) {
      ASSERT_TRUE(store_->Set(secrets::kRefreshTokenKey, Grant(kSeededDeviceID).RefreshToken));
    } else if (c.saved.token == SavedToken::kNeverIssued) {
      ASSERT_TRUE(store_->Set(secrets::kRefreshTokenKey, "rt-never-issued"));
    }
    if (c.saved.token_endpoint_fails) {
      server_->AddFault({.path_prefix = "/oauth/token", .status = 500, .code = "ERR_INTERNAL"});
    }

    // The silent case gets a 300 ms deadline so it ends quickly; the others use the real start-up
    // timeout.
    auto booted = Boot(c.saved.server == SavedServer::kSilent ? 300ms : kStartupTimeout);
    ASSERT_TRUE(booted) << booted.error().Message();
    app_ = *booted;

    std::string detail = c.want.detail;
    // For example, "cannot reach $S" becomes "cannot reach " followed by the refusing address.
    if (auto at = detail.find("$S"); at != std::string::npos) detail.replace(at, 2, address);
    EXPECT_EQ(app_->AuthStatus(), std::pair(c.want.state, detail));
    EXPECT_EQ(app_->ServerURL(), address);
    EXPECT_EQ(app_->DeviceID(), kSeededDeviceID);
    EXPECT_EQ(app_->API() != nullptr, c.want.connected);
    EXPECT_EQ(app_->Session() != nullptr, c.want.connected);
    EXPECT_EQ(Warnings(), c.want.warnings);
    // A discovery that succeeded replaces the saved endpoints; otherwise
    // they stay as they were, even when they were not used.
    EXPECT_EQ(Stored("oauth_endpoints"),
              c.saved.server == SavedServer::kLive ? EndpointsJSON(server_->BaseURL()) : endpoints);

    // A connected App's engine runs the mapping; an unconnected one's StartEngine still succeeds
    // but runs nothing.
    int64_t mapping_id = AddLocalMapping(41);
    ASSERT_TRUE(app_->StartEngine());
    EXPECT_EQ(EngineRuns(mapping_id), c.want.connected);
  }
}

// One refresh happens during the restore, and the access token it returns must serve the first API
// call.
TEST_F(BootstrapTest, RestoringASessionRefreshesItOnceAndTheAPIUsesIt) {
  Seed("device_id", kSeededDeviceID);
  Seed("server_url", server_->BaseURL());
  std::string saved_token = Grant(kSeededDeviceID).RefreshToken;
  ASSERT_TRUE(store_->Set(secrets::kRefreshTokenKey, saved_token));
  ASSERT_NO_FATAL_FAILURE(BootOK());

  EXPECT_EQ(server_->State().counters.token_requests["refresh_token"], 1);
  std::optional<std::string> rotated = StoredRefreshToken();
  ASSERT_TRUE(rotated);
  // The server rotates refresh tokens, so the stored one must be the new token, not the seeded
  // one.
  EXPECT_NE(*rotated, saved_token);
  auto me = app_->API()->GetMe(ctx_);
  ASSERT_TRUE(me) << me.error().Message();
  // The access token from the restore served the call: no second refresh.
  EXPECT_EQ(server_->State().counters.token_requests["refresh_token"], 1);
}

TEST_F(BootstrapTest, DeviceIDIsMadeOnceAndReadBackOnEveryStart) {
  ASSERT_NO_FATAL_FAILURE(BootOK());
  std::string first = app_->DeviceID();
  EXPECT_TRUE(base::IsUlid(first)) << first;
  // A ULID of the time it was made: its first ten characters are the time.
  EXPECT_EQ(first.substr(0, 10), base::UlidGenerator().Next(clock_.Now()).substr(0, 10));
  EXPECT_EQ(Stored("device_id"), first);

  app_.reset();
  // A day later the stored id is read back instead of being made from the new time.
  clock_.Advance(24h);
  ASSERT_NO_FATAL_FAILURE(BootOK());
  EXPECT_EQ(app_->DeviceID(), first);
  EXPECT_EQ(Stored("device_id"), first);
}

TEST_F(BootstrapTest, AnEmptySavedDeviceIDIsReplaced) {
  // An empty stored value counts as no device id.
  Seed("device_id", "");
  ASSERT_NO_FATAL_FAILURE(BootOK());
  EXPECT_TRUE(base::IsUlid(app_->DeviceID())) << app_->DeviceID();
  EXPECT_EQ(Stored("device_id"), app_->DeviceID());
}

TEST_F(BootstrapTest, ADatabaseAnotherProgramHoldsIsWaitedFor) {
  Seed("device_id", kSeededDeviceID);
  // Another program holds the file so that not even a read gets through.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DBPath(data_dir_).c_str(), &other), SQLITE_OK);
  // Exclusive locking mode plus an open write transaction keeps even readers out until COMMIT.
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "UPDATE app_state SET updated_at = updated_at",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Lets go once the start waits for it, then moves the clock on while the
  // start waits.
  std::atomic<bool> done{false};
  // When Bootstrap's retry is waiting on a timer, this thread releases the lock and moves the
  // clock 1 s, which ends the wait.
  std::thread driver([&] {
    while (!done.load()) {
      if (clock_.PendingTimers() > 0) {
        if (other != nullptr) {
          sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
          sqlite3_close(other);
          other = nullptr;
        }
        clock_.Advance(1s);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const base::TimePoint started = clock_.Now();
  auto booted = Boot();
  done.store(true);
  driver.join();
  if (other != nullptr) sqlite3_close(other);
  ASSERT_TRUE(booted) << booted.error().Message();
  EXPECT_EQ((*booted)->DeviceID(), kSeededDeviceID);
  // Exactly 1 s elapsed, so the second attempt succeeded and only one warning was logged.
  EXPECT_EQ(clock_.Now() - started, 1s);  // the first retry got through
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "bootstrap: local database is locked by another program; retrying"});
}

// app_state turned into a view over a copy of itself whose value column
// fails for one key, as a damaged database would.
std::string UnreadableKeySQL(const std::string& key) {
  // json('damaged') is invalid JSON, so any read of that one key fails with "malformed JSON" while
  // other keys still read normally.
  return "ALTER TABLE app_state RENAME TO app_state_rows;"
         "CREATE VIEW app_state AS SELECT key, CASE WHEN key = '" +
         key + "' THEN json('damaged') ELSE value END AS value, updated_at FROM app_state_rows;";
}

TEST_F(BootstrapTest, FailsOnlyForTheDatabaseTheDeviceIDOrAnUnreadableSavedServer) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"database path is a folder",
       [this] { std::filesystem::create_directories(DBPath(data_dir_)); }, "open database "},
      {"device id unreadable",
       [this] {
         Seed("device_id", kSeededDeviceID);
         ExecSQL(UnreadableKeySQL("device_id"));
       },
       "read device id: malformed JSON"},
      {"saved server unreadable",
       [this] {
         Seed("device_id", kSeededDeviceID);
         Seed("server_url", server_->BaseURL());
         ExecSQL(UnreadableKeySQL("server_url"));
       },
       "read saved server: malformed JSON"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NewRun(i);
    cases[i].damage();
    auto booted = Boot();
    ASSERT_FALSE(booted);
    EXPECT_TRUE(booted.error().Message().starts_with(cases[i].error_prefix))
        << booted.error().Message();
    // Each failure is expected before restoreSignIn, so the test server sees no request.
    EXPECT_TRUE(server_->State().counters.requests.empty());  // stopped before the network
  }
}

}  // namespace
}  // namespace tarvel::app
