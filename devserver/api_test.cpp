/*
 * Exercises the /api/v1 routes over HTTP against the DevServerTest server. It covers the token and
 * device checks on every route, device registration and identity, revocation, paged folder
 * listings, and per-device mapping create, list, patch and delete with input validation. Tokens
 * come from the server's MintTokens or from SignedInDevice, and the Auth helper builds the request
 * headers. Most tests are tables of cases whose expected status and error code are checked, with
 * the request named in the failure message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/test_support.h"

namespace tarvel::devserver {
namespace {

using nlohmann::json;
using testing::DevServerTest;
using testing::kDevice;

// A second device id, distinct from kDevice, for mismatch and per-device checks.
constexpr char kOtherDevice[] = "01HZX5R7N3Q4W8Y2B6C9D0E1ZZ";
constexpr int64_t kInvoices = 3;  // accepts documents
constexpr int64_t kProjects = 8;  // 30 subfolders

class ApiTest : public DevServerTest {
 protected:
  // Sends one request by method name; any name other than GET, POST or PATCH is sent as DELETE,
  // and POST and PATCH send the body as application/json.
  httplib::Result Call(const std::string& method, const std::string& path,
                       const httplib::Headers& headers, const std::string& body = "") {
    if (method == "GET") return client_->Get(path, headers);
    if (method == "POST") return client_->Post(path, headers, body, "application/json");
    if (method == "PATCH") return client_->Patch(path, headers, body, "application/json");
    return client_->Delete(path, headers);
  }
};

TEST_F(ApiTest, EveryRouteChecksTheTokenAndTheDevice) {
  std::string token = SignedInDevice();
  // Minted for the empty device id, so no registered device stands behind it; used for the checks
  // at the end.
  std::string unbound = server_->MintTokens("").access_token;
  // Every route is tried with every case below, 8 routes by 4 cases giving 32 requests, including
  // the uploads route registered elsewhere.
  struct Route {
    std::string method, path, body;
  } routes[] = {
      {"GET", "/api/v1/me", ""},
      {"GET", "/api/v1/sync/devices/me", ""},
      {"GET", "/api/v1/sync/folders", ""},
      {"GET", "/api/v1/sync/mappings", ""},
      {"POST", "/api/v1/sync/mappings", R"({"directory_id":3,"name":"x"})"},
      {"PATCH", "/api/v1/sync/mappings/1", R"({"enabled":false})"},
      {"DELETE", "/api/v1/sync/mappings/1", ""},
      {"POST", "/api/v1/sync/uploads", ""},
  };
  // The cases fix the order of checks: the token is checked before the device header, so a missing
  // token is 401 even with a device header, a valid token without X-Device-ID is 400, and one sent
  // with another device's id is 403.
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
    std::string code;
  } cases[] = {
      {"no token", {{"X-Device-ID", kDevice}}, 401, "ERR_UNAUTHORIZED"},
      {"unknown token", Auth("not-a-token"), 401, "ERR_UNAUTHORIZED"},
      {"no device header", {{"Authorization", "Bearer " + token}}, 400, "ERR_INVALID_INPUT"},
      {"token of another device", Auth(token, kOtherDevice), 403, "ERR_DEVICE_MISMATCH"},
  };
  for (const Route& r : routes) {
    for (const Case& c : cases) {
      auto res = Call(r.method, r.path, c.headers, r.body);
      // ASSERT stops the test if the request failed at transport level, before Json(res) reads the
      // response.
      ASSERT_TRUE(res) << r.path;
      EXPECT_EQ(res->status, c.status) << r.method << " " << r.path << ": " << c.name;
      EXPECT_EQ(Json(res)["code"], c.code) << r.method << " " << r.path << ": " << c.name;
    }
  }
  // A device that never registered may read identity and folders only.
  auto unregistered = Call("GET", "/api/v1/sync/mappings", Auth(unbound, kOtherDevice));
  EXPECT_EQ(unregistered->status, 403);
  EXPECT_EQ(Json(unregistered)["code"], "ERR_DEVICE_NOT_REGISTERED");
  EXPECT_EQ(Call("GET", "/api/v1/me", Auth(unbound, kOtherDevice))->status, 200);
}

TEST_F(ApiTest, RegistrationIsIdempotentAndIdentityIsTheDevUser) {
  std::string token = server_->MintTokens(kDevice).access_token;
  json body = {
      {"device_id", kDevice}, {"name", "host-a"}, {"platform", "linux"}, {"app_version", "0.1.2"}};
  // A first registration is 201 and returns the dev user's id, 1, with no revoked_at.
  auto first = Call("POST", "/api/v1/sync/devices", Auth(token), body.dump());
  ASSERT_EQ(first->status, 201);
  json d = Json(first);
  EXPECT_EQ(d["id"], kDevice);
  EXPECT_EQ(d["user_id"], 1);
  EXPECT_EQ(d["platform"], "linux");
  EXPECT_TRUE(d["revoked_at"].is_null());

  // Registering again with a new name updates the same device: 200, the new name on devices/me,
  // and still one device in state.
  body["name"] = "host-b";
  auto again = Call("POST", "/api/v1/sync/devices", Auth(token), body.dump());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Json(Call("GET", "/api/v1/sync/devices/me", Auth(token)))["name"], "host-b");
  EXPECT_EQ(server_->State().devices.size(), 1u);

  // A device_id in the body that differs from the device the request is made for is 400
  // ERR_INVALID_INPUT.
  body["device_id"] = kOtherDevice;
  auto mismatch = Call("POST", "/api/v1/sync/devices", Auth(token), body.dump());
  EXPECT_EQ(mismatch->status, 400);
  EXPECT_EQ(Json(mismatch)["code"], "ERR_INVALID_INPUT");

  json me = Json(Call("GET", "/api/v1/me", Auth(token)));
  EXPECT_EQ(me["user"]["full_name"], "Dev User");
  EXPECT_EQ(me["user"]["email"], "dev@tarvel.test");
}

TEST_F(ApiTest, ARevokedDeviceIsRefusedUntilANewSignIn) {
  std::string token = SignedInDevice();
  int64_t mapping = CreateMapping(token, kInvoices);
  // Revoked directly through the server object, not the admin route.
  ASSERT_TRUE(server_->RevokeDevice(kDevice));
  // Even the routes that accept unregistered devices refuse a revoked one with 403
  // ERR_DEVICE_REVOKED.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/sync/mappings"},
                                                        {"GET", "/api/v1/sync/devices/me"},
                                                        {"GET", "/api/v1/me"},
                                                        {"GET", "/api/v1/sync/folders"}}) {
    auto res = Call(method, path, Auth(token));
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(Json(res)["code"], "ERR_DEVICE_REVOKED") << path;
  }
  auto upload = Upload(token, "k", Payload(mapping, "a.txt", "a"), "a.txt", "a");
  EXPECT_EQ(upload->status, 403);
  EXPECT_EQ(Json(upload)["code"], "ERR_DEVICE_REVOKED");
  // The snapshot records a revoked_at time.
  ASSERT_FALSE(server_->State().devices[0].revoked_at == std::nullopt);

  json body = {
      {"device_id", kDevice}, {"name", "h"}, {"platform", "linux"}, {"app_version", "0.1.2"}};
  // Registering again with the old sign-in does not undo the revocation...
  auto old = Call("POST", "/api/v1/sync/devices", Auth(token), body.dump());
  EXPECT_EQ(old->status, 403);
  EXPECT_EQ(Json(old)["code"], "ERR_DEVICE_REVOKED");
  // ...a new sign-in does.
  std::string fresh = server_->MintTokens(kDevice).access_token;
  EXPECT_EQ(Call("POST", "/api/v1/sync/devices", Auth(fresh), body.dump())->status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/sync/mappings", Auth(fresh))->status, 200);
}

TEST_F(ApiTest, FoldersArePagedPerParent) {
  std::string token = SignedInDevice();
  // Without parent_id the top level is listed: five folders in the order shown, the first without
  // a parent and not accepting documents.
  json top = Json(Call("GET", "/api/v1/sync/folders", Auth(token)));
  EXPECT_EQ(top["has_more"], false);
  std::vector<std::string> names;
  for (const json& f : top["items"]) names.push_back(f["name"]);
  EXPECT_THAT(
      names, ::testing::ElementsAre("Archive", "Finance", "Human Resources", "Projects", "Shared"));
  EXPECT_TRUE(top["items"][0]["parent_id"].is_null());
  EXPECT_EQ(top["items"][0]["accepts_documents"], false);

  // Projects has 30 children and the counts show a page size of 25: page 1 holds 25 with has_more
  // true, and page 2 holds the remaining 30 - 25 = 5, ending at "Project 30", with has_more false.
  std::string base = "/api/v1/sync/folders?parent_id=" + std::to_string(kProjects);
  json page1 = Json(Call("GET", base, Auth(token)));
  json page2 = Json(Call("GET", base + "&page=2", Auth(token)));
  EXPECT_EQ(page1["items"].size(), 25u);
  EXPECT_EQ(page1["has_more"], true);
  EXPECT_EQ(page2["items"].size(), 5u);
  EXPECT_EQ(page2["has_more"], false);
  EXPECT_EQ(page1["items"][0]["name"], "Project 01");
  EXPECT_EQ(page2["items"][4]["name"], "Project 30");
  EXPECT_EQ(page2["items"][4]["parent_id"], kProjects);

  // An unknown parent is 404 ERR_DIRECTORY_NOT_FOUND; a non-numeric parent or a page below 1 is
  // 400.
  struct Case {
    std::string query;
    int status;
    std::string code;
  } cases[] = {
      {"?parent_id=999", 404, "ERR_DIRECTORY_NOT_FOUND"},
      {"?parent_id=abc", 400, "ERR_INVALID_INPUT"},
      {"?page=0", 400, "ERR_INVALID_INPUT"},
      {"?page=-1", 400, "ERR_INVALID_INPUT"},
  };
  for (const Case& c : cases) {
    auto res = Call("GET", "/api/v1/sync/folders" + c.query, Auth(token));
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(Json(res)["code"], c.code) << c.query;
  }
}

TEST_F(ApiTest, MappingsAreCreatedListedPatchedAndDeletedPerDevice) {
  std::string token = SignedInDevice();
  // A second signed-in device, to check that mappings are scoped per device.
  std::string other = SignedInDevice(kOtherDevice);
  auto created =
      Call("POST", "/api/v1/sync/mappings", Auth(token), R"({"directory_id":3,"name":"Invoices"})");
  ASSERT_EQ(created->status, 201);
  json m = Json(created);
  EXPECT_EQ(m["device_id"], kDevice);
  EXPECT_EQ(m["directory_id"], kInvoices);
  EXPECT_EQ(m["name"], "Invoices");
  EXPECT_EQ(m["enabled"], true);
  std::string path = "/api/v1/sync/mappings/" + std::to_string(m["id"].get<int64_t>());

  EXPECT_EQ(Json(Call("GET", "/api/v1/sync/mappings", Auth(token))).size(), 1u);
  // The other device sees none of the first device's mappings.
  EXPECT_EQ(Json(Call("GET", "/api/v1/sync/mappings", Auth(other, kOtherDevice))).size(), 0u);

  auto patched = Call("PATCH", path, Auth(token), R"({"enabled":false})");
  ASSERT_EQ(patched->status, 200);
  EXPECT_EQ(Json(Call("GET", "/api/v1/sync/mappings", Auth(token)))[0]["enabled"], false);

  // Another device deleting this mapping gets 404 ERR_ITEM_NOT_FOUND as if it did not exist; the
  // owner's delete is 204 and a second one is 404.
  auto foreign = Call("DELETE", path, Auth(other, kOtherDevice));
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(Json(foreign)["code"], "ERR_ITEM_NOT_FOUND");
  EXPECT_EQ(Call("DELETE", path, Auth(token))->status, 204);
  auto gone = Call("DELETE", path, Auth(token));
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(Json(gone)["code"], "ERR_ITEM_NOT_FOUND");
  EXPECT_EQ(Json(Call("GET", "/api/v1/sync/mappings", Auth(token))).size(), 0u);
}

TEST_F(ApiTest, MappingRequestsAreValidated) {
  std::string token = SignedInDevice();
  // Covered: a folder refusing documents gives 422, an unknown folder 404, wrong JSON types, an
  // empty name or a non-JSON body 400, an unknown mapping 404, and a route that does not exist 404
  // ERR_NOT_FOUND.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      // Folder 1, Archive, refuses documents.
      {"POST", "/api/v1/sync/mappings", R"({"directory_id":1,"name":"x"})", 422,
       "ERR_INVALID_INPUT"},
      {"POST", "/api/v1/sync/mappings", R"({"directory_id":999,"name":"x"})", 404,
       "ERR_DIRECTORY_NOT_FOUND"},
      {"POST", "/api/v1/sync/mappings", R"({"directory_id":"3","name":"x"})", 400,
       "ERR_INVALID_INPUT"},
      {"POST", "/api/v1/sync/mappings", R"({"directory_id":3,"name":""})", 400,
       "ERR_INVALID_INPUT"},
      {"POST", "/api/v1/sync/mappings", "not json", 400, "ERR_INVALID_INPUT"},
      {"PATCH", "/api/v1/sync/mappings/1", R"({"enabled":"no"})", 400, "ERR_INVALID_INPUT"},
      {"PATCH", "/api/v1/sync/mappings/77", R"({"enabled":true})", 404, "ERR_ITEM_NOT_FOUND"},
      {"GET", "/api/v1/sync/nothing", "", 404, "ERR_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    auto res = Call(c.method, c.path, Auth(token), c.body);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(Json(res)["code"], c.code) << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace
}  // namespace tarvel::devserver
