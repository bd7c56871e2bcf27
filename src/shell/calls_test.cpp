/*
 * Tests CallRegistry's binding and listing, then how Invoke turns each outcome into an HTTP status
 * and body. Sample builds a registry whose Echo handlers share one counter. Each Invoke test can
 * then check both the answer and how many handlers actually ran: refusals must leave the counter
 * at zero, while handler errors and exceptions still count. The exception test also captures the
 * log, to check that a thrown message reaches neither the answer nor the log line.
 */
#include "shell/calls.h"

#include <gtest/gtest.h>

#include "applog/applog.h"

namespace tarvel::shell {
namespace {

// Every Invoke here gets this same context; none of the Echo handlers reads it.
base::Context Ctx() { return base::Context::Background(); }

// Echo/Args returns its arguments, Echo/Fail an error, Echo/FirstAsInt its
// first argument read as an integer, Echo/Throw throws; each counts its calls.
CallRegistry Sample(int* calls_made) {
  CallRegistry calls;
  // Wraps a body that takes only the arguments into a full CallHandler. A null body becomes the
  // handler that returns the fixed error, which is what Echo/Fail relies on.
  auto bind = [&](std::string_view method, std::function<Json(const Json&)> body) {
    EXPECT_TRUE(
        calls
            .Bind("Echo", method,
                  [calls_made, body](const Json& args, const base::Context&) -> base::Result<Json> {
                    // Counted before the body runs, so a body that throws still counts as a call.
                    ++*calls_made;
                    if (!body) return base::Fail("save mapping: disk full");
                    return body(args);
                  })
            .has_value());
  };
  bind("Args", [](const Json& args) { return args; });
  bind("Fail", nullptr);
  // at(0) throws on an empty array, and get<int64_t> throws on a string; Invoke answers both with
  // 400.
  bind("FirstAsInt", [](const Json& args) { return args.at(0).get<int64_t>(); });
  // This message must show up neither in the answer nor in the log.
  bind("Throw", [](const Json&) -> Json { throw std::runtime_error("secret detail"); });
  return calls;
}

TEST(CallRegistryTest, BindRefusesBadNamesAndDuplicates) {
  CallRegistry calls;
  auto ok = [](const Json&, const base::Context&) -> base::Result<Json> { return nullptr; };
  EXPECT_TRUE(calls.Bind("SyncService", "GetStatuses", ok).has_value());
  auto dup = calls.Bind("SyncService", "GetStatuses", ok);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "bind SyncService/GetStatuses: already bound");
  // Each pair breaks the identifier rule in one way: an empty name, a leading digit, '/', '-' or a
  // trailing space. The error quotes the names exactly as given.
  for (auto [service, method] : std::vector<std::pair<std::string, std::string>>{
           {"", "M"}, {"S", ""}, {"1S", "M"}, {"S", "a/b"}, {"S-x", "M"}, {"S", "M "}}) {
    auto bad = calls.Bind(service, method, ok);
    ASSERT_FALSE(bad.has_value()) << service << "/" << method;
    EXPECT_EQ(bad.error().Message(), "bind " + service + "/" + method + ": not an identifier");
  }
  // Underscores and digits are accepted after the first letter.
  EXPECT_TRUE(calls.Bind("Sync_Service2", "Get_2", ok).has_value());
}

TEST(CallRegistryTest, ListingIsSortedByServiceAndMethod) {
  CallRegistry calls;
  auto ok = [](const Json&, const base::Context&) -> base::Result<Json> { return nullptr; };
  ASSERT_TRUE(calls.Bind("SystemService", "GetIdentity", ok).has_value());
  ASSERT_TRUE(calls.Bind("MappingService", "ScanNow", ok).has_value());
  ASSERT_TRUE(calls.Bind("MappingService", "ListMappings", ok).has_value());
  // ScanNow was bound before ListMappings, so the expected order shows that methods come back
  // sorted, not in bind order.
  auto listing = calls.Listing();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing["MappingService"], (std::vector<std::string>{"ListMappings", "ScanNow"}));
  EXPECT_EQ(listing["SystemService"], (std::vector<std::string>{"GetIdentity"}));
}

TEST(InvokeTest, ResultAndHandlerError) {
  int made = 0;
  CallRegistry calls = Sample(&made);
  CallAnswer ok = Invoke(calls, "Echo", "Args", R"([1, "two", {"b": 1, "a": 2}])", Ctx());
  EXPECT_EQ(ok.status, 200);
  // The expected text keeps "b" before "a": the arguments come back with their object key order
  // intact.
  EXPECT_EQ(JsonText(ok.body), R"({"result":[1,"two",{"b":1,"a":2}]})");
  CallAnswer failed = Invoke(calls, "Echo", "Fail", "[]", Ctx());
  EXPECT_EQ(failed.status, 422);
  // The handler's message reaches the page word for word, with status 422.
  EXPECT_EQ(JsonText(failed.body), R"({"error":"save mapping: disk full"})");
  EXPECT_EQ(made, 2);
}

TEST(InvokeTest, RefusalsDoNotCallTheHandler) {
  int made = 0;
  CallRegistry calls = Sample(&made);
  struct Case {
    std::string service, method, body;
    int status;
    std::string error;
  };
  // Unknown names answer 404 before the body is read. Any unparsable body, the empty one included,
  // answers 400, and so does valid JSON that is not an array. The expected error equals the fixed
  // text, so "secret-marker" is never quoted back.
  const std::vector<Case> cases = {
      {"Nope", "Args", "[]", 404, "unknown service Nope"},
      {"Echo", "Nope", "[]", 404, "unknown method Echo/Nope"},
      {"Echo", "Args", "[1, secret-marker", 400, "malformed JSON arguments"},
      {"Echo", "Args", "", 400, "malformed JSON arguments"},
      {"Echo", "Args", R"({"a": 1})", 400, "arguments must be a JSON array"},
      {"Echo", "Args", "7", 400, "arguments must be a JSON array"},
  };
  for (const Case& c : cases) {
    CallAnswer a = Invoke(calls, c.service, c.method, c.body, Ctx());
    EXPECT_EQ(a.status, c.status) << c.service << "/" << c.method << " " << c.body;
    EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.body;
  }
  // Lookup and argument parsing refuse before any handler is called.
  EXPECT_EQ(made, 0);
}

TEST(InvokeTest, ExceptionsBecomeAnswers) {
  int made = 0;
  CallRegistry calls = Sample(&made);
  // ["x"] is a valid array, so the handler runs and then throws; the answer names the method but
  // not the value.
  CallAnswer wrong_type = Invoke(calls, "Echo", "FirstAsInt", R"(["x"])", Ctx());
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(wrong_type.body, (Json{{"error", "invalid arguments for Echo/FirstAsInt"}}));
  CallAnswer missing = Invoke(calls, "Echo", "FirstAsInt", "[]", Ctx());
  EXPECT_EQ(missing.status, 400);
  CallAnswer fine = Invoke(calls, "Echo", "FirstAsInt", "[41]", Ctx());
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, (Json{{"result", 41}}));

  // Capture starts only now, so the single expected line comes from the Throw call.
  applog::CaptureForTest capture;
  CallAnswer thrown = Invoke(calls, "Echo", "Throw", "[]", Ctx());
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, (Json{{"error", "internal error in Echo/Throw"}}));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(msg="shell: call raised an exception" service=Echo method=Throw)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret detail"), std::string::npos);
  // 4 = three FirstAsInt calls plus Throw, each counted before its exception.
  EXPECT_EQ(made, 4);
}

}  // namespace
}  // namespace tarvel::shell
