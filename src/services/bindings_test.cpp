/*
 * Tests the JSON method tables of the four services: which methods each offers and in what order,
 * which one waits for the user, how badly shaped argument arrays are refused, and what each call
 * returns. The fixture binds all four services afresh for every test, and Call finds a method by
 * service and method name, parses the argument text as JSON and runs the handler with the
 * fixture's context. Only SignedInCallsReachTheServer signs in; the other tests run signed out, so
 * methods that need the server answer "not signed in".
 */
#include "services/bindings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/test_support.h"

namespace tarvel::services {
namespace {

using nlohmann::json;

class BindingsTest : public testing::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // One SystemService object is both bound on its own and handed to AuthService as its System
    // option, so both bindings work on the same instance.
    auto system = std::make_shared<SystemService>(app_);
    services_ = {Bind(std::make_shared<AuthService>(app_, AuthService::Options{.System = system})),
                 Bind(std::make_shared<MappingService>(app_, nullptr)),
                 Bind(std::make_shared<SyncService>(app_)), Bind(system)};
  }

  // Calls Service/Method with the JSON argument array `args`.
  base::Result<nlohmann::ordered_json> Call(const std::string& service, const std::string& method,
                                            const std::string& args) {
    // A linear search by name; an unknown pair records a test failure and returns an error, so the
    // calling test keeps running and its own assertions report the rest.
    for (const BoundService& s : services_) {
      if (s.Name != service) continue;
      for (const BoundMethod& m : s.Methods) {
        // args must be valid JSON text, since json::parse throws on anything else; every case in
        // this file passes a well-formed array or object.
        if (m.Name == method) return m.Call(json::parse(args), ctx_);
      }
    }
    ADD_FAILURE() << "no " << service << "/" << method;
    return base::Fail("unbound");
  }

  std::vector<BoundService> services_;
};

// Vectors compare element by element, so a method that moves within its table fails this test as
// surely as one that is missing or extra.
TEST_F(BindingsTest, EveryServiceOffersItsMethods) {
  std::map<std::string, std::vector<std::string>> offered;
  for (const BoundService& s : services_) {
    for (const BoundMethod& m : s.Methods) offered[s.Name].push_back(m.Name);
  }
  EXPECT_EQ(
      offered,
      (std::map<std::string, std::vector<std::string>>{
          {"AuthService", {"BeginLogin", "GetAuthState", "Logout", "CancelLogin"}},
          {"MappingService",
           {"ChooseSourceDirectory", "ValidateSource", "ListRemoteFolders", "ListMappings",
            "CreateMapping", "SetPaused", "DeleteMapping", "ScanNow", "ListProblems", "RetryFile",
            "RetryAll"}},
          {"SyncService", {"GetStatuses", "GetPausedAll", "SetPausedAll"}},
          {"SystemService", {"GetAppInfo", "GetIdentity", "ClearIdentity", "SetStartAtLogin"}},
      }));
}

// Exactly one method across all four tables may run without the usual call time limit; flagging
// any other method, or none, fails.
TEST_F(BindingsTest, OnlyTheFolderDialogWaitsForTheUser) {
  std::vector<std::string> waiting;
  for (const BoundService& s : services_) {
    for (const BoundMethod& m : s.Methods) {
      if (m.WaitsForUser) waiting.push_back(s.Name + "/" + m.Name);
    }
  }
  EXPECT_EQ(waiting, std::vector<std::string>{"MappingService/ChooseSourceDirectory"});
}

