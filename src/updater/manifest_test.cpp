/*
 * Tests the manifest code in two layers: ParseManifest on literal JSON texts, and FetchManifest
 * against a loopback HTTP server. The parse tests check the values read, key matching that ignores
 * case, and the exact error message for each fault. The fetch fixture serves a manifest and its
 * detached signature, made with the development private key. Its route handlers read the served
 * bodies and statuses under a mutex, so a test can change them between fetches through Publish or
 * by editing the fields directly. The last two tests need no content: one uses a URL that refuses,
 * the other a server that never answers.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "testutil/loopback_server.h"
#include "updater/test_signing.h"

namespace tarvel::updater {
namespace {

// A complete schema-1 manifest. Its windows_amd64 entry is incomplete and its sha256 is only four
// hex digits, yet it parses, so neither is checked. The later tests also publish it as the good
// manifest.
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

// Only the presence of released_at is checked, not the time it holds.
TEST(ParseManifestTest, ReadsAGoodManifest) {
  base::Result<Manifest> m = ParseManifest(kGood);
  // gtest evaluates the streamed message only when the assertion fails, so m.error() is reached
  // only when m holds no value.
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

// The keys are "SCHEMA", "Linux_AMD64", "Sig_Url" and "Size_Bytes", and they still fill the
// fields. The unknown key "extra" holds an array and is ignored rather than refused.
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
  // The key that differs only in case comes first in the text, so text order is not what decides
  // between the two.
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.0.0");
}

// Several bodies hold more than one fault, and the expected message names the one the earliest
// check finds. The checks run in this order: JSON decoding (syntax, types, the released_at time),
// then schema, then the version form, then the linux_amd64 fields url, sig_url, sha256 and
// size_bytes. For example, schema 2 with version "bad" reports the schema, and a missing schema is
// read as 0. A complete windows_amd64 entry does not stand in for linux_amd64. A fractional
// size_bytes is a decode error, while 0 and -7 are reported with their value.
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
  // ASSERT_FALSE ends the whole test at the first body that parses, so later cases are not run
  // after that.
  for (const Case& c : cases) {
    base::Result<Manifest> m = ParseManifest(c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    // Example: the want "decode manifest: *" loses its last character and becomes the prefix
    // "decode manifest: ". The rest of such a message comes from the JSON decoder and is not
    // pinned.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(m.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.body << " -> " << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.want) << c.body;
    }
  }
}

// A release host serving a manifest and its signature, as published.
class FetchManifestTest : public ::testing::Test {
 protected:
  // Signatures can only be made with the development private key named by DEV_SIGNING_KEY. When
  // another key is pinned, every fetch would fail verification, so the whole fixture is skipped.
  void SetUp() override {
    if (!PINNED_KEY_IS_DEV) GTEST_SKIP() << "a release key is pinned; its private half is not here";
    key_ = testing::LoadPrivateKey(DEV_SIGNING_KEY);
    ASSERT_NE(key_, nullptr);
    // The handlers run on the server's threads while the test thread calls Publish, so every read
    // and write of the four served fields takes mu_.
    server_.server().Get("/tarvel-agent-installer/stable/latest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           res.status = manifest_status_;
                           res.set_content(manifest_, "application/json");
                         });
    server_.server().Get("/tarvel-agent-installer/stable/latest.json.sig",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           res.status = signature_status_;
                           res.set_content(signature_, "application/octet-stream");
                         });
    // Where a CDN sends its clients on.
    server_.server().Get(R"(/moved/(latest\.json(\.sig)?))", [](const httplib::Request& req,
                                                                httplib::Response& res) {
      // matches[1] is the captured file name, with or without ".sig". So "/moved/latest.json.sig"
      // redirects to "/tarvel-agent-installer/stable/latest.json.sig".
      res.set_redirect("/tarvel-agent-installer/stable/" + std::string(req.matches[1]));
    });
    // Started only after all routes are registered.
    server_.Start();
  }
  // Publishes `manifest` signed with the build's key.
  void Publish(std::string manifest, int status = 200) {
    std::lock_guard lock(mu_);
    // Signs before the move, which leaves manifest unspecified. The signature covers exactly the
    // bytes that will be served.
    signature_ = testing::Sign(key_.get(), manifest);
    manifest_ = std::move(manifest);
    manifest_status_ = status;
    // Resets the signature status, so a case that set it to 404 does not carry over into the next
    // case.
    signature_status_ = 200;
  }
  // Always fetches the direct URL. Redirects are exercised separately with "/moved/latest.json".
  base::Result<Manifest> Fetch() {
    return FetchManifest(base::Context::Background(), *http_,
                         server_.Url("/tarvel-agent-installer/stable/latest.json"));
  }

  testutil::LoopbackServer server_;
  std::shared_ptr<base::HttpClient> http_ = base::HttpClient::Create();
  // Null until SetUp loads the development key.
  testing::PrivateKey key_{nullptr};
  std::mutex mu_;
  std::string manifest_;        // guarded by mu_
  std::string signature_;       // guarded by mu_
  int manifest_status_ = 200;   // guarded by mu_
  int signature_status_ = 200;  // guarded by mu_
};

// The second fetch starts at "/moved/latest.json". The /moved route redirects both file names, so
// the manifest and its signature are each reached behind a redirect.
TEST_F(FetchManifestTest, ReadsASignedManifest) {
  Publish(kGood);
  base::Result<Manifest> m = Fetch();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "0.2.0");
  EXPECT_EQ(m->LinuxAMD64.SizeBytes, 1048576);
  // Behind redirects, both files.
  m = FetchManifest(base::Context::Background(), *http_, server_.Url("/moved/latest.json"));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "0.2.0");
}

// Each case names a fault, prepares the server, and gives the exact message. Most are refused at
// the signature or size stage, before the text is parsed.
TEST_F(FetchManifestTest, RefusesWhatIsNotSignedAsServed) {
  const std::string good = kGood;
  std::string other_version = good;
  // The first "0.2.0" in kGood is the version field, so only the version changes and the asset
  // URLs still say 0.2.0.
  other_version.replace(other_version.find("0.2.0"), 5, "9.9.9");
  // The padding alone is kManifestMaxBytes characters long, so the whole body is over the limit.
  // The unknown "padding" key is otherwise ignored, as the final check shows.
  std::string padded = good;
  padded.insert(padded.size() - 1,
                ", \"padding\": \"" + std::string(kManifestMaxBytes, 'x') + "\"");
  // Deep, yet under the size limit.
  const std::string deep =
      R"({"schema": 1, "x": )" + std::string(20'000, '[') + std::string(20'000, ']') + "}";
  // arrange always begins with Publish, which resets all four served fields, so the cases do not
  // depend on their order.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"re-signed for another version: the signature is the old one's",
       [&] {
         Publish(good);
         std::lock_guard lock(mu_);
         manifest_ = other_version;
       },
       "manifest signature does not verify against any pinned key"},
      {"signed by a key that is not pinned",
       [&] {
         Publish(good);
         testing::PrivateKey other = testing::NewRsaKey();
         std::lock_guard lock(mu_);
         signature_ = testing::Sign(other.get(), good);
       },
       "manifest signature does not verify against any pinned key"},
      {"unsigned, and not even JSON: refused before it is parsed",
       [&] {
         Publish(good);
         std::lock_guard lock(mu_);
         // The result is a signature error rather than a decode error, which shows that
         // verification runs before parsing.
         manifest_ = "{";
       },
       "manifest signature does not verify against any pinned key"},
      {"an empty signature",
       [&] {
         Publish(good);
         std::lock_guard lock(mu_);
         signature_.clear();
       },
       "manifest signature does not verify against any pinned key"},
      {"no signature published",
       [&] {
         Publish(good);
         std::lock_guard lock(mu_);
         // Only the signature fetch fails; its error carries the "manifest signature:" prefix.
         signature_status_ = 404;
       },
       "manifest signature: HTTP 404"},
      {"a signature over 1024 bytes",
       [&] {
         Publish(good);
         std::lock_guard lock(mu_);
         // Pads the signature to exactly 1025 bytes, one over its limit.
         signature_ += std::string(1025 - signature_.size(), 's');
       },
       "manifest signature: answer too large (over 1024 bytes)"},
      {"a signed manifest over 65536 bytes", [&] { Publish(padded); },
       "manifest: answer too large (over 65536 bytes)"},
      {"a signed manifest nested too deep", [&] { Publish(deep); },
       "decode manifest: json: nested more than 64 levels deep"},
      {"no manifest", [&] { Publish(good, 404); }, "manifest: HTTP 404"},
  };
  // Each case is prepared, then fetched once through the direct URL.
  for (const Case& c : cases) {
    c.arrange();
    base::Result<Manifest> m = Fetch();
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error().Message(), c.want) << c.what;
  }
  // Whole, the padded manifest would be a good one: only its size is refused.
  ASSERT_TRUE(ParseManifest(padded).has_value());
}

// The client's error is returned without a "manifest:" prefix and keeps its own "GET <url>: "
// form.
TEST(FetchManifestErrorsTest, TransportErrorsComeBackUnchanged) {
  auto http = base::HttpClient::Create();
  const std::string url = testutil::RefusingUrl("/latest.json");
  base::Result<Manifest> m = FetchManifest(base::Context::Background(), *http, url);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Message().starts_with("GET " + url + ": ")) << m.error().Message();
}

// The background context is passed here, yet the call ends with kErrDeadlineExceeded. So a time
// limit is applied inside the fetch or its client.
TEST(FetchManifestErrorsTest, AnUnansweredRequestEndsAtTheDeadline) {
  auto http = base::HttpClient::Create();
  testutil::SilentServer silent;
  base::Result<Manifest> m = FetchManifest(base::Context::Background(), *http, silent.Url("/m"));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), base::kErrDeadlineExceeded)) << m.error().Message();
}

}  // namespace
}  // namespace tarvel::updater
