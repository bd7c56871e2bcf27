/*
 * Drives the /_dev/ admin API over HTTP against a dev server started by DevServerTest and checks
 * the effects through both the admin endpoints and the public sync API. Helpers from test_support,
 * such as SignedInDevice, CreateMapping, Upload and Payload, set up a signed-in device with a
 * mapping before the admin changes are made. Faults, settings, mappings, folders, device
 * revocation and token expiry are each changed server-side and then observed from the device's
 * side. One test restarts the server to check which state persists, and one checks that only
 * loopback bind addresses and Host headers are served.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/test_support.h"

namespace tarvel::devserver {
namespace {

using nlohmann::json;
using testing::DevServerTest;
using ::testing::HasSubstr;
using testing::kDevice;

// Folder id used as the mapping target for uploads; the API tests use the same id as a folder that
// accepts documents.
constexpr int64_t kInvoices = 3;

class AdminTest : public DevServerTest {
 protected:
  // Admin POST helper; the default body is {}, which the admin handlers treat like an empty body.
  httplib::Result AdminPost(const std::string& path, const json& body = json::object()) {
    return client_->Post(path, body.dump(), "application/json");
  }
  // Parses a fresh /_dev/state snapshot, which includes the fault list.
  json AdminState() { return Json(client_->Get("/_dev/state")); }
};

TEST_F(AdminTest, StateReportsDocumentsCountersAndRequests) {
  std::string token = SignedInDevice();
  int64_t mapping = CreateMapping(token, kInvoices);
  // This single 5-byte upload under key-9 is what the assertions below count: one document of size
  // 5, one attempt and one stored upload.
  ASSERT_EQ(Upload(token, "key-9", Payload(mapping, "x/y.txt", "hello"), "y.txt", "hello")->status,
            201);

  json s = AdminState();
  ASSERT_EQ(s["documents"].size(), 1u);
  EXPECT_EQ(s["documents"][0]["name"], "y.txt");
  EXPECT_EQ(s["documents"][0]["directory_id"], kInvoices);
  EXPECT_EQ(s["documents"][0]["size"], 5);
  EXPECT_EQ(s["documents"][0]["sha256"], Sha256Hex("hello"));
  EXPECT_EQ(s["documents"][0]["idempotency_key"], "key-9");
  EXPECT_EQ(s["devices"][0]["id"], kDevice);
  EXPECT_EQ(s["mappings"][0]["id"], mapping);
  // Request counters are keyed by "METHOD path".
  EXPECT_EQ(s["counters"]["requests"]["POST /api/v1/sync/uploads"], 1);
  EXPECT_EQ(s["counters"]["upload_attempts"]["key-9"], 1);
  EXPECT_EQ(s["counters"]["uploads_stored"], 1);
  EXPECT_EQ(s["active_grants"], 1);

  json log = Json(client_->Get("/_dev/requests"));
  // The test expects the newest log entry to be the upload, with device, idempotency key and
  // authorization recorded.
  const json& last = log.back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["path"], "/api/v1/sync/uploads");
  EXPECT_EQ(last["status"], 201);
  EXPECT_EQ(last["device_id"], kDevice);
  EXPECT_EQ(last["idempotency_key"], "key-9");
  EXPECT_EQ(last["authorized"], true);

  // After the reset the per-route request counters are empty.
  EXPECT_EQ(client_->Post("/_dev/counters/reset", "", "application/json")->status, 204);
  EXPECT_TRUE(AdminState()["counters"]["requests"].empty());

  // file_id is dumped as a JSON number, giving the digits the /_dev/files/(\d+) route needs; the
  // streamed body is the uploaded bytes.
  auto file = client_->Get("/_dev/files/" + s["documents"][0]["file_id"].dump() + "/content");
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "hello");
}

TEST_F(AdminTest, FaultsAreManagedOverHttp) {
  // A rule with count 1 fires once: the next /api/v1/me call gets 429 ERR_RATE_LIMITED, and the
  // listing then shows fired 1 and remaining 0.
  auto added = AdminPost(
      "/_dev/faults",
      {{"path_prefix", "/api/v1/me"}, {"status", 429}, {"code", "ERR_RATE_LIMITED"}, {"count", 1}});
  ASSERT_EQ(added->status, 201);
  int64_t id = Json(added)["id"];
  std::string token = SignedInDevice();
  auto hit = client_->Get("/api/v1/me", Auth(token));
  EXPECT_EQ(hit->status, 429);
  EXPECT_EQ(Json(hit)["code"], "ERR_RATE_LIMITED");

  json listed = Json(client_->Get("/_dev/faults"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["fired"], 1);
  EXPECT_EQ(listed[0]["remaining"], 0);
  // Deleting the same id twice gives 204 then 404.
  EXPECT_EQ(client_->Delete("/_dev/faults/" + std::to_string(id))->status, 204);
  EXPECT_EQ(client_->Delete("/_dev/faults/" + std::to_string(id))->status, 404);

  // Each body is invalid in a different way and must be refused with 400; since the only rule was
  // deleted above, the fault list must end empty.
  for (json bad : {json{{"action", "explode"}}, json{{"status", 42}}, json{{"probability", 2}},
                   json{{"action", "delay"}, {"phase", "after"}}}) {
    auto res = AdminPost("/_dev/faults", bad);
    EXPECT_EQ(res->status, 400) << bad.dump();
    EXPECT_EQ(Json(res)["code"], "ERR_INVALID_INPUT");
  }
  EXPECT_TRUE(server_->Faults().empty());
}

TEST_F(AdminTest, SettingsChangeTheServerWhileItRuns) {
  // Several settings in one request: page size 2 makes the folder listing return two items with
  // has_more true, and lifetime 7 shows up as expires_in 7 on tokens minted afterwards.
  auto res = AdminPost("/_dev/settings", {{"authorize_mode", "approve"},
                                          {"access_token_lifetime_s", 7},
                                          {"folder_page_size", 2},
                                          {"blocked_extensions", {".exe"}}});
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Json(res)["authorize_mode"], "approve");
  Settings s = server_->GetSettings();
  EXPECT_EQ(s.authorize_mode, AuthorizeMode::kApprove);
  EXPECT_EQ(s.access_token_lifetime, std::chrono::seconds(7));
  EXPECT_EQ(Json(AdminPost("/_dev/tokens", {{"device_id", kDevice}}))["expires_in"], 7);
  std::string token = SignedInDevice();
  json page = Json(client_->Get("/api/v1/sync/folders", Auth(token)));
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["has_more"], true);

  // Both rejected requests leave the stored settings untouched, so folder_page_size is still 2.
  EXPECT_EQ(AdminPost("/_dev/settings", {{"authorize_mode", "sometimes"}})->status, 400);
  EXPECT_EQ(AdminPost("/_dev/settings", {{"folder_page_size", 0}})->status, 400);
  EXPECT_EQ(server_->GetSettings().folder_page_size, 2);
}

TEST_F(AdminTest, ServerSideChangesReachTheDevice) {
  std::string token = SignedInDevice();
  // Two mappings so one can be disabled and the other deleted; the device then lists only the
  // disabled one, and disabling the deleted one is 404.
  int64_t a = CreateMapping(token, kInvoices);
  int64_t b = CreateMapping(token, kInvoices);
  std::string ma = std::to_string(a), mb = std::to_string(b);
  EXPECT_EQ(AdminPost("/_dev/mappings/" + ma + "/disable")->status, 200);
  EXPECT_EQ(client_->Delete("/_dev/mappings/" + mb)->status, 204);
  json list = Json(client_->Get("/api/v1/sync/mappings", Auth(token)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], a);
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(AdminPost("/_dev/mappings/" + mb + "/disable")->status, 404);

  // A folder added under parent 2 appears in the device's listing of that parent; after deleting
  // it, the parent lists 2 items again.
  auto folder = AdminPost("/_dev/folders", {{"name", "Inbox"}, {"parent_id", 2}});
  ASSERT_EQ(folder->status, 201);
  int64_t inbox = Json(folder)["id"];
  json children = Json(client_->Get("/api/v1/sync/folders?parent_id=2", Auth(token)));
  EXPECT_EQ(children["items"][0]["name"], "Inbox");
  EXPECT_EQ(client_->Delete("/_dev/folders/" + std::to_string(inbox))->status, 204);
  EXPECT_EQ(Json(client_->Get("/api/v1/sync/folders?parent_id=2", Auth(token)))["items"].size(),
            2u);

  // Revoking the device makes its next API call fail with ERR_DEVICE_REVOKED; an unknown device id
  // is 404.
  EXPECT_EQ(AdminPost(std::string("/_dev/devices/") + kDevice + "/revoke")->status, 204);
  EXPECT_EQ(Json(client_->Get("/api/v1/sync/mappings", Auth(token)))["code"], "ERR_DEVICE_REVOKED");
  EXPECT_EQ(AdminPost("/_dev/devices/UNKNOWN/revoke")->status, 404);
}

TEST_F(AdminTest, TokensCanBeExpiredOrRevokedServerSide) {
  // Tokens minted for kDevice through the admin route, without any sign-in flow.
  json tokens = Json(AdminPost("/_dev/tokens", {{"device_id", kDevice}}));
  std::string access = tokens["access_token"];
  httplib::Params refresh = {{"grant_type", "refresh_token"},
                             {"client_id", "tarvel-sync-agent"},
                             {"refresh_token", tokens["refresh_token"]}};
  EXPECT_EQ(client_->Get("/api/v1/me", Auth(access))->status, 200);
  // Expiring access tokens leaves the refresh token usable, as the 200 from /oauth/token below
  // shows.
  EXPECT_EQ(AdminPost("/_dev/tokens/expire-access")->status, 204);
  EXPECT_EQ(Json(client_->Get("/api/v1/me", Auth(access)))["code"], "ERR_UNAUTHORIZED");
  auto refreshed = client_->Post("/oauth/token", refresh);
  ASSERT_EQ(refreshed->status, 200);

  EXPECT_EQ(AdminPost("/_dev/tokens/revoke-all")->status, 204);
  // Params is a multimap, so the old refresh_token is erased before the rotated one from the
  // refresh response is added; after revoke-all even that one is refused with invalid_grant and no
  // grants remain.
  refresh.erase("refresh_token");
  refresh.emplace("refresh_token", Json(refreshed)["refresh_token"]);
  EXPECT_EQ(Json(client_->Post("/oauth/token", refresh))["error"], "invalid_grant");
  EXPECT_EQ(AdminState()["active_grants"], 0);
}

TEST_F(AdminTest, StateSurvivesARestart) {
  // Minted before the restart so its refresh token can be tried after it.
  TokenSet tokens = server_->MintTokens(kDevice);
  std::string token = SignedInDevice();
  int64_t mapping = CreateMapping(token, kInvoices);
  auto first = Upload(token, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc");
  ASSERT_EQ(first->status, 201);
  Config config = MakeConfig();
  StartServer(config);  // stops the old server, which writes the state file

  Snapshot s = server_->State();
  ASSERT_EQ(s.devices.size(), 1u);
  ASSERT_EQ(s.mappings.size(), 1u);
  ASSERT_EQ(s.documents.size(), 1u);
  EXPECT_EQ(s.documents[0].sha256, Sha256Hex("abc"));
  // Access tokens are not kept; refresh tokens are.
  EXPECT_EQ(client_->Get("/api/v1/me", Auth(token))->status, 401);
  auto refreshed =
      client_->Post("/oauth/token", httplib::Params{{"grant_type", "refresh_token"},
                                                    {"client_id", "tarvel-sync-agent"},
                                                    {"refresh_token", tokens.refresh_token}});
  ASSERT_EQ(refreshed->status, 200);
  std::string fresh = Json(refreshed)["access_token"];
  // Replaying key k1 after the restart returns the original 201 body, so idempotency records
  // persist; a new key then gets a larger document id, so id allocation carries on past the
  // restart.
  auto replay = Upload(fresh, "k1", Payload(mapping, "a.txt", "abc"), "a.txt", "abc");
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->body, first->body);
  auto next = Upload(fresh, "k2", Payload(mapping, "b.txt", "b"), "b.txt", "b");
  ASSERT_EQ(next->status, 201);
  EXPECT_GT(Json(next)["document_id"], Json(first)["document_id"]);
}

TEST_F(AdminTest, OnlyLoopbackAddressesAndHostsAreServed) {
  // Server::Start must refuse each non-loopback address or host name with an error mentioning
  // "loopback only".
  for (std::string host : {"0.0.0.0", "192.168.1.10", "::", "example.com"}) {
    Config c = MakeConfig();
    c.host = host;
    auto started = Server::Start(c);
    ASSERT_FALSE(started.has_value()) << host;
    EXPECT_THAT(started.error().Message(), HasSubstr("loopback only")) << host;
  }
  // On the running server, a Host header naming another host is answered 421, while localhost with
  // any port is served.
  auto res = client_->Get("/_dev/state", {{"Host", "attacker.example:80"}});
  EXPECT_EQ(res->status, 421);
  auto ok = client_->Get("/_dev/state", {{"Host", "localhost:1"}});
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace tarvel::devserver