// Each case hits the first check it reaches: Expect refuses a non-array or a wrong count before
// any argument is read, so "[null]" for ListRemoteFolders fails on its count, not its type.
// 4294967296 is an integer beyond page's range, while 18446744073709551615 is parsed as unsigned
// and exceeds the int64 maximum.
TEST_F(BindingsTest, ArgumentsThatDoNotFitAreRefusedWithTheirName) {
  struct Case {
    std::string service, method, args, message;
  };
  const Case cases[] = {
      {"AuthService", "BeginLogin", R"({"address":"x"})",
       "BeginLogin: arguments must be a JSON array"},
      {"AuthService", "BeginLogin", "[]", "BeginLogin: expected 1 argument, got 0"},
      {"AuthService", "BeginLogin", "[42]",
       "BeginLogin: argument 1 (server address) must be a string"},
      {"AuthService", "GetAuthState", "[1]", "GetAuthState: expected 0 arguments, got 1"},
      {"MappingService", "ValidateSource", "[null]",
       "ValidateSource: argument 1 (path) must be a string"},
      {"MappingService", "ListRemoteFolders", "[null]",
       "ListRemoteFolders: expected 2 arguments, got 1"},
      {"MappingService", "ListRemoteFolders", R"(["2", 1])",
       "ListRemoteFolders: argument 1 (parent id) must be an integer or null"},
      {"MappingService", "ListRemoteFolders", "[null, 1.5]",
       "ListRemoteFolders: argument 2 (page) must be an integer"},
      {"MappingService", "ListRemoteFolders", "[null, 4294967296]",
       "ListRemoteFolders: argument 2 (page) is out of range"},
      {"MappingService", "CreateMapping", R"(["n", "/p", "2", "Finance"])",
       "CreateMapping: argument 3 (directory id) must be an integer"},
      {"MappingService", "CreateMapping", R"(["n", "/p", 18446744073709551615, "Finance"])",
       "CreateMapping: argument 3 (directory id) is out of range"},
      {"MappingService", "CreateMapping", R"(["n", "/p", 2, null])",
       "CreateMapping: argument 4 (remote folder name) must be a string"},
      {"MappingService", "CreateMapping", R"([1, "/p", 2, "Finance"])",
       "CreateMapping: argument 1 (name) must be a string"},
      {"MappingService", "SetPaused", "[1, 1]", "SetPaused: argument 2 (paused) must be a boolean"},
      {"MappingService", "DeleteMapping", R"([true])",
       "DeleteMapping: argument 1 (id) must be an integer"},
      {"MappingService", "ScanNow", "[]", "ScanNow: expected 1 argument, got 0"},
      {"SystemService", "ClearIdentity", "[null]", "ClearIdentity: expected 0 arguments, got 1"},
      {"SystemService", "SetStartAtLogin", "[]", "SetStartAtLogin: expected 1 argument, got 0"},
      {"SystemService", "SetStartAtLogin", R"(["true"])",
       "SetStartAtLogin: argument 1 (enabled) must be a boolean"},
  };
  // ASSERT_FALSE ends the test at the first case that unexpectedly succeeds, because error() on a
  // success would not be meaningful.
  for (const Case& c : cases) {
    auto answer = Call(c.service, c.method, c.args);
    ASSERT_FALSE(answer) << c.method << " " << c.args;
    EXPECT_EQ(answer.error().Message(), c.message);
  }
}

