#include "updater/manifest.h"

#include <gtest/gtest.h>

#include "testutil/loopback_server.h"

namespace tarvel::updater {
namespace {

constexpr char kGood[] = R"({
  "schema": 1,
  "version": "0.2.0",
  "released_at": "2026-12-01T10:00:00Z",
  "linux_amd64": {
    "url": "https://files.example.com/tarvel-agent-installer/stable/0.2.0/setup.run",
    "sig_url": "https://files.example.com/tarvel-agent-installer/stable/0.2.0/setup.run.sig",
    "sha256": "ab12",
    "size_bytes": 1048576
  },
  "windows_amd64": {"url": "elsewhere"}
})";

TEST(ParseManifestTest, ReadsAGoodManifest) {
  base::Result<Manifest> m = ParseManifest(kGood);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Version, "0.2.0");
  ASSERT_TRUE(m->ReleasedAt.has_value());
  EXPECT_EQ(m->LinuxAMD64.URL,
            "https://files.example.com/tarvel-agent-installer/stable/0.2.0/setup.run");
  EXPECT_EQ(m->LinuxAMD64.SigURL,
            "https://files.example.com/tarvel-agent-installer/stable/0.2.0/setup.run.sig");
  EXPECT_EQ(m->LinuxAMD64.SHA256, "ab12");
  EXPECT_EQ(m->LinuxAMD64.SizeBytes, 1048576);
}

TEST(ParseManifestTest, KeysMatchWithoutRegardToCase) {
  base::Result<Manifest> m = ParseManifest(
      R"({"SCHEMA": 1, "Version": "1.0.0", "Linux_AMD64": {"URL": "u", "Sig_Url": "s",
          "SHA256": "h", "Size_Bytes": 5}, "extra": [1, 2]})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.0.0");
  EXPECT_EQ(m->LinuxAMD64.URL, "u");
  EXPECT_EQ(m->LinuxAMD64.SizeBytes, 5);
  // An exact match wins over one that differs in case.
  m = ParseManifest(
      R"({"schema": 1, "VERSION": "9.9.9", "version": "1.0.0", "linux_amd64": {"url": "u",
          "sig_url": "s", "sha256": "h", "size_bytes": 5}})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.0.0");
}

TEST(ParseManifestTest, StopsAtTheFirstFault) {
  const std::string asset =
      R"("linux_amd64": {"url": "u", "sig_url": "s", "sha256": "h", "size_bytes": 5})";
  struct Case {
    std::string body;
    std::string want;  // the whole message, or its start when it ends in "*"
  } cases[] = {
      {"{", "decode manifest: *"},
      {"[1]", "decode manifest: *"},
      {R"({"schema": "1"})", "decode manifest: *"},
      {R"({"schema": 1, "released_at": "yesterday"})", "decode manifest: released_at: *"},
      {R"({"schema": 2, "version": "bad"})", "unsupported manifest schema 2"},
      {R"({"version": "1.0.0"})", "unsupported manifest schema 0"},
      {R"({"schema": 1, "version": "v1.0.0", )" + asset + "}",
       "manifest version: \"v1.0.0\" is not MAJOR.MINOR.PATCH"},
      {R"({"schema": 1, "version": "1.0.0"})", "manifest: linux_amd64.url is empty"},
      {R"({"schema": 1, "version": "1.0.0", "windows_amd64": {"url": "u", "sig_url": "s", "sha256": "h", "size_bytes": 5}})",
       "manifest: linux_amd64.url is empty"},
      {R"({"schema": 1, "version": "1.0.0", "linux_amd64": {"url": "u"}})",
       "manifest: linux_amd64.sig_url is empty"},
      {R"({"schema": 1, "version": "1.0.0", "linux_amd64": {"url": "u", "sig_url": "s"}})",
       "manifest: linux_amd64.sha256 is empty"},
      {R"({"schema": 1, "version": "1.0.0", "linux_amd64": {"url": "u", "sig_url": "s", "sha256": "h", "size_bytes": 0}})",
       "manifest: linux_amd64.size_bytes is 0"},
      {R"({"schema": 1, "version": "1.0.0", "linux_amd64": {"url": "u", "sig_url": "s", "sha256": "h", "size_bytes": -7}})",
       "manifest: linux_amd64.size_bytes is -7"},
      {R"({"schema": 1, "version": "1.0.0", "linux_amd64": {"url": "u", "sig_url": "s", "sha256": "h", "size_bytes": 1.5}})",
       "decode manifest: *"},
  };
  for (const Case& c : cases) {
    base::Result<Manifest> m = ParseManifest(c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(m.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.body << " -> " << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.want) << c.body;
    }
  }
}

class FetchManifestTest : public ::testing::Test {
 protected:
  void Serve(int status, std::string body) {
    server_.server().Get("/tarvel-agent-installer/stable/latest.json",
                         [status, body](const httplib::Request&, httplib::Response& res) {
                           res.status = status;
                           res.set_content(body, "application/json");
                         });
    server_.Start();
  }
  base::Result<Manifest> Fetch() {
    return FetchManifest(base::Context::Background(), *http_,
                         server_.Url("/tarvel-agent-installer/stable/latest.json"));
  }
  testutil::LoopbackServer server_;
  std::shared_ptr<base::HttpClient> http_ = base::HttpClient::Create();
};

TEST_F(FetchManifestTest, ReadsTheManifest) {
  Serve(200, kGood);
  base::Result<Manifest> m = Fetch();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "0.2.0");
}

TEST_F(FetchManifestTest, AnyStatusButOkFails) {
  Serve(404, kGood);
  base::Result<Manifest> m = Fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "manifest: HTTP 404");
}

TEST_F(FetchManifestTest, ALongBodyIsCutAndThenFailsToDecode) {
  // Valid JSON as a whole, but its end lies past the cap.
  std::string body = std::string(kGood);
  body.insert(body.size() - 1, ", \"padding\": \"" + std::string(kManifestMaxBytes, 'x') + "\"");
  Serve(200, body);
  base::Result<Manifest> m = Fetch();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Message().starts_with("decode manifest: ")) << m.error().Message();
  // Read whole, the same body is a good manifest.
  ASSERT_TRUE(ParseManifest(body).has_value());
}

TEST(FetchManifestErrorsTest, TransportErrorsComeBackUnchanged) {
  auto http = base::HttpClient::Create();
  const std::string url = testutil::RefusingUrl("/latest.json");
  base::Result<Manifest> m = FetchManifest(base::Context::Background(), *http, url);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Message().starts_with("GET " + url + ": ")) << m.error().Message();
}

TEST(FetchManifestErrorsTest, AnUnansweredRequestEndsAtTheDeadline) {
  auto http = base::HttpClient::Create();
  testutil::SilentServer silent;
  base::Result<Manifest> m = FetchManifest(base::Context::Background(), *http, silent.Url("/m"));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), base::kErrDeadlineExceeded)) << m.error().Message();
}

}  // namespace
}  // namespace tarvel::updater
