// Every operation of the client against answers a sound server never gives:
// redirects, answers too large to hold and JSON nested too deep.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "remoteapi/client.h"
#include "remoteapi/test_support.h"
#include "testutil/loopback_server.h"
#include "testutil/resident_memory.h"
#include "testutil/streamed_answer.h"

namespace tarvel::remoteapi {
namespace {

using namespace std::chrono_literals;
using testing::MemoryBody;
using testing::RecordingServer;
using testing::Reply;
using testing::ScriptedTokens;

constexpr char kDeviceID[] = "01HZDEVICE0000000000000000";

struct Operation {
  const char* name;
  const char* method;
  const char* path;     // the path it requests
  bool decodes_answer;  // whether a success answer is parsed
  std::function<base::Status(const Client&, const base::Context&)> run;
};

template <typename T>
base::Status StatusOf(const base::Result<T>& result) {
  if (!result) return base::Fail(result.error());
  return {};
}

// Each operation once; an upload sends a small body of its own.
std::vector<Operation> Operations() {
  return {
      {"RegisterDevice", "POST", "/api/v1/sync/devices", true,
       [](const Client& c, const base::Context& ctx) {
         return StatusOf(c.RegisterDevice(ctx, "host", "linux", "0.1.0"));
       }},
      {"GetDeviceMe", "GET", "/api/v1/sync/devices/me", true,
       [](const Client& c, const base::Context& ctx) { return StatusOf(c.GetDeviceMe(ctx)); }},
      {"GetMe", "GET", "/api/v1/me", true,
       [](const Client& c, const base::Context& ctx) { return StatusOf(c.GetMe(ctx)); }},
      {"ListFolders", "GET", "/api/v1/sync/folders", true,
       [](const Client& c, const base::Context& ctx) {
         return StatusOf(c.ListFolders(ctx, std::nullopt, 1));
       }},
      {"ListMappings", "GET", "/api/v1/sync/mappings", true,
       [](const Client& c, const base::Context& ctx) { return StatusOf(c.ListMappings(ctx)); }},
      {"CreateMapping", "POST", "/api/v1/sync/mappings", true,
       [](const Client& c, const base::Context& ctx) {
         return StatusOf(c.CreateMapping(ctx, 12, "Docs"));
       }},
      {"SetMappingEnabled", "PATCH", "/api/v1/sync/mappings/7", false,
       [](const Client& c, const base::Context& ctx) { return c.SetMappingEnabled(ctx, 7, true); }},
      {"DeleteMapping", "DELETE", "/api/v1/sync/mappings/7", false,
       [](const Client& c, const base::Context& ctx) { return c.DeleteMapping(ctx, 7); }},
      {"Upload", "POST", "/api/v1/sync/uploads", true,
       [](const Client& c, const base::Context& ctx) {
         MemoryBody body("hello world", /*rewindable=*/true);
         return StatusOf(c.Upload(ctx, UploadRequest{.MappingID = 7,
                                                     .RelativePath = "a.txt",
                                                     .SHA256 = "abc",
                                                     .Size = 11,
                                                     .IdempotencyKey = "k",
                                                     .Body = &body}));
       }},
  };
}

Client ClientOf(std::string base_url, std::shared_ptr<TokenSource> tokens) {
  return Client{.BaseURL = std::move(base_url),
                .HC = base::HttpClient::Create(),
                .Tokens = std::move(tokens),
                .DeviceID = kDeviceID};
}

// A redirect would carry the bearer token and X-Device-ID to whatever origin
// the answer names, and the foreign answer would be taken for the server's.
TEST(AnswerLimitsTest, RedirectsAreRefusedNamingTheirStatus) {
  RecordingServer server;
  RecordingServer elsewhere;
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"token-1"});
  const Client client = ClientOf(server.BaseURL(), tokens);
  const std::vector<Operation> operations = Operations();
  const int statuses[] = {301, 302, 303, 307, 308};
  for (int status : statuses) {
    for (const Operation& op : operations) {
      SCOPED_TRACE(fmt::format("{} answered {}", op.name, status));
      server.Script({Reply{.status = status,
                           .body = R"({"code":"MOVED","message":"see elsewhere"})",
                           .headers = {{"Location", elsewhere.BaseURL() + op.path}}}});
      auto st = op.run(client, base::Context::Background());
      ASSERT_FALSE(st);
      const APIError* api = base::As<APIError>(st.error());
      ASSERT_NE(api, nullptr) << st.error().Message();
      EXPECT_EQ(api->Status, status);
      EXPECT_EQ(st.error().Message(), fmt::format("remoteapi: {} MOVED: see elsewhere", status));
    }
  }
  EXPECT_EQ(server.Seen().size(), std::size(statuses) * operations.size());
  EXPECT_TRUE(elsewhere.Seen().empty())
      << elsewhere.Seen().size() << " requests reached the other origin, the first with "
      << elsewhere.Seen()[0].Header("X-Device-ID");
}