// The cases run in order and share state: SetPaused(1, true) changes the mapping that ListMappings
// reads below, and Logout comes last so GetAuthState above still sees the untouched state.
TEST_F(BindingsTest, ResultsAreTheServicesJSON) {
  // Mapping 1 exists locally, so SetPaused on it succeeds while signed out, whereas DeleteMapping
  // and ScanNow on the same id still need the server.
  AddLocalMapping(1);
  struct Case {
    std::string service, method, args, result;  // result: the answer's JSON or "error: ..."
  };
  const Case cases[] = {
      {"AuthService", "GetAuthState", "[]", R"({"state":"logged_out","serverUrl":"","detail":""})"},
      {"SyncService", "GetStatuses", "[]", "[]"},
      {"SyncService", "GetPausedAll", "[]", "false"},
      {"SyncService", "SetPausedAll", "[true]", "error: not signed in"},
      {"SystemService", "GetIdentity", "[]", R"({"fullName":"","email":""})"},
      {"SystemService", "ClearIdentity", "[]", "null"},
      {"MappingService", "SetPaused", "[1, true]", "null"},
      {"MappingService", "ValidateSource", "[\"relative\"]",
       "error: source path must be absolute: relative"},
      {"MappingService", "ListRemoteFolders", "[null, 1]", "error: not signed in"},
      {"MappingService", "CreateMapping", R"(["n", "/p", 2, "Finance"])", "error: not signed in"},
      {"MappingService", "DeleteMapping", "[1]", "error: not signed in"},
      {"MappingService", "ScanNow", "[1]", "error: not signed in"},
      {"MappingService", "ChooseSourceDirectory", "[]",
       "error: no folder dialog in headless mode: type the folder's path instead"},
      {"AuthService", "BeginLogin", R"(["http://example.com"])",
       "error: example.com must use https"},
      {"AuthService", "Logout", "[]", "null"},
  };
  // Folding success and failure into one string lets a single comparison check both the outcome
  // and its text; a success is compared by its dumped JSON.
  for (const Case& c : cases) {
    auto answer = Call(c.service, c.method, c.args);
    EXPECT_EQ(answer ? answer->dump() : "error: " + answer.error().Message(), c.result)
        << c.service << "/" << c.method;
  }

  // Runs after SetPaused(1, true) above, so the one mapping reports paused; while signed out its
  // status state is auth_required.
  auto listed = Call("MappingService", "ListMappings", "[]");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["paused"], true);
  EXPECT_EQ((*listed)[0]["status"]["state"], "auth_required");

  auto info = Call("SystemService", "GetAppInfo", "[]");
  ASSERT_TRUE(info) << info.error().Message();
  // ordered_json dumps members in insertion order, so this comparison fixes member names, values
  // and order at once; only deviceId is taken from the fixture's app.
  EXPECT_EQ(info->dump(), R"({"version":"0.1.2","serverUrl":"","deviceId":")" + app_->DeviceID() +
                              R"(","platform":"linux","startAtLogin":false})");
}

TEST_F(BindingsTest, StartAtLoginIsSwitchedAndReported) {
  // Switching on, off and on again checks that each call both flips the reported flag and creates
  // or removes the autostart file, not merely that the first state holds.
  for (bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled);
    auto set = Call("SystemService", "SetStartAtLogin", enabled ? "[true]" : "[false]");
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->dump(), "null");
    auto info = Call("SystemService", "GetAppInfo", "[]");
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ((*info)["startAtLogin"], enabled);
    EXPECT_EQ(std::filesystem::exists(config_home_ + "/autostart/tarvel-sync-agent.desktop"),
              enabled);
  }
}

// The created id is checked against the server's own list, and DeleteMapping with that same id
// must leave the list empty, so both directions of the round trip are seen on the server.
TEST_F(BindingsTest, SignedInCallsReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string source = dir_.Join("bound");
  std::filesystem::create_directories(source);

  // Building the arguments with json::array lets the temporary source path be escaped as JSON
  // instead of pasted into a string.
  auto created =
      Call("MappingService", "CreateMapping", json::array({"Bound", source, 2, "Finance"}).dump());
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(created->is_number_integer());
  int64_t id = created->get<int64_t>();
  ASSERT_EQ(server_->State().mappings.size(), 1u);
  EXPECT_EQ(server_->State().mappings[0].id, id);

  auto folders = Call("MappingService", "ListRemoteFolders", "[2, 1]");
  ASSERT_TRUE(folders) << folders.error().Message();
  EXPECT_EQ((*folders)["items"].size(), 2u);
  EXPECT_EQ((*folders)["has_more"], false);

  auto identity = Call("SystemService", "GetIdentity", "[]");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->dump(), R"({"fullName":"Dev User","email":"dev@tarvel.test"})");

  auto deleted = Call("MappingService", "DeleteMapping", "[" + std::to_string(id) + "]");
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->dump(), "null");
  EXPECT_TRUE(server_->State().mappings.empty());
}

}  // namespace
}  // namespace tarvel::services