// 100 MiB produced piece by piece, as a success and as an error answer: the
// client stops at its cap and resident memory stays far below the answer's
// size. (Measured per answer: the sanitizer keeps freed memory resident for a
// while, so the answers together would add up.)
TEST(AnswerLimitsTest, HundredMebibyteAnswersAreRefused) {
  std::atomic<int> status{200};
  testutil::LoopbackServer server;
  // The server address's path says how the answer is framed.
  auto huge = [&](const httplib::Request& req, httplib::Response& res) {
    res.status = status.load();
    testutil::StreamJsonArray(res, uint64_t{100} << 20,
                              req.path.starts_with("/chunked/")
                                  ? testutil::Framing::kChunked
                                  : testutil::Framing::kContentLength);
  };
  server.server().Get(".*", huge);
  server.server().Post(".*", huge);
  server.server().Patch(".*", huge);
  server.server().Delete(".*", huge);
  server.Start();
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"token-1"});

  for (int answer_status : {200, 500}) {
    status = answer_status;
    for (const char* framing : {"/length", "/chunked"}) {
      const Client client = ClientOf(server.Url(framing), tokens);
      for (const Operation& op : Operations()) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", op.name, answer_status, framing));
        auto scope = base::WithTimeout(base::Context::Background(), 120s);
        const uint64_t before = testutil::ResidentBytes();
        ASSERT_GT(before, 0u) << "cannot read VmRSS from /proc/self/status";
        auto st = op.run(client, scope.ctx);
        const uint64_t after = testutil::ResidentBytes();
        EXPECT_LT(after, before + (uint64_t{100} << 20))
            << "resident memory grew from " << before << " to " << after << " bytes";
        ASSERT_FALSE(st);
        EXPECT_TRUE(base::Is(st.error(), base::kErrAnswerTooLarge)) << st.error().Message();
        EXPECT_EQ(st.error().Message(),
                  fmt::format("{} {}{}: answer too large: more than {} bytes", op.method,
                              client.BaseURL, op.path, base::kDefaultMaxAnswerBytes));
      }
    }
  }
  server.Stop();
}

TEST(AnswerLimitsTest, AnswersNestedTooDeepFailClearly) {
  RecordingServer server;
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<std::string>{"token-1"});
  const Client client = ClientOf(server.BaseURL(), tokens);
  const std::string deep = testutil::NestedJsonArrays(100'000);
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    // As a success answer: refused before it is parsed, where it is parsed.
    server.Script({{200, deep}});
    auto st = op.run(client, base::Context::Background());
    if (op.decodes_answer) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "json: nested more than 64 levels deep");
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    // As an error answer: no readable code, the status still named.
    server.Script({{500, R"({"code":)" + deep + "}"}});
    st = op.run(client, base::Context::Background());
    ASSERT_FALSE(st);
    const APIError* api = base::As<APIError>(st.error());
    ASSERT_NE(api, nullptr) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "remoteapi: 500 ERR_UNKNOWN: ");
  }
}

}  // namespace
}  // namespace tarvel::remoteapi
